// The prompt set the classifier uses, for PromptVersionLabel: "Prompt Version: " and
// RemoteConfigService's label ("Local", "Firestore-<version>", "Mixed (...)"), read when
// asked.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace lumro {

class PromptVersion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The whole line, "Prompt Version: Local".
    Q_INVOKABLE QString text() const;
};

} // namespace lumro

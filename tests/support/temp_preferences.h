// A preferences store on a temporary file, installed as the process-wide one while it lives.
#pragma once

#include <QTemporaryDir>

#include "app/platform/preferences.h"

namespace lumro::test {

class TempPreferences {
public:
    TempPreferences() : _store(_dir.filePath(QStringLiteral("preferences.ini"))) { Preferences::setInstance(&_store); }
    ~TempPreferences() { Preferences::setInstance(nullptr); }
    TempPreferences(const TempPreferences&) = delete;
    TempPreferences& operator=(const TempPreferences&) = delete;

    [[nodiscard]] Preferences& store() { return _store; }

private:
    QTemporaryDir _dir;
    Preferences _store;
};

} // namespace lumro::test

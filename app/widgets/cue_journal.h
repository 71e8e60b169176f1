// The cue journal's rows (CueJournalDialog.qml lays them out): the session's mood, location
// and scene changes from the app state's journal, newest first, each with its utterance and
// the parts of its action line ("Set mood to FIGHTING [APPLIED]").
#pragma once

#include <vector>

#include <QColor>
#include <QtQml/qqmlregistration.h>

#include "app/models/context_change_event.h"
#include "app/platform/subscription.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;

class CueJournalModel : public RowListModel<ContextChangeEvent> {
    Q_OBJECT
    QML_ELEMENT

public:
    enum Role { UtteranceRole = Qt::UserRole, HasUtteranceRole, EntityWordRole, EntityColorRole, ValueRole, LifecycleRole };

    // Made by QML: the process-wide app state.
    explicit CueJournalModel(QObject* parent = nullptr);
    explicit CueJournalModel(AppState& state, QObject* parent = nullptr);
    ~CueJournalModel() override;

    // "mood", "location", "scene".
    [[nodiscard]] static QString entityWord(ContextEntityType type);
    // Mood green, location cyan, scene orange.
    [[nodiscard]] static QColor entityColor(ContextEntityType type);

private:
    void _reset(const std::vector<ContextChangeEvent>& journal);

    Subscription _subscription;
};

} // namespace lumro

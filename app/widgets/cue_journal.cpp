/*
 * Presents the app state's context history as list rows with the newest change on top. The role
 * table in the constructor derives each cell from its event, so the rows hold plain events and no
 * display text. The constructor loads the notifier's present value and then listens; each change
 * it hears of replaces all rows through the same _reset.
 */
#include "app/widgets/cue_journal.h"

#include "app/app_state.h"

namespace lumro {

CueJournalModel::CueJournalModel(QObject* parent) : CueJournalModel(AppState::instance(), parent) {}

// A missing utterance and an empty one both read as empty text, so hasUtterance is what tells them
// apart.
CueJournalModel::CueJournalModel(AppState& state, QObject* parent)
    : RowListModel(
        {
            {UtteranceRole, "utterance", [](const ContextChangeEvent& e) { return e.utterance.value_or(QString()); }},
            {HasUtteranceRole, "hasUtterance", [](const ContextChangeEvent& e) { return e.utterance.has_value(); }},
            {EntityWordRole, "entityWord", [](const ContextChangeEvent& e) { return entityWord(e.entityType); }},
            {EntityColorRole, "entityColor", [](const ContextChangeEvent& e) { return entityColor(e.entityType); }},
            {ValueRole, "value", [](const ContextChangeEvent& e) { return e.value.toUpper(); }},
            {LifecycleRole, "lifecycle",
                [](const ContextChangeEvent& e) { return contextChangeLifecycleName(e.lifecycle).toUpper(); }},
        },
        parent)
{
    _reset(state.contextHistoryNotifier.value());
    // The callback captures this, so the subscription is kept as a member and must not outlive the
    // model.
    _subscription =
        state.contextHistoryNotifier.listen([this](const std::vector<ContextChangeEvent>& journal) { _reset(journal); });
}

CueJournalModel::~CueJournalModel() = default;

void CueJournalModel::_reset(const std::vector<ContextChangeEvent>& journal)
{
    // Reverse iterators copy the journal back to front: A, B, C becomes C, B, A.
    resetRows({journal.rbegin(), journal.rend()});
}

QString CueJournalModel::entityWord(ContextEntityType type)
{
    switch (type) {
    case ContextEntityType::mood:
        return QStringLiteral("mood");
    case ContextEntityType::location:
        return QStringLiteral("location");
    case ContextEntityType::scene:
        // Leaves the switch for the shared return, which also serves a value outside the
        // enumerators.
        break;
    }
    return QStringLiteral("scene");
}

QColor CueJournalModel::entityColor(ContextEntityType type)
{
    switch (type) {
    case ContextEntityType::mood:
        return QColor(0x00, 0xd4, 0x55);
    case ContextEntityType::location:
        return QColor(0x00, 0xb7, 0xd4);
    case ContextEntityType::scene:
        break;
    }
    return QColor(0xff, 0x98, 0x00);
}

} // namespace lumro

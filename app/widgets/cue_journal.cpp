#include "app/widgets/cue_journal.h"

#include "app/app_state.h"

namespace lumro {

CueJournalModel::CueJournalModel(QObject* parent) : CueJournalModel(AppState::instance(), parent) {}

CueJournalModel::CueJournalModel(AppState& state, QObject* parent) : QAbstractListModel(parent)
{
    _reset(state.contextHistoryNotifier.value());
    _subscription =
        state.contextHistoryNotifier.listen([this](const std::vector<ContextChangeEvent>& journal) { _reset(journal); });
}

CueJournalModel::~CueJournalModel() = default;

void CueJournalModel::_reset(const std::vector<ContextChangeEvent>& journal)
{
    beginResetModel();
    _newestFirst.assign(journal.rbegin(), journal.rend());
    endResetModel();
}

int CueJournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_newestFirst.size());
}

QVariant CueJournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const ContextChangeEvent& event = _newestFirst[static_cast<std::size_t>(index.row())];
    switch (role) {
    case UtteranceRole:
        return event.utterance.value_or(QString());
    case HasUtteranceRole:
        return event.utterance.has_value();
    case EntityWordRole:
        return entityWord(event.entityType);
    case EntityColorRole:
        return entityColor(event.entityType);
    case ValueRole:
        return event.value.toUpper();
    case LifecycleRole:
        return contextChangeLifecycleName(event.lifecycle).toUpper();
    default:
        return {};
    }
}

QHash<int, QByteArray> CueJournalModel::roleNames() const
{
    return {{UtteranceRole, "utterance"}, {HasUtteranceRole, "hasUtterance"}, {EntityWordRole, "entityWord"},
        {EntityColorRole, "entityColor"}, {ValueRole, "value"}, {LifecycleRole, "lifecycle"}};
}

QString CueJournalModel::entityWord(ContextEntityType type)
{
    switch (type) {
    case ContextEntityType::mood:
        return QStringLiteral("mood");
    case ContextEntityType::location:
        return QStringLiteral("location");
    case ContextEntityType::scene:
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

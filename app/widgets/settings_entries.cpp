/*
 * Backs the settings entries and the speech language dialog. SettingsEntries reads the language
 * and microphone from the app state's notifiers, turns them into labels and opens the outside
 * links by index. The dialog state hands the current code to its list model, stores a choice
 * through the app state and then asks to be closed. Its begin() and end() must bracket each
 * showing, because a choice that finishes late is matched against them.
 */
#include "app/widgets/settings_entries.h"

#include "app/app_state.h"
#include "app/helpers/helper_functions.h"
#include "app/helpers/outside_links.h"
#include "app/models/asr_language_option.h"

namespace lumro {

// ---- SettingsEntries

SettingsEntries::SettingsEntries(QObject* parent) : SettingsEntries(AppState::instance(), parent) {}

SettingsEntries::SettingsEntries(AppState& state, QObject* parent)
    : QObject(parent), _state(state), _language(state.asrLanguageNotifier, this, &SettingsEntries::languageChanged),
      _microphone(state.preferredMicrophoneNotifier, this, &SettingsEntries::microphoneChanged)
{
}

SettingsEntries::~SettingsEntries() = default;

QString SettingsEntries::languageLabel() const
{
    return AsrLanguageOption::labelForCode(_language.value());
}

QString SettingsEntries::microphoneLabelFor(const std::optional<PreferredMicrophone>& microphone)
{
    // No preferred microphone and one with an empty label read the same, so the entry is never
    // blank.
    return microphone && !microphone->label.isEmpty() ? microphone->label : QStringLiteral("System default");
}

// The order is a contract: linkTitles() shows the rows in it and openLink() takes an index into
// it.
std::vector<OutsideLinkRow> SettingsEntries::linkRows()
{
    // "Submit Your Music/Art" goes to the contact page too.
    return {
        {QStringLiteral("Join Discord"), OutsideLinks::communityInvite()},
        {QStringLiteral("Feedback"), OutsideLinks::feedbackForm()},
        {QStringLiteral("Contact Us"), OutsideLinks::sitePage(QStringLiteral("/contact"))},
        {QStringLiteral("Submit Your Music/Art"), OutsideLinks::sitePage(QStringLiteral("/contact"))},
        {QStringLiteral("Roadmap"), OutsideLinks::sitePage(QStringLiteral("/roadmap"))},
        {QStringLiteral("Credits"), OutsideLinks::sitePage(QStringLiteral("/artists"))},
    };
}

QStringList SettingsEntries::linkTitles() const
{
    QStringList titles;
    for (const OutsideLinkRow& row : linkRows()) {
        titles << row.title;
    }
    return titles;
}

void SettingsEntries::openLink(int index)
{
    const std::vector<OutsideLinkRow> rows = linkRows();
    // With the six rows above, 0 to 5 open a link, while -1 or 6 does nothing.
    if (index < 0 || index >= static_cast<int>(rows.size())) {
        return;
    }
    startDetached(launchURL(rows[static_cast<std::size_t>(index)].url));
}

void SettingsEntries::refreshMicrophone()
{
    startDetached(_state.loadSelectedMicrophone());
}

// ---- AsrLanguageListModel

AsrLanguageListModel::AsrLanguageListModel(QObject* parent)
    : RowListModel({{CodeRole, "code", &AsrLanguageOption::code}, {LabelRole, "label", &AsrLanguageOption::label},
                       {CurrentRole, "current",
                           [this](const AsrLanguageOption& option) { return option.code == _currentCode; }}},
        parent)
{
    const std::span<const AsrLanguageOption> all = AsrLanguageOption::all();
    resetRows({all.begin(), all.end()});
}

void AsrLanguageListModel::setCurrentCode(const QString& code)
{
    if (code == _currentCode) {
        return;
    }
    // Set before the rows are told, since the "current" role compares each row's code with this
    // field when it is read again.
    _currentCode = code;
    allRowsChanged({CurrentRole});
}

// ---- AsrLanguageDialogState

AsrLanguageDialogState::AsrLanguageDialogState(QObject* parent) : AsrLanguageDialogState(AppState::instance(), parent) {}

AsrLanguageDialogState::AsrLanguageDialogState(AppState& state, QObject* parent) : QObject(parent), _state(state) {}

AsrLanguageDialogState::~AsrLanguageDialogState() = default;

void AsrLanguageDialogState::setCurrentCode(const QString& code)
{
    if (code == _currentCode) {
        return;
    }
    // The field and the list are both updated before the signal, so a listener never sees the mark
    // on the old language.
    _currentCode = code;
    _options.setCurrentCode(code);
    Q_EMIT currentCodeChanged();
}

void AsrLanguageDialogState::begin()
{
    // Counted up on closing as well as on opening, so a choice still being stored can tell that
    // its own showing is over.
    ++_opening;
    _shown = true;
}

void AsrLanguageDialogState::end()
{
    ++_opening;
    _shown = false;
}

void AsrLanguageDialogState::choose(const QString& code)
{
    startDetached(chooseTask(code));
}

// The code is taken by value because the coroutine can outlive the caller's string.
Task<> AsrLanguageDialogState::chooseTask(QString code)
{
    auto alive = _alive.guard();
    const int opening = _opening;
    Task<> stored = _state.setAsrLanguage(code);
    co_await std::move(stored);
    // If a choice starts at opening 5, closing makes it 6 and reopening 7; the late result then
    // leaves the new showing open. The language is stored either way. alive comes first, as the
    // other two are members.
    if (alive && _shown && opening == _opening) {
        Q_EMIT closeRequested();
    }
}

} // namespace lumro

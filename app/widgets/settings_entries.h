// What the settings tab and the side drawer both offer, in one place: the transcription
// language and microphone lines, the outside links, and the language dialog's logic
// (AsrLanguageDialog.qml lays it out), whose choice is stored through the app state before
// the dialog closes.
#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/models/asr_language_option.h"
#include "app/models/preferred_microphone.h"
#include "app/observable_property.h"
#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/row_list_model.h"

namespace lumro {

class AppState;

// One outside link row: its title and its address.
struct OutsideLinkRow {
    QString title;
    QString url;
};

class SettingsEntries : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)
    // The language line's value: the option's label, "Auto-detect" for "", else the code.
    Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY languageChanged)
    // The microphone line's value: the preferred microphone's label, else "System default".
    Q_PROPERTY(QString microphoneLabel READ microphoneLabel NOTIFY microphoneChanged)
    // The link rows' titles, in their order; openLink(index) opens one.
    Q_PROPERTY(QStringList linkTitles READ linkTitles CONSTANT)

public:
    // Made by QML: the process-wide app state.
    explicit SettingsEntries(QObject* parent = nullptr);
    explicit SettingsEntries(AppState& state, QObject* parent = nullptr);
    ~SettingsEntries() override;

    [[nodiscard]] QString languageCode() const { return _language.value(); }
    [[nodiscard]] QString languageLabel() const;
    [[nodiscard]] QString microphoneLabel() const { return microphoneLabelFor(_microphone.value()); }
    [[nodiscard]] QStringList linkTitles() const;

    [[nodiscard]] static QString microphoneLabelFor(const std::optional<PreferredMicrophone>& microphone);
    // "Join Discord", "Feedback", "Contact Us", "Submit Your Music/Art", "Roadmap", "Credits".
    [[nodiscard]] static std::vector<OutsideLinkRow> linkRows();

    // Opens the row's address in the default browser; a refusal reaches the uncaught-error
    // hook as "Could not launch URL: ...".
    Q_INVOKABLE static void openLink(int index);
    // Reads the stored microphone choice into the app state (the drawer, when it is made).
    Q_INVOKABLE void refreshMicrophone();

Q_SIGNALS:
    void languageChanged();
    void microphoneChanged();

private:
    AppState& _state;
    ObservableProperty<QString> _language;
    ObservableProperty<std::optional<PreferredMicrophone>> _microphone;
};

// The language options, in the dialog's order; the one of the current code is marked.
class AsrLanguageListModel : public RowListModel<AsrLanguageOption> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The language dialog's state hands out its rows")

public:
    enum Role { CodeRole = Qt::UserRole, LabelRole, CurrentRole };

    explicit AsrLanguageListModel(QObject* parent = nullptr);

    void setCurrentCode(const QString& code);

private:
    QString _currentCode;
};

class AsrLanguageDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The language code in force when the dialog opened.
    Q_PROPERTY(QString currentCode READ currentCode WRITE setCurrentCode NOTIFY currentCodeChanged)
    Q_PROPERTY(QAbstractItemModel* options READ options CONSTANT)

public:
    explicit AsrLanguageDialogState(QObject* parent = nullptr);
    explicit AsrLanguageDialogState(AppState& state, QObject* parent = nullptr);
    ~AsrLanguageDialogState() override;

    [[nodiscard]] QString currentCode() const { return _currentCode; }
    void setCurrentCode(const QString& code);
    [[nodiscard]] QAbstractItemModel* options() { return &_options; }

    // The dialog is on screen / has left it: a choice stored afterwards closes nothing.
    Q_INVOKABLE void begin();
    Q_INVOKABLE void end();
    // A row's tap: stores the language through the app state, then asks to close. A failure
    // leaves the dialog open and reaches the uncaught-error hook.
    Q_INVOKABLE void choose(const QString& code);
    Task<> chooseTask(QString code);

Q_SIGNALS:
    void currentCodeChanged();
    void closeRequested();

private:
    AppState& _state;
    AsrLanguageListModel _options;
    QString _currentCode;
    bool _shown = false;
    // Each opening and closing starts a new one; a choice of an older one closes nothing.
    int _opening = 0;
    AliveToken _alive;
};

} // namespace lumro

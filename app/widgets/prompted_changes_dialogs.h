// The two screens that edit the ask-before flags (mood, location, scene): the offer shown
// after the user corrected an automatic change (PromptedChangesModal.qml), which stores
// the flags when it closes, and the "Preferences" dialog (PreferencesOverlay.qml), which
// stores them on every change of a switch.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"

namespace lumro {

class AppState;

// The three flags as shown, all false until the stored ones were read (at construction).
class AskBeforeFlags : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool askBeforeMood READ askBeforeMood NOTIFY flagsChanged)
    Q_PROPERTY(bool askBeforeLocation READ askBeforeLocation NOTIFY flagsChanged)
    Q_PROPERTY(bool askBeforeScene READ askBeforeScene NOTIFY flagsChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY flagsChanged)

public:
    explicit AskBeforeFlags(QObject* parent = nullptr);
    ~AskBeforeFlags() override;

    [[nodiscard]] bool askBeforeMood() const { return _askBeforeMood; }
    [[nodiscard]] bool askBeforeLocation() const { return _askBeforeLocation; }
    [[nodiscard]] bool askBeforeScene() const { return _askBeforeScene; }
    [[nodiscard]] bool loaded() const { return _loaded; }

    // A switch: kind is "mood", "location" or "scene"; anything else changes nothing.
    Q_INVOKABLE virtual void setAskBefore(const QString& kind, bool value);

Q_SIGNALS:
    void flagsChanged();

protected:
    // Writes location, mood and scene, in this order, each write awaited.
    Task<> saveFlags();
    AliveToken _alive;

    // Sets the shown value; false when kind is none of the three or the value is unchanged.
    bool _setShown(const QString& kind, bool value);

private:
    Task<> _load();

    bool _askBeforeLocation = false;
    bool _askBeforeMood = false;
    bool _askBeforeScene = false;
    bool _loaded = false;
};

// The offer: a switch changes only the shown value; the close button stores the three
// flags and that the offer was dismissed, then removes the offer through the app state.
class PromptedChangesModalModel : public AskBeforeFlags {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool closing READ closing NOTIFY closingChanged)

public:
    // Made by QML: the process-wide app state.
    explicit PromptedChangesModalModel(QObject* parent = nullptr);
    explicit PromptedChangesModalModel(AppState& state, QObject* parent = nullptr);

    [[nodiscard]] bool closing() const { return _closing; }
    // The close button; once.
    Q_INVOKABLE void close();
    Task<> saveAndDismiss();

Q_SIGNALS:
    void closingChanged();
    // After the flags were stored and the app state told (the screen's onClose).
    void closed();

private:
    AppState& _state;
    bool _closing = false;
};

// The "Preferences" dialog: each change of a switch is stored at once; closing stores nothing.
class PreferencesOverlayModel : public AskBeforeFlags {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PreferencesOverlayModel(QObject* parent = nullptr);

    void setAskBefore(const QString& kind, bool value) override;
};

} // namespace lumro

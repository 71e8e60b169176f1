// The two screens that edit the ask-before flags (mood, location, scene): the offer shown
// after the user corrected an automatic change (PromptedChangesModal.qml), which stores
// the flags when it closes, and the "Preferences" dialog (PreferencesOverlay.qml), which
// stores them on every change of a switch.
#pragma once

#include <array>
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/platform/alive_token.h"
#include "app/platform/async.h"
#include "app/platform/subscription.h"

namespace lumro {

class AppState;

// The three flags as shown, all false until the stored ones were read (at construction).
// Every later write of a flag, from any screen, is read again, so what is shown (and what a
// save writes back) is the stored value; only a switch moved in a screen that stores on
// closing keeps its value there.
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

    [[nodiscard]] bool askBeforeMood() const { return _shown[kMood]; }
    [[nodiscard]] bool askBeforeLocation() const { return _shown[kLocation]; }
    [[nodiscard]] bool askBeforeScene() const { return _shown[kScene]; }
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
    // The flag of kind keeps its shown value when the stored ones are read again.
    void _keepShown(const QString& kind);

private:
    enum Kind : std::size_t { kLocation, kMood, kScene };
    // The flag of "location", "mood" or "scene"; none for anything else.
    [[nodiscard]] static std::optional<Kind> _kind(const QString& kind);
    Task<> _load();

    std::array<bool, 3> _shown{};
    std::array<bool, 3> _kept{};
    bool _loaded = false;
    Subscription _writes;
};

// The offer: a switch changes only the shown value (kept against writes elsewhere); the
// close button stores the three flags and that the offer was dismissed, then removes the
// offer through the app state.
class PromptedChangesModalModel : public AskBeforeFlags {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool closing READ closing NOTIFY closingChanged)

public:
    // Made by QML: the process-wide app state.
    explicit PromptedChangesModalModel(QObject* parent = nullptr);
    explicit PromptedChangesModalModel(AppState& state, QObject* parent = nullptr);

    [[nodiscard]] bool closing() const { return _closing; }
    void setAskBefore(const QString& kind, bool value) override;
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

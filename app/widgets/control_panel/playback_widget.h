// The transport in the middle of the control band: previous, play/pause and next. Skips
// are debounced per button for the whole process (a tap within 500 ms of the button's last
// accepted one, 500 ms itself included, is ignored); while a room transport write is in
// flight the skips are inert and the acting button shows a spinner.
#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/helpers/player_state.h"
#include "app/observable_property.h"
#include "app/platform/clock.h"

namespace lumro {

class AppState;

// One skip button's memory of its last accepted tap.
class SkipDebounce {
public:
    static constexpr Millis kWindow{500};

    // True (and remembered) when there is no earlier accepted tap or more than kWindow
    // passed since it.
    bool accept(Millis now);

    // The two buttons' process-wide memories.
    static SkipDebounce& previous();
    static SkipDebounce& next();

private:
    std::optional<Millis> _lastAccepted;
};

// Whether the play/pause button shows the pause icon after the music channel reports
// state: loading and playing show it, paused hides it, the other states keep it.
[[nodiscard]] bool showAsPlayingAfter(bool showAsPlaying, PlayerState state);

class PlaybackControlsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString pendingAction READ pendingAction NOTIFY pendingChanged)
    Q_PROPERTY(bool skipsEnabled READ skipsEnabled NOTIFY pendingChanged)
    Q_PROPERTY(bool playPausePending READ playPausePending NOTIFY pendingChanged)
    Q_PROPERTY(bool showAsPlaying READ showAsPlaying NOTIFY showAsPlayingChanged)

public:
    // On the process-wide app state, the system clock and the process-wide debounces.
    explicit PlaybackControlsModel(QObject* parent = nullptr);
    PlaybackControlsModel(AppState& state, const Clock& clock, SkipDebounce& previousDebounce, SkipDebounce& nextDebounce,
        QObject* parent = nullptr);
    ~PlaybackControlsModel() override;

    [[nodiscard]] bool enabled() const { return _enabled; }
    void setEnabled(bool enabled);
    // "next", "previous", "toggle" while a room transport write is in flight, else empty.
    [[nodiscard]] QString pendingAction() const;
    [[nodiscard]] bool skipsEnabled() const;
    [[nodiscard]] bool playPausePending() const;
    [[nodiscard]] bool showAsPlaying() const { return _showAsPlaying; }

    // A tap on a skip button: accepted ones call the app state's skip.
    Q_INVOKABLE void previous();
    Q_INVOKABLE void next();
    // A tap on play/pause: pause when it shows the pause icon, else resume.
    Q_INVOKABLE void playPause();

Q_SIGNALS:
    void enabledChanged();
    void pendingChanged();
    void showAsPlayingChanged();

private:
    void _onPlayerState();

    AppState& _state;
    const Clock& _clock;
    SkipDebounce& _previous;
    SkipDebounce& _next;
    bool _enabled = true;
    bool _showAsPlaying = false;
    ObservableProperty<bool> _pending;
    ObservableProperty<std::optional<QString>> _pendingAction;
    ObservableProperty<PlayerState> _playerState;
};

} // namespace lumro

/*
 * Turns taps on the transport buttons into AppState calls, and player state reports into the
 * play/pause icon. A skip must pass skipsEnabled and then its button's SkipDebounce, while
 * play/pause has no debounce. The calls run detached and a tap does not set the icon itself; it
 * changes only through _onPlayerState.
 */
#include "app/widgets/control_panel/playback_widget.h"

#include "app/app_state.h"
#include "app/platform/async.h"

namespace lumro {

bool SkipDebounce::accept(Millis now)
{
    // After a tap accepted at 1000 ms, one at 1500 is refused and one at 1501 accepted. A refused
    // tap leaves _lastAccepted alone, so rapid tapping cannot stretch the window.
    if (_lastAccepted && now - *_lastAccepted <= kWindow) {
        return false;
    }
    _lastAccepted = now;
    return true;
}

SkipDebounce& SkipDebounce::previous()
{
    static SkipDebounce debounce;
    return debounce;
}

SkipDebounce& SkipDebounce::next()
{
    static SkipDebounce debounce;
    return debounce;
}

bool showAsPlayingAfter(bool showAsPlaying, PlayerState state)
{
    switch (state) {
    case PlayerState::loading:
    case PlayerState::playing:
        return true;
    case PlayerState::paused:
        return false;
    // Here the answer depends on what came before: completed after playing keeps true, after
    // paused it keeps false.
    case PlayerState::idle:
    case PlayerState::stopped:
    case PlayerState::completed:
        return showAsPlaying;
    }
    return showAsPlaying;
}

PlaybackControlsModel::PlaybackControlsModel(QObject* parent)
    : PlaybackControlsModel(AppState::instance(), Clock::system(), SkipDebounce::previous(), SkipDebounce::next(), parent)
{
}

// _showAsPlaying is declared before _playerState, so it holds the current state's icon before
// reports can arrive. It starts from false, so an idle, stopped or completed channel shows play.
PlaybackControlsModel::PlaybackControlsModel(AppState& state, const Clock& clock, SkipDebounce& previousDebounce,
    SkipDebounce& nextDebounce, QObject* parent)
    : QObject(parent), _state(state), _clock(clock), _previous(previousDebounce), _next(nextDebounce),
      _showAsPlaying(showAsPlayingAfter(false, state.musicPlayerStateNotifier.value())),
      _pending(state.playbackPendingNotifier, this, &PlaybackControlsModel::pendingChanged),
      _pendingAction(state.playbackPendingActionNotifier(), this, &PlaybackControlsModel::pendingChanged),
      _playerState(state.musicPlayerStateNotifier, this, &PlaybackControlsModel::_onPlayerState)
{
}

PlaybackControlsModel::~PlaybackControlsModel() = default;

void PlaybackControlsModel::setEnabled(bool enabled)
{
    if (_enabled == enabled) {
        return;
    }
    _enabled = enabled;
    Q_EMIT enabledChanged();
    // skipsEnabled depends on _enabled but notifies through pendingChanged; without this its
    // bindings would keep the old value.
    Q_EMIT pendingChanged();
}

QString PlaybackControlsModel::pendingAction() const
{
    // The action counts only while _pending is true, so a leftover one reads as empty.
    return _pending.value() ? _pendingAction.value().value_or(QString()) : QString();
}

bool PlaybackControlsModel::skipsEnabled() const
{
    return _enabled && !_pending.value();
}

bool PlaybackControlsModel::playPausePending() const
{
    return pendingAction() == QLatin1String("toggle");
}

void PlaybackControlsModel::previous()
{
    // skipsEnabled comes first so that a tap on an inert button never reaches accept and starts no
    // window.
    if (!skipsEnabled() || !_previous.accept(_clock.monotonic())) {
        return;
    }
    startDetached(_state.previousSong());
}

void PlaybackControlsModel::next()
{
    if (!skipsEnabled() || !_next.accept(_clock.monotonic())) {
        return;
    }
    startDetached(_state.nextSong());
}

void PlaybackControlsModel::playPause()
{
    // Only a pending toggle blocks this button; during a pending skip it still works.
    if (!_enabled || playPausePending()) {
        return;
    }
    if (_showAsPlaying) {
        startDetached(_state.pauseMusic());
    } else {
        startDetached(_state.resumeMusicFromUserGesture());
    }
}

void PlaybackControlsModel::_onPlayerState()
{
    const bool after = showAsPlayingAfter(_showAsPlaying, _playerState.value());
    if (after != _showAsPlaying) {
        _showAsPlaying = after;
        Q_EMIT showAsPlayingChanged();
    }
}

} // namespace lumro

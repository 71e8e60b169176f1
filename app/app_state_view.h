// AppState for the screens: the QML singleton AppState, whose properties show AppState's
// observable values (each NOTIFY fires on a real change of its value, synchronously). It
// reads the AppState given to setInstance (tests), else the process-wide AppState::instance(),
// taken when a screen first reads the singleton.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/app_state.h"
#include "app/observable_property.h"

class QJSEngine;
class QQmlEngine;

namespace lumro {

class AppStateView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppState)
    QML_SINGLETON
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)
    Q_PROPERTY(bool asrReady READ asrReady NOTIFY asrReadyChanged)
    Q_PROPERTY(bool asrFailed READ asrFailed NOTIFY asrFailedChanged)
    // The speech models' preparation, 0..1; undefined while none is reported.
    Q_PROPERTY(QVariant asrProgress READ asrProgress NOTIFY asrProgressChanged)
    Q_PROPERTY(bool asrProcessing READ asrProcessing NOTIFY asrProcessingChanged)
    // The mood's value name ("Casual"), the location's display text ("No Location").
    Q_PROPERTY(QString mood READ mood NOTIFY moodChanged)
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(QString sceneName READ sceneName NOTIFY sceneChanged)
    // The song's display name; empty while none plays.
    Q_PROPERTY(QString song READ song NOTIFY songChanged)
    Q_PROPERTY(double musicVolume READ musicVolume NOTIFY musicVolumeChanged)
    Q_PROPERTY(double ambianceVolume READ ambianceVolume NOTIFY ambianceVolumeChanged)
    // "idle", "loading", "playing", "paused", "stopped", "completed".
    Q_PROPERTY(QString musicPlayerState READ musicPlayerState NOTIFY musicPlayerStateChanged)
    Q_PROPERTY(bool streamFriendlyFilter READ streamFriendlyFilter NOTIFY streamFriendlyFilterChanged)

public:
    explicit AppStateView(AppState& state, QObject* parent = nullptr);
    ~AppStateView() override;

    // The QML singleton: the instance made current by setInstance, else one over the
    // process-wide AppState (C++ keeps ownership either way).
    static AppStateView* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);
    static void setInstance(AppStateView* view);
    [[nodiscard]] static AppStateView* instance();

    [[nodiscard]] AppState& state() { return _state; }

    [[nodiscard]] bool ready() const { return _ready.value(); }
    [[nodiscard]] bool listening() const { return _listening.value(); }
    [[nodiscard]] bool asrReady() const { return _asrReady.value(); }
    [[nodiscard]] bool asrFailed() const { return _asrFailed.value(); }
    [[nodiscard]] QVariant asrProgress() const;
    [[nodiscard]] bool asrProcessing() const { return _asrProcessing.value(); }
    [[nodiscard]] QString mood() const;
    [[nodiscard]] QString location() const;
    [[nodiscard]] QString sceneName() const { return _scene.value().name; }
    [[nodiscard]] QString song() const { return _song.value().value_or(QString()); }
    [[nodiscard]] double musicVolume() const { return _musicVolume.value(); }
    [[nodiscard]] double ambianceVolume() const { return _ambianceVolume.value(); }
    [[nodiscard]] QString musicPlayerState() const;
    [[nodiscard]] bool streamFriendlyFilter() const { return _streamFriendlyFilter.value(); }

Q_SIGNALS:
    void readyChanged();
    void listeningChanged();
    void asrReadyChanged();
    void asrFailedChanged();
    void asrProgressChanged();
    void asrProcessingChanged();
    void moodChanged();
    void locationChanged();
    void sceneChanged();
    void songChanged();
    void musicVolumeChanged();
    void ambianceVolumeChanged();
    void musicPlayerStateChanged();
    void streamFriendlyFilterChanged();

private:
    AppState& _state;
    ObservableProperty<bool> _ready{_state.readyNotifier, this, &AppStateView::readyChanged};
    ObservableProperty<bool> _listening{_state.isListeningNotifier, this, &AppStateView::listeningChanged};
    ObservableProperty<bool> _asrReady{_state.asrReadyNotifier, this, &AppStateView::asrReadyChanged};
    ObservableProperty<bool> _asrFailed{_state.asrFailedNotifier, this, &AppStateView::asrFailedChanged};
    ObservableProperty<std::optional<double>> _asrProgress{_state.asrProgressNotifier, this,
        &AppStateView::asrProgressChanged};
    ObservableProperty<bool> _asrProcessing{_state.asrProcessingNotifier, this, &AppStateView::asrProcessingChanged};
    ObservableProperty<GameMood> _mood{_state.moodNotifier, this, &AppStateView::moodChanged};
    ObservableProperty<GameLocation> _location{_state.locationNotifier, this, &AppStateView::locationChanged};
    ObservableProperty<Scene> _scene{_state.sceneNotifier, this, &AppStateView::sceneChanged};
    ObservableProperty<std::optional<QString>> _song{_state.songNotifier, this, &AppStateView::songChanged};
    ObservableProperty<double> _musicVolume{_state.musicVolumeNotifier, this, &AppStateView::musicVolumeChanged};
    ObservableProperty<double> _ambianceVolume{_state.ambianceVolumeNotifier, this, &AppStateView::ambianceVolumeChanged};
    ObservableProperty<PlayerState> _musicPlayerState{_state.musicPlayerStateNotifier, this,
        &AppStateView::musicPlayerStateChanged};
    ObservableProperty<bool> _streamFriendlyFilter{_state.streamFriendlyFilterNotifier, this,
        &AppStateView::streamFriendlyFilterChanged};
};

} // namespace lumro

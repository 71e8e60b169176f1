// The control band along the bottom of the stage: its area and notch, the volume sliders,
// whether the transport shows (outside a room, for the host, or with collaborative
// control), the context line, and the song and picture credit (ControlPanelWidgetWeb.qml
// and the views beside it lay them out).
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/helpers/player_state.h"
#include "app/models/location.h"
#include "app/models/mood.h"
#include "app/models/scene.h"
#include "app/observable_property.h"

namespace lumro {

class AppState;
class RoomService;
struct ShownImage;

// "Mood: <name> | Location: <display text>", then " | Scene: <name>" unless the scene's
// name is blank or "No Scene".
[[nodiscard]] QString contextLine(GameMood mood, GameLocation location, const Scene& scene);
// The current song line: "No music for this mood and location" when they have none, else none
// (hidden) while the music channel is idle, "Loading..." until a song is known, else the
// song's display name.
[[nodiscard]] std::optional<QString> songLine(PlayerState state, const std::optional<QString>& song,
    bool noMusic = false);
// The picture's credit; empty without a picture or a credit.
[[nodiscard]] QString creditLine(const std::shared_ptr<const ShownImage>& image);

class ControlPanelModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int bandHeight READ bandHeight CONSTANT)
    Q_PROPERTY(double musicVolume READ musicVolume NOTIFY musicVolumeChanged)
    Q_PROPERTY(double ambianceVolume READ ambianceVolume NOTIFY ambianceVolumeChanged)
    Q_PROPERTY(bool showsTransport READ showsTransport NOTIFY showsTransportChanged)
    Q_PROPERTY(QString contextLine READ contextLineText NOTIFY contextChanged)
    Q_PROPERTY(bool songVisible READ songVisible NOTIFY songChanged)
    Q_PROPERTY(QString songLine READ songLineText NOTIFY songChanged)
    Q_PROPERTY(QString creditLine READ creditLineText NOTIFY creditChanged)

public:
    static constexpr int kBandHeight = 132;
    static constexpr int kMinAreaHeight = 136;

    explicit ControlPanelModel(QObject* parent = nullptr);
    ControlPanelModel(AppState& state, RoomService& rooms, QObject* parent = nullptr);
    ~ControlPanelModel() override;

    // The home page's area for the band: the larger of 136 and a tenth of the window.
    Q_INVOKABLE static int areaHeight(double windowHeight);

    [[nodiscard]] int bandHeight() const { return kBandHeight; }
    [[nodiscard]] double musicVolume() const { return _musicVolume.value(); }
    [[nodiscard]] double ambianceVolume() const { return _ambianceVolume.value(); }
    [[nodiscard]] bool showsTransport() const;
    [[nodiscard]] QString contextLineText() const;
    [[nodiscard]] bool songVisible() const;
    [[nodiscard]] QString songLineText() const;
    [[nodiscard]] QString creditLineText() const;

    // A slider's change: the value shown follows only when the engine echoes it.
    Q_INVOKABLE void setMusicVolume(double value);
    Q_INVOKABLE void setAmbianceVolume(double value);

Q_SIGNALS:
    void musicVolumeChanged();
    void ambianceVolumeChanged();
    void showsTransportChanged();
    void contextChanged();
    void songChanged();
    void creditChanged();

private:
    AppState& _state;
    ObservableProperty<double> _musicVolume;
    ObservableProperty<double> _ambianceVolume;
    ObservableProperty<bool> _inRoom;
    ObservableProperty<bool> _isHost;
    ObservableProperty<bool> _collaborative;
    ObservableProperty<GameMood> _mood;
    ObservableProperty<GameLocation> _location;
    ObservableProperty<Scene> _scene;
    ObservableProperty<PlayerState> _playerState;
    ObservableProperty<std::optional<QString>> _song;
    ObservableProperty<bool> _noMusic;
    ObservableProperty<std::shared_ptr<const ShownImage>> _image;
};

} // namespace lumro

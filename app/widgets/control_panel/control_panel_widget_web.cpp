/*
 * Turns app and room state into the texts and flags that the control band binds to. The free
 * functions hold the text rules and work without a model; ControlPanelModel mirrors the sources in
 * ObservableProperty members and builds each text when it is read, so no derived text is stored.
 * Sources that feed the same text or flag share one change signal.
 */
#include "app/widgets/control_panel/control_panel_widget_web.h"

#include <algorithm>
#include <cmath>

#include "app/app_state.h"
#include "app/services/room_service.h"

namespace lumro {

QString contextLine(GameMood mood, GameLocation location, const Scene& scene)
{
    QString line =
        QStringLiteral("Mood: ") + moodName(mood) + QStringLiteral(" | Location: ") + locationDisplayName(location);
    const QString name = scene.name.trimmed();
    // Trimming only decides whether the part appears; the comparison and the output use the name
    // as it is. A name of two spaces leaves just mood and location.
    if (!name.isEmpty() && scene.name != Scene::noScene().name) {
        line += QStringLiteral(" | Scene: ") + scene.name;
    }
    return line;
}

std::optional<QString> songLine(PlayerState state, const std::optional<QString>& song, bool noMusic)
{
    // The order matters: noMusic wins over every player state, and idle hides the line even when a
    // song is set.
    if (noMusic) {
        return QStringLiteral("No music for this mood and location");
    }
    if (state == PlayerState::idle) {
        return std::nullopt;
    }
    return song.value_or(QStringLiteral("Loading..."));
}

QString creditLine(const std::shared_ptr<const ShownImage>& image)
{
    return image && image->credit ? *image->credit : QString();
}

ControlPanelModel::ControlPanelModel(QObject* parent)
    : ControlPanelModel(AppState::instance(), RoomService::instance(), parent)
{
}

// AppState is kept by reference and must outlive the model. Any one of the three room flags raises
// showsTransportChanged, since the result depends on all of them.
ControlPanelModel::ControlPanelModel(AppState& state, RoomService& rooms, QObject* parent)
    : QObject(parent), _state(state), _musicVolume(state.musicVolumeNotifier, this, &ControlPanelModel::musicVolumeChanged),
      _ambianceVolume(state.ambianceVolumeNotifier, this, &ControlPanelModel::ambianceVolumeChanged),
      _inRoom(rooms.isInRoomNotifier, this, &ControlPanelModel::showsTransportChanged),
      _isHost(rooms.isHostNotifier, this, &ControlPanelModel::showsTransportChanged),
      _collaborative(rooms.collaborativeControlNotifier, this, &ControlPanelModel::showsTransportChanged),
      _mood(state.moodNotifier, this, &ControlPanelModel::contextChanged),
      _location(state.locationNotifier, this, &ControlPanelModel::contextChanged),
      _scene(state.sceneNotifier, this, &ControlPanelModel::contextChanged),
      _playerState(state.musicPlayerStateNotifier, this, &ControlPanelModel::songChanged),
      _song(state.songNotifier, this, &ControlPanelModel::songChanged),
      _noMusic(state.noMusicNotifier, this, &ControlPanelModel::songChanged),
      _image(state.currentImageNotifier, this, &ControlPanelModel::creditChanged)
{
}

ControlPanelModel::~ControlPanelModel() = default;

int ControlPanelModel::areaHeight(double windowHeight)
{
    // A window of 1405 gives 140.5, rounded to 141; one of 1000 gives 100, raised to 136, which
    // still leaves room for the band's 132.
    return std::max(kMinAreaHeight, static_cast<int>(std::lround(windowHeight / 10.0)));
}

bool ControlPanelModel::showsTransport() const
{
    // False in one case only: in a room, not the host, and without collaborative control.
    return !_inRoom.value() || _isHost.value() || _collaborative.value();
}

QString ControlPanelModel::contextLineText() const
{
    return contextLine(_mood.value(), _location.value(), _scene.value());
}

bool ControlPanelModel::songVisible() const
{
    // Asks the same function as songLineText, so visibility and text follow one rule.
    return songLine(_playerState.value(), _song.value(), _noMusic.value()).has_value();
}

QString ControlPanelModel::songLineText() const
{
    // A hidden line reads as an empty string here; songVisible tells it from a song with an empty
    // name.
    return songLine(_playerState.value(), _song.value(), _noMusic.value()).value_or(QString());
}

QString ControlPanelModel::creditLineText() const
{
    return creditLine(_image.value());
}

void ControlPanelModel::setMusicVolume(double value)
{
    _state.setMusicVolume(value);
}

void ControlPanelModel::setAmbianceVolume(double value)
{
    _state.setAmbianceVolume(value);
}

} // namespace lumro

/*
 * Copies the room's state into the notifiers the screens watch. These setters ask for no authority
 * and write nothing to the room themselves; the way to the room is setMoodForRoom and its like.
 */
#include "app/app_state.h"

#include "app/app_state_reading.h"

namespace lumro {

using app_state_reading::presentEntry;
using app_state_reading::readMap;

// ---- room mirrors

void AppState::setMoodFromRoom(GameMood mood)
{
    moodNotifier.set(mood);
}

void AppState::setLocationFromRoom(GameLocation location)
{
    locationNotifier.set(location);
}

void AppState::setSceneFromRoom(Scene scene)
{
    sceneNotifier.set(std::move(scene));
}

void AppState::setSongFromRoomSync(std::optional<QString> displayName)
{
    // No name means no music, as for the engine's song message outside a room.
    noMusicNotifier.set(!displayName);
    songNotifier.set(std::move(displayName));
}

void AppState::setStreamFriendlyFilterFromRoom(bool on)
{
    streamFriendlyFilterNotifier.set(on);
}

void AppState::setImageFromRoom(const Value& image)
{
    if (image.is_null()) {
        currentImageNotifier.set(nullptr);
        return;
    }
    const Value& map = readMap(image, "image");
    const auto text = [](const Value* v) -> std::optional<QString> {
        if (!v || v->is_null()) {
            return std::nullopt;
        }
        // A value that is not a text is taken as its dump, so 42 becomes "42" instead of throwing.
        return QString::fromStdString(v->is_string() ? v->get<std::string>() : v->dump());
    };
    std::optional<QString> path = text(presentEntry(map, "path"));
    if (!path) {
        path = text(presentEntry(map, "imagePath"));
    }
    // Without a usable path the old picture stays; only a null image removes it.
    if (!path || path->isEmpty()) {
        return;
    }
    std::optional<QString> credit = text(presentEntry(map, "credit"));
    if (!credit) {
        if (const Value* raw = value::find(map, "raw"); raw && raw->is_object()) {
            credit = text(presentEntry(*raw, "Credit"));
        }
    }
    currentImageNotifier.set(std::make_shared<const ShownImage>(ShownImage{*path, std::move(credit)}));
}

} // namespace lumro

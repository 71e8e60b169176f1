/*
 * Turns the pipeline's records into JSON-like values, reads intents back and makes changed copies
 * of records. toMap and fromMap are a pair and must agree on key names and value forms. The
 * toLogFields methods go one way only: a resolution nests the maps of its intent, action and next
 * state, and playlists shrink to their lengths.
 */
#include "app/services/playback_pipeline_models.h"

#include <algorithm>
#include <cmath>

#include "app/platform/exception.h"

namespace lumro {
namespace {

std::string text(const QString& s)
{
    return s.toStdString();
}

// The entry's text form: a string as it is, anything else as its JSON text.
std::optional<std::string> textForm(const Value& map, const char* key)
{
    const Value* v = value::find(map, key);
    // A missing key and an explicit null count as the same, which lets toMap write null for unset
    // fields.
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    return v->is_string() ? v->get<std::string>() : v->dump();
}

template <class E>
E enumEntry(const Value& map, const char* key, E fallback)
{
    const auto t = textForm(map, key);
    // The fallback covers both a missing entry and a name the enumeration does not have.
    return t ? enumFromName<E>(*t).value_or(fallback) : fallback;
}

Value trackName(const std::optional<PlaybackTrack>& track)
{
    return track ? Value(text(track->name)) : Value(nullptr);
}

std::optional<PlaybackTrack> clampedTrack(const std::vector<PlaybackTrack>& list, int index)
{
    // Has to come before the clamp: with no tracks last would be -1, and std::clamp needs its
    // lower bound not above its upper one.
    if (list.empty()) {
        return std::nullopt;
    }
    const int last = static_cast<int>(list.size()) - 1;
    // With three tracks, index -1 gives the first and index 7 the third.
    return list[static_cast<std::size_t>(std::clamp(index, 0, last))];
}

// Pause, resume and stop differ only in type: both fades are on, and track, ambience and position
// keep their defaults.
PlaybackAudioAction transportAction(PlaybackAudioActionType type)
{
    PlaybackAudioAction a;
    a.type = type;
    a.fadeIn = true;
    a.fadeOut = true;
    return a;
}

} // namespace

bool PlaybackIntent::metadataFlag(const char* key) const
{
    const Value* v = value::find(metadata, key);
    return v && v->is_boolean() && v->get<bool>();
}

Value PlaybackIntent::toMap() const
{
    Value m = Value::object();
    m["type"] = text(enumName(type));
    m["source"] = text(enumName(source));
    m["sessionMode"] = text(enumName(sessionMode));
    m["hasAuthority"] = hasAuthority;
    // Both arms are wrapped in Value because a conditional expression needs one common type.
    m["direction"] = direction ? Value(text(enumName(*direction))) : Value(nullptr);
    m["reason"] = text(reason);
    // ISO 8601 with milliseconds: a local time has no zone designator, UTC keeps its "Z" and
    // an offset its "+hh:mm", so the text reads back as the same moment in the same form.
    m["requestedAt"] = text(requestedAt.toString(Qt::ISODateWithMs));
    // Null means no position was given, which differs from 0, the very beginning.
    m["playbackPositionMs"] = playbackPosition ? Value(playbackPosition->count()) : Value(nullptr);
    m["streamFriendlyFilter"] = streamFriendlyFilter ? Value(*streamFriendlyFilter) : Value(nullptr);
    if (metadata.is_object() && !metadata.empty()) {
        m["metadata"] = metadata;
    }
    return m;
}

PlaybackIntent PlaybackIntent::fromMap(const Value& map)
{
    PlaybackIntent intent;
    intent.type = enumEntry(map, "type", PlaybackIntentType::play);
    intent.source = enumEntry(map, "source", PlaybackIntentSource::system);
    intent.sessionMode = enumEntry(map, "sessionMode", PlaybackSessionMode::solo);
    // A missing direction stays unset, while an unknown name becomes forward.
    if (const auto d = textForm(map, "direction")) {
        intent.direction = enumFromName<PlaybackDirection>(*d).value_or(PlaybackDirection::forward);
    }
    const Value* authority = value::find(map, "hasAuthority");
    // Authority needs a real boolean: the text "true" or the number 1 leaves it false.
    intent.hasAuthority = authority && authority->is_boolean() && authority->get<bool>();
    // A reason that is not a string is kept as its JSON text, so 5 becomes "5"; an empty string
    // stays empty.
    intent.reason = QString::fromStdString(textForm(map, "reason").value_or("unspecified"));
    if (const Value* at = value::find(map, "requestedAt"); at && at->is_string()) {
        const QString t = QString::fromStdString(at->get<std::string>());
        QDateTime parsed = QDateTime::fromString(t, Qt::ISODateWithMs);
        if (!parsed.isValid()) {
            parsed = QDateTime::fromString(t, Qt::ISODate);
        }
        // When neither format fits, the intent keeps the time of its own construction.
        if (parsed.isValid()) {
            intent.requestedAt = parsed;
        }
    }
    if (const Value* ms = value::find(map, "playbackPositionMs"); ms && ms->is_number()) {
        // Integers skip the detour through double, which could lose digits in large values.
        // Fractions round to the nearest millisecond, halves away from zero: 1500.5 becomes 1501.
        intent.playbackPosition =
            ms->is_number_integer() ? Millis(ms->get<std::int64_t>()) : Millis(std::llround(ms->get<double>()));
    }
    // Null has to pass as unset, since toMap writes it for an intent without a filter.
    if (const Value* f = value::find(map, "streamFriendlyFilter"); f && !f->is_null()) {
        if (!f->is_boolean()) {
            throw TypeError(std::string("PlaybackIntent.streamFriendlyFilter: expected a bool, got ") + f->type_name());
        }
        intent.streamFriendlyFilter = f->get<bool>();
    }
    if (const Value* md = value::find(map, "metadata"); md && md->is_object()) {
        intent.metadata = *md;
    }
    return intent;
}

PlaybackIntent PlaybackIntent::copyWith(const Changes& changes) const
{
    PlaybackIntent copy = *this;
    copy.type = changes.type.value_or(type);
    copy.hasAuthority = changes.hasAuthority.value_or(hasAuthority);
    copy.reason = changes.reason.value_or(reason);
    // An empty change means keep, so a copy can replace a position or filter but cannot clear one.
    if (changes.playbackPosition) {
        copy.playbackPosition = changes.playbackPosition;
    }
    if (changes.streamFriendlyFilter) {
        copy.streamFriendlyFilter = changes.streamFriendlyFilter;
    }
    return copy;
}

std::optional<PlaybackTrack> PlaybackSessionState::currentSong() const
{
    return clampedTrack(playlist, currentSongIndex);
}

std::optional<PlaybackTrack> PlaybackSessionState::currentAmbiance() const
{
    return clampedTrack(ambiancePlaylist, currentAmbianceIndex);
}

PlaybackSessionState PlaybackSessionState::copyWith(const Changes& changes) const
{
    // Whatever Changes does not name is carried over, including playbackPositionTimestamp, even
    // when the position itself changes.
    PlaybackSessionState copy = *this;
    copy.currentSongIndex = changes.currentSongIndex.value_or(currentSongIndex);
    copy.currentAmbianceIndex = changes.currentAmbianceIndex.value_or(currentAmbianceIndex);
    copy.streamFriendlyFilter = changes.streamFriendlyFilter.value_or(streamFriendlyFilter);
    copy.isPaused = changes.isPaused.value_or(isPaused);
    copy.playbackPosition = changes.playbackPosition.value_or(playbackPosition);
    return copy;
}

Value PlaybackSessionState::toLogFields() const
{
    Value m = Value::object();
    m["sessionMode"] = text(enumName(sessionMode));
    m["playlistLength"] = playlist.size();
    m["ambiancePlaylistLength"] = ambiancePlaylist.size();
    // The index is logged as stored, but the name comes from the clamped lookup: index 7 in a list
    // of three logs 7 beside the third track's name.
    m["currentSongIndex"] = currentSongIndex;
    m["currentSong"] = trackName(currentSong());
    m["currentAmbianceIndex"] = currentAmbianceIndex;
    m["currentAmbiance"] = trackName(currentAmbiance());
    m["streamFriendlyFilter"] = streamFriendlyFilter;
    m["isPaused"] = isPaused;
    m["playbackPositionMs"] = playbackPosition.count();
    m["mood"] = text(mood);
    m["location"] = text(location);
    m["sceneName"] = sceneName ? Value(text(*sceneName)) : Value(nullptr);
    return m;
}

const PlaybackAudioAction& PlaybackAudioAction::none()
{
    // Built on the first call and kept until the program ends, so the reference stays valid; as
    // the object is shared and const, a caller wanting a variation has to copy it.
    static const PlaybackAudioAction action;
    return action;
}

const PlaybackAudioAction& PlaybackAudioAction::pause()
{
    static const PlaybackAudioAction action = transportAction(PlaybackAudioActionType::pause);
    return action;
}

const PlaybackAudioAction& PlaybackAudioAction::resume()
{
    static const PlaybackAudioAction action = transportAction(PlaybackAudioActionType::resume);
    return action;
}

const PlaybackAudioAction& PlaybackAudioAction::stop()
{
    static const PlaybackAudioAction action = transportAction(PlaybackAudioActionType::stop);
    return action;
}

Value PlaybackAudioAction::toLogFields() const
{
    Value m = Value::object();
    m["type"] = text(enumName(type));
    m["track"] = trackName(track);
    m["ambiance"] = trackName(ambiance);
    m["positionMs"] = position.count();
    m["fadeIn"] = fadeIn;
    m["fadeOut"] = fadeOut;
    m["allowRestart"] = allowRestart;
    return m;
}

Value PlaybackResolution::toLogFields() const
{
    Value m = Value::object();
    m["status"] = text(enumName(status));
    // This is the resolver's reason; the requester's own stands under "intent", so a log line
    // shows both.
    m["reason"] = text(reason);
    m["commitTarget"] = text(enumName(commitTarget));
    m["updateUiMetadata"] = updateUiMetadata;
    m["intent"] = intent.toMap();
    m["audioAction"] = audioAction.toLogFields();
    m["nextState"] = nextState.toLogFields();
    return m;
}

QString logFieldsText(const char* key, Value fields)
{
    Value m = Value::object();
    // The fields are nested under the key rather than merged, so their own names cannot clash with
    // it.
    m[key] = std::move(fields);
    return QString::fromStdString(m.dump());
}

} // namespace lumro

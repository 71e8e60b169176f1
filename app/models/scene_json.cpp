/*
 * Converts scenes to and from their JSON object. The two readers differ only in how they take the
 * name; each checks that it has a map, settles the name and hands the rest to one shared reader.
 * That reader is forgiving about unknown list elements but throws on a key of the wrong type.
 * Absent and null optional keys both read as none, which is what lets the writer use null or leave
 * a key out.
 */
#include "app/models/scene_json.h"

#include "app/platform/exception.h"

namespace lumro {
namespace {

[[noreturn]] void wrongType(const char* key, const Value& v, const char* expected)
{
    throw TypeError(std::string("scene.") + key + ": expected " + expected + ", got " + v.type_name());
}

const Value* optionalField(const Value& json, const char* key)
{
    const Value* v = value::find(json, key);
    return (v && !v->is_null()) ? v : nullptr;
}

// Runs each element through read and keeps those that yield a value, in list order and with
// duplicates. ["Fighting", "xyz"] gives one mood; ["xyz"] alone gives none, the same as a missing
// list.
template <class T, class ReadElement>
std::optional<std::vector<T>> readList(const Value& json, const char* key, ReadElement read)
{
    const Value* list = optionalField(json, key);
    if (!list) {
        return std::nullopt;
    }
    if (!list->is_array()) {
        wrongType(key, *list, "a list");
    }
    std::vector<T> out;
    for (const Value& element : *list) {
        if (auto parsed = read(element)) {
            out.push_back(*parsed);
        }
    }
    if (out.empty()) {
        return std::nullopt; // nothing usable: everything fits
    }
    return out;
}

Scene readScene(const Value& json, QString name)
{
    auto moods = readList<GameMood>(json, "moods", moodFromElement);
    auto locations = readList<GameLocation>(json, "locations", locationFromElement);

    std::optional<qint64> iconIndex;
    if (const Value* icon = optionalField(json, "iconIndex")) {
        // Only wholeness is required; no range is checked here, so a user of the index must check
        // it.
        const auto whole = value::asWhole(*icon);
        if (!whole) {
            wrongType("iconIndex", *icon, "an integer");
        }
        iconIndex = *whole;
    }

    std::optional<QString> description;
    if (const Value* d = optionalField(json, "description")) {
        if (!d->is_string()) {
            wrongType("description", *d, "a string");
        }
        const QString text = QString::fromStdString(d->get<std::string>());
        // Trimming serves the test only: a description of blanks becomes none, while " x " keeps
        // its spaces.
        if (!text.trimmed().isEmpty()) {
            description = text;
        }
    }

    std::optional<QStringList> tags;
    if (const Value* t = optionalField(json, "tags")) {
        if (!t->is_array()) {
            wrongType("tags", *t, "a list");
        }
        QStringList list;
        for (const Value& tag : *t) {
            // Stricter than moods and locations: one tag that is not a string rejects the whole
            // scene. Empty strings are kept as tags.
            if (!tag.is_string()) {
                wrongType("tags", tag, "a string");
            }
            list << QString::fromStdString(tag.get<std::string>());
        }
        if (!list.isEmpty()) {
            tags = list;
        }
    }
    return Scene(std::move(name), std::move(locations), std::move(moods), iconIndex, std::move(description),
        std::move(tags));
}

// Runs before any key lookup in both readers, so a wrong top-level value is reported as the scene
// itself and not as a missing key.
void requireObject(const Value& json)
{
    if (!json.is_object()) {
        throw TypeError(std::string("scene: expected a map, got ") + json.type_name());
    }
}

} // namespace

std::optional<GameMood> moodFromElement(const Value& element)
{
    // A number stored as floating point, such as 2.0, is neither an integer nor a string here and
    // gives none, so readList drops it.
    if (element.is_number_integer()) {
        const auto i = value::asWhole(element);
        return i ? moodFromIndex(*i) : std::nullopt;
    }
    if (element.is_string()) {
        return parseMood(QString::fromStdString(element.get<std::string>()));
    }
    return std::nullopt;
}

std::optional<GameLocation> locationFromElement(const Value& element)
{
    if (element.is_number_integer()) {
        const auto i = value::asWhole(element);
        return i ? locationFromIndex(*i) : std::nullopt;
    }
    if (element.is_string()) {
        return parseLocation(QString::fromStdString(element.get<std::string>()));
    }
    return std::nullopt;
}

Value sceneToJson(const Scene& scene)
{
    Value j = Value::object();
    j["name"] = scene.name.toStdString();
    if (scene.moods) {
        Value moods = Value::array();
        for (GameMood m : *scene.moods) {
            moods.push_back(moodName(m).toStdString());
        }
        j["moods"] = std::move(moods);
    } else {
        // Written out as null, which the readers turn back into none: every mood fits.
        j["moods"] = nullptr;
    }
    if (scene.locations) {
        Value locations = Value::array();
        for (GameLocation l : *scene.locations) {
            locations.push_back(locationDisplayName(l).toStdString());
        }
        j["locations"] = std::move(locations);
    } else {
        j["locations"] = nullptr;
    }
    // Tests presence, not value, so an index of 0 is written.
    if (scene.iconIndex) {
        j["iconIndex"] = *scene.iconIndex;
    }
    if (scene.description && !scene.description->isEmpty()) {
        j["description"] = scene.description->toStdString();
    }
    if (scene.tags && !scene.tags->isEmpty()) {
        Value tags = Value::array();
        for (const QString& t : *scene.tags) {
            tags.push_back(t.toStdString());
        }
        j["tags"] = std::move(tags);
    }
    return j;
}

Scene sceneFromJson(const Value& json)
{
    requireObject(json);
    // Looked up directly instead of through optionalField, so the message can tell a null name
    // ("got null") from a missing one ("got nothing").
    const Value* name = value::find(json, "name");
    if (!name || !name->is_string()) {
        throw TypeError(std::string("scene.name: expected a string, got ") + (name ? name->type_name() : "nothing"));
    }
    return readScene(json, QString::fromStdString(name->get<std::string>()));
}

Scene presetSceneFromJson(const Value& json)
{
    requireObject(json);
    QString name;
    if (const Value* n = optionalField(json, "name")) {
        if (!n->is_string()) {
            wrongType("name", *n, "a string");
        }
        // A name of blanks also ends as "", so the caller cannot tell it from a missing one.
        name = QString::fromStdString(n->get<std::string>()).trimmed();
    }
    return readScene(json, std::move(name));
}

} // namespace lumro

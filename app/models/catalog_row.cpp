/*
 * Reads required texts, the kept row and set flags out of catalogue JSON. The readers throw a
 * TypeError naming the record when the shape is wrong, while the flag checks count a missing or
 * non-boolean column as not set. Mood and location checks only pick the column names and leave the
 * test to flagSet.
 */
#include "app/models/catalog_row.h"

#include "app/platform/exception.h"

namespace lumro::catalog_json {

namespace {
void requireMap(const Value& json, const char* record)
{
    if (!json.is_object()) {
        throw TypeError(std::string(record) + ": expected a map, got " + json.type_name());
    }
}
} // namespace

QString requireString(const Value& json, const char* record, const char* key)
{
    requireMap(json, record);
    const Value* v = value::find(json, key);
    if (!v || !v->is_string()) {
        throw TypeError(std::string(record) + "." + key + ": expected a string, got " + (v ? v->type_name() : "nothing"));
    }
    return QString::fromStdString(v->get<std::string>());
}

Value rawRow(const Value& json, const char* record)
{
    requireMap(json, record);
    const Value* raw = value::find(json, "raw");
    // A flat row without "raw" is its own row, so flat and wrapped items read alike.
    if (!raw || raw->is_null()) {
        return json;
    }
    if (!raw->is_object()) {
        throw TypeError(std::string(record) + ".raw: expected a map, got " + raw->type_name());
    }
    return *raw;
}

bool flagSet(const Value& row, const QString& column)
{
    const Value* v = value::find(row, column.toStdString());
    return v && v->is_boolean() && v->get<bool>();
}

bool moodFlagged(const Value& row, GameMood mood)
{
    return flagSet(row, moodName(mood));
}

bool locationFlagged(const Value& row, GameLocation location)
{
    // One true column is enough: a false "Cave" does not hide a true "Grotto".
    for (const QString& name : locationStringValues(location)) {
        if (flagSet(row, name)) {
            return true;
        }
    }
    return false;
}

} // namespace lumro::catalog_json

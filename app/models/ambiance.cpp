/*
 * Writes a loop as a JSON object and reads it back under the same keys, which therefore have to
 * change in both methods together. The raw row travels along with the two texts.
 */
#include "app/models/ambiance.h"

#include "app/models/catalog_row.h"

namespace lumro {

Value Ambiance::toJson() const
{
    Value j = Value::object();
    j["displayName"] = displayName.toStdString();
    j["audioPath"] = audioPath.toStdString();
    j["raw"] = raw;
    return j;
}

Ambiance Ambiance::fromJson(const Value& json)
{
    using namespace catalog_json;
    return Ambiance(requireString(json, "Ambiance", "displayName"), requireString(json, "Ambiance", "audioPath"),
        rawRow(json, "Ambiance"));
}

} // namespace lumro

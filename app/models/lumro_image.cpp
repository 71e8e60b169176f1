/*
 * Reads and writes a catalogue picture as JSON and looks up its credit in the kept row.
 */
#include "app/models/lumro_image.h"

#include "app/models/catalog_row.h"
#include "app/platform/exception.h"

namespace lumro {

std::optional<QString> LumroImage::credit() const
{
    const Value* v = value::find(raw, "Credit");
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw TypeError(std::string("LumroImage.Credit: expected a string, got ") + v->type_name());
    }
    return QString::fromStdString(v->get<std::string>());
}

Value LumroImage::toJson() const
{
    Value j = Value::object();
    j["fileName"] = fileName.toStdString();
    j["imagePath"] = imagePath.toStdString();
    j["raw"] = raw;
    return j;
}

LumroImage LumroImage::fromJson(const Value& json)
{
    using namespace catalog_json;
    // Without a "raw" entry the whole json becomes the row, so a "Credit" beside "fileName" is
    // still found. toJson then nests that row under "raw", from where it is read back unchanged.
    return LumroImage(requireString(json, "LumroImage", "fileName"), requireString(json, "LumroImage", "imagePath"),
        rawRow(json, "LumroImage"));
}

} // namespace lumro

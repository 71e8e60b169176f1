// One background picture of the catalogue; its URL is its identity.
#pragma once

#include <optional>

#include <QString>

#include "common/value.h"

namespace lumro {

class LumroImage {
public:
    LumroImage() = default;
    LumroImage(QString fileName_, QString imagePath_, Value raw_)
        : fileName(std::move(fileName_)), imagePath(std::move(imagePath_)), raw(std::move(raw_))
    {
    }

    QString fileName;
    QString imagePath;
    Value raw = Value::object();

    // The row's "Credit": nullopt when absent or null; a TypeError when it is not a string.
    [[nodiscard]] std::optional<QString> credit() const;

    // Keys "fileName", "imagePath", "raw".
    [[nodiscard]] Value toJson() const;
    static LumroImage fromJson(const Value& json); // throws TypeError
};

} // namespace lumro

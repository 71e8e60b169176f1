// One ambience loop of the catalogue. Loops have no stream-friendly test.
#pragma once

#include <QString>

#include "common/value.h"

namespace lumro {

class Ambiance {
public:
    Ambiance() = default;
    Ambiance(QString displayName_, QString audioPath_, Value raw_)
        : displayName(std::move(displayName_)), audioPath(std::move(audioPath_)), raw(std::move(raw_))
    {
    }

    QString displayName; // identity
    QString audioPath;
    Value raw = Value::object();

    // Keys "displayName", "audioPath", "raw".
    [[nodiscard]] Value toJson() const;
    static Ambiance fromJson(const Value& json); // throws TypeError
};

} // namespace lumro

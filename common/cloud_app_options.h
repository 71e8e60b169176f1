// The cloud app's options: what the app hands to the cloud core plugin once at start, one
// map of strings on the channel, each field under its own name.
#pragma once

#include <optional>
#include <string>

#include "common/value.h"

namespace lumro {

struct CloudAppOptions {
    std::string apiKey;
    std::string appId;
    std::string messagingSenderId;
    std::string projectId;
    std::string authDomain;
    std::string storageBucket;
    std::string measurementId;
    std::string serviceUrl;         // where the services answer ("http://127.0.0.1:8787")
    std::string dataFolder;         // where the signed-in account is kept between runs; empty: the user's data folder
    std::string backendCertificate; // PEM certificates trusted for serviceUrl's host and port only; empty: none

    bool operator==(const CloudAppOptions&) const = default;

    [[nodiscard]] Value toValue() const;
    // Nothing for a value that is not a map; a field that is missing or not a string reads as "".
    [[nodiscard]] static std::optional<CloudAppOptions> fromValue(const Value& v);
};

} // namespace lumro

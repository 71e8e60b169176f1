/*
 * Converts the options to and from the channel's map. Both directions walk the one list in
 * eachField, so writing and reading use the same keys; a field missing from that list would be
 * dropped without an error.
 */
#include "common/cloud_app_options.h"

namespace lumro {
namespace {

// Each field with its key, in the order of the map on the channel.
template <class Options, class Visit>
void eachField(Options& o, Visit visit)
{
    visit("apiKey", o.apiKey);
    visit("appId", o.appId);
    visit("messagingSenderId", o.messagingSenderId);
    visit("projectId", o.projectId);
    visit("authDomain", o.authDomain);
    visit("storageBucket", o.storageBucket);
    visit("measurementId", o.measurementId);
    visit("serviceUrl", o.serviceUrl);
    visit("dataFolder", o.dataFolder);
    visit("backendCertificate", o.backendCertificate);
}

} // namespace

Value CloudAppOptions::toValue() const
{
    Value v = Value::object();
    // Options is deduced as const here, so the visitor only reads the fields; fromValue passes a
    // mutable object through the same template and fills them.
    eachField(*this, [&v](const char* key, const std::string& field) { v[key] = field; });
    return v;
}

std::optional<CloudAppOptions> CloudAppOptions::fromValue(const Value& v)
{
    if (!v.is_object()) {
        return std::nullopt;
    }
    CloudAppOptions o;
    eachField(o, [&v](const char* key, std::string& field) {
        const Value* found = value::find(v, key);
        field = found ? value::asString(*found).value_or("") : "";
    });
    return o;
}

} // namespace lumro

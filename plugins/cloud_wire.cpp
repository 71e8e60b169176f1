#include "plugins/cloud_wire.h"

#include <algorithm>
#include <cctype>

#include <QDateTime>

#include "common/message_codec.h"

namespace lumro::plugins::cloud {
namespace {

bool isTimestamp(const Value& v)
{
    return v.is_object() && v.size() == 1 && v.contains("$timestamp") && v["$timestamp"].is_string();
}

bool isServerTime(const Value& v)
{
    return v.is_object() && v.size() == 1 && v.contains("$serverTimestamp") && v["$serverTimestamp"] == true;
}

Value typedValue(const Value& v, const std::string& path, std::vector<std::string>* serverTime);

Value typedMap(const Value& plain, const std::string& prefix, std::vector<std::string>* serverTime)
{
    Value fields = Value::object();
    for (const auto& [key, v] : plain.items()) {
        const std::string path = prefix.empty() ? fieldPathSegment(key) : prefix + "." + fieldPathSegment(key);
        if (isServerTime(v)) {
            if (!serverTime) {
                throw WireError("a server timestamp cannot stand inside a list");
            }
            serverTime->push_back(path);
            continue;
        }
        fields[key] = typedValue(v, path, serverTime);
    }
    return fields;
}

Value typedValue(const Value& v, const std::string& path, std::vector<std::string>* serverTime)
{
    if (v.is_null()) {
        return Value::object({{"nullValue", nullptr}});
    }
    if (v.is_boolean()) {
        return Value::object({{"booleanValue", v}});
    }
    if (v.is_number_unsigned()) {
        return Value::object({{"integerValue", std::to_string(v.get<std::uint64_t>())}});
    }
    if (v.is_number_integer()) {
        return Value::object({{"integerValue", std::to_string(v.get<std::int64_t>())}});
    }
    if (v.is_number_float()) {
        return Value::object({{"doubleValue", v}});
    }
    if (v.is_string()) {
        return Value::object({{"stringValue", v}});
    }
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        const QByteArray raw(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
        return Value::object({{"bytesValue", raw.toBase64().toStdString()}});
    }
    if (v.is_array()) {
        Value values = Value::array();
        for (const Value& e : v) {
            values.push_back(typedValue(e, path, nullptr));
        }
        return Value::object({{"arrayValue", Value::object({{"values", values}})}});
    }
    if (isTimestamp(v)) {
        return Value::object({{"timestampValue", v["$timestamp"]}});
    }
    if (isServerTime(v)) {
        throw WireError("a server timestamp cannot stand inside a list");
    }
    return Value::object({{"mapValue", Value::object({{"fields", typedMap(v, path, serverTime)}})}});
}

bool isPlainName(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string errorText(const Value& answer, const char* key)
{
    const Value* error = value::find(answer, "error");
    if (!error) {
        return {};
    }
    if (error->is_string()) {
        return error->get<std::string>();
    }
    return value::asString(error->value(key, Value())).value_or("");
}

} // namespace

Value plainValue(const Value& typed)
{
    if (!typed.is_object() || typed.empty()) {
        return nullptr;
    }
    const auto first = typed.begin();
    const std::string kind = first.key();
    const Value& v = first.value();
    if (kind == "integerValue") {
        if (v.is_string()) {
            try {
                return Value(static_cast<std::int64_t>(std::stoll(v.get<std::string>())));
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        return v;
    }
    if (kind == "doubleValue") {
        return v.is_number() ? Value(v.get<double>()) : v;
    }
    if (kind == "timestampValue") {
        return Value::object({{"$timestamp", appTimestampText(v.is_string() ? v.get<std::string>() : std::string())}});
    }
    if (kind == "bytesValue") {
        const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(v.is_string() ? v.get<std::string>() : ""));
        return codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(raw.constData()), static_cast<std::size_t>(raw.size())));
    }
    if (kind == "mapValue") {
        return plainFields(v.value("fields", Value::object()));
    }
    if (kind == "arrayValue") {
        Value out = Value::array();
        for (const Value& e : v.value("values", Value::array())) {
            out.push_back(plainValue(e));
        }
        return out;
    }
    if (kind == "geoPointValue") {
        return Value::object({{"latitude", v.value("latitude", 0.0)}, {"longitude", v.value("longitude", 0.0)}});
    }
    if (kind == "nullValue") {
        return nullptr;
    }
    return v; // booleanValue, stringValue, referenceValue
}

Value plainFields(const Value& fields)
{
    Value out = Value::object();
    if (fields.is_object()) {
        for (const auto& [k, v] : fields.items()) {
            out[k] = plainValue(v);
        }
    }
    return out;
}

Value typedFields(const Value& plain, std::vector<std::string>& serverTimeFields)
{
    if (!plain.is_object()) {
        throw WireError("document data must be a map");
    }
    return typedMap(plain, {}, &serverTimeFields);
}

std::string fieldPathSegment(const std::string& name)
{
    if (isPlainName(name)) {
        return name;
    }
    std::string out = "`";
    for (char c : name) {
        if (c == '`' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "`";
}

std::string appTimestampText(const std::string& text)
{
    // "YYYY-MM-DDTHH:MM:SS[.fraction]Z": keep the digits, six of them.
    if (text.size() >= 20 && text.back() == 'Z' && text[10] == 'T' && (text.size() == 20 || text[19] == '.')) {
        std::string fraction = text.size() > 21 ? text.substr(20, text.size() - 21) : std::string();
        if (std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            fraction.resize(6, '0');
            return text.substr(0, 19) + "." + fraction + "Z";
        }
    }
    const QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    if (!t.isValid()) {
        return text;
    }
    return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000Z")).toStdString();
}

std::string codeFromStatus(const std::string& status)
{
    std::string out;
    for (char c : status) {
        out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

CloudError authError(int status, const QByteArray& body)
{
    const auto answer = value::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    const std::string raw = answer ? errorText(*answer, "message") : std::string();
    const std::string code = raw.substr(0, raw.find(" : "));
    const std::string detail = raw.find(" : ") == std::string::npos ? std::string() : raw.substr(raw.find(" : ") + 3);
    struct Known {
        const char* service;
        const char* client;
        const char* message;
    };
    static const Known known[] = {
        {"EMAIL_EXISTS", "email-already-in-use", "The email address is already in use by another account."},
        {"INVALID_LOGIN_CREDENTIALS", "invalid-credential", "The supplied auth credential is incorrect, malformed or has expired."},
        {"INVALID_PASSWORD", "wrong-password", "The password is invalid or the user does not have a password."},
        {"EMAIL_NOT_FOUND", "user-not-found", "There is no user record corresponding to this identifier. The user may have been deleted."},
        {"USER_NOT_FOUND", "user-not-found", "There is no user record corresponding to this identifier. The user may have been deleted."},
        {"WEAK_PASSWORD", "weak-password", "The password must be 6 characters long or more."},
        {"INVALID_EMAIL", "invalid-email", "The email address is badly formatted."},
        {"MISSING_EMAIL", "invalid-email", "An email address must be provided."},
        {"MISSING_PASSWORD", "missing-password", "A password must be provided."},
        {"USER_DISABLED", "user-disabled", "The user account has been disabled by an administrator."},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "too-many-requests", "Too many unsuccessful attempts. Try again later."},
        {"TOKEN_EXPIRED", "user-token-expired", "The user's credential is no longer valid. The user must sign in again."},
        {"INVALID_ID_TOKEN", "invalid-user-token", "The user's credential is no longer valid. The user must sign in again."},
        {"INVALID_REFRESH_TOKEN", "user-token-expired", "The user's credential is no longer valid. The user must sign in again."},
        {"INVALID_OOB_CODE", "invalid-action-code", "The action code is invalid."},
        {"EXPIRED_OOB_CODE", "expired-action-code", "The action code has expired."},
    };
    for (const Known& k : known) {
        if (code == k.service) {
            return {k.client, detail.empty() ? k.message : detail};
        }
    }
    if (raw.empty()) {
        return {status >= 500 ? "internal-error" : "unknown", "The authentication service answered " + std::to_string(status) + "."};
    }
    return {"internal-error", raw};
}

CloudError serviceError(int status, const QByteArray& body)
{
    const auto answer = value::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    const std::string statusText = answer ? errorText(*answer, "status") : std::string();
    std::string message = answer ? errorText(*answer, "message") : std::string();
    if (message.empty()) {
        message = "The service answered " + std::to_string(status) + ".";
    }
    if (!statusText.empty() && statusText.find(' ') == std::string::npos && std::isupper(static_cast<unsigned char>(statusText[0]))) {
        return {codeFromStatus(statusText), message};
    }
    switch (status) {
    case 400:
        return {"invalid-argument", message};
    case 401:
        return {"unauthenticated", message};
    case 403:
        return {"permission-denied", message};
    case 404:
        return {"not-found", message};
    case 409:
        return {"already-exists", message};
    case 413:
    case 429:
        return {"resource-exhausted", message};
    default:
        return {status >= 500 ? "unavailable" : "unknown", message};
    }
}

} // namespace lumro::plugins::cloud

/*
 * Converts between the app's plain values and the typed JSON of the document database, and turns
 * error answers into the codes the app sees. On the way out typedFields() walks maps and lists
 * through typedMap() and typedValue(), which call each other, and collects the paths of server
 * timestamps separately. On the way in plainFields() and plainValue() do the reverse. Data of the
 * wrong shape throws WireError, while the error functions fall back to the HTTP status when a body
 * tells them nothing. No state is kept between calls.
 */
#include "plugins/cloud_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <QDateTime>

#include "common/message_codec.h"

namespace lumro::plugins::cloud {
namespace {

// The marker must be the map's only member; with a second one beside it the value is treated as an
// ordinary map.
bool isTimestamp(const Value& v)
{
    return v.is_object() && v.size() == 1 && v.contains("$timestamp") && v["$timestamp"].is_string();
}

// Only the value true marks a server time, so a map holding false under this key is sent as an
// ordinary map.
bool isServerTime(const Value& v)
{
    return v.is_object() && v.size() == 1 && v.contains("$serverTimestamp") && v["$serverTimestamp"] == true;
}

Value typedValue(const Value& v, const std::string& path, std::vector<std::string>* serverTime);

// Server timestamps are left out of the fields and reported by path instead. For {"a": {"b":
// marker}} the result holds "a" as an empty map, and serverTime receives "a.b".
Value typedMap(const Value& plain, const std::string& prefix, std::vector<std::string>* serverTime)
{
    Value fields = Value::object();
    for (const auto& [key, v] : plain.items()) {
        const std::string path = prefix.empty() ? fieldPathSegment(key) : prefix + "." + fieldPathSegment(key);
        if (isServerTime(v)) {
            // A null list of paths means that this map lies somewhere inside a list, where a field
            // path cannot point to an element.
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
    // Tested before is_number_integer(), which is also true for unsigned numbers; reading a large
    // one as signed would turn it negative. Integers travel as text, so 5 becomes "5" and large
    // values lose no digits.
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
            // Passing nullptr down makes a server timestamp at any depth below the list throw.
            values.push_back(typedValue(e, path, nullptr));
        }
        return Value::object({{"arrayValue", Value::object({{"values", values}})}});
    }
    if (isTimestamp(v)) {
        return Value::object({{"timestampValue", v["$timestamp"]}});
    }
    // Reached just for direct elements of a list, because typedMap() picks out the markers among a
    // map's members itself.
    if (isServerTime(v)) {
        throw WireError("a server timestamp cannot stand inside a list");
    }
    // What is left is a map. Both timestamp tests have to come before this, or the markers would
    // be stored as ordinary fields.
    return Value::object({{"mapValue", Value::object({{"fields", typedMap(v, path, serverTime)}})}});
}

// Tells whether a name can stand in a field path unquoted: ASCII letters, digits and underscores,
// not starting with a digit. The casts are needed because the character functions are undefined
// for negative char values.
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

// The error member may be an object or a bare text. A bare text is returned whatever the key, so
// serviceError() can get the same sentence as both status and message.
std::string errorText(const Value& answer, const char* key)
{
    const Value* error = value::find(answer, "error");
    if (!error) {
        return {};
    }
    if (error->is_string()) {
        return error->get<std::string>();
    }
    const Value* text = value::find(*error, key);
    return text ? value::asString(*text).value_or("") : std::string();
}

// Returns its argument so that a check can stand inside an expression. A failure reads like
// "integerValue must hold a whole number".
const Value& checked(const Value& v, bool ok, const std::string& kind, const char* what)
{
    if (!ok) {
        throw WireError(kind + " must hold " + what);
    }
    return v;
}

} // namespace

// A typed value is an object whose single key names the kind. Lists and maps recurse, so one
// malformed value deep inside fails the whole conversion.
Value plainValue(const Value& typed)
{
    if (!typed.is_object() || typed.size() != 1) {
        throw WireError("a typed value must be an object with one member");
    }
    const auto first = typed.begin();
    const std::string kind = first.key();
    const Value& v = first.value();
    if (kind == "integerValue") {
        if (v.is_number_integer()) {
            return v;
        }
        checked(v, v.is_string(), kind, "a whole number");
        std::int64_t n = 0;
        const auto& text = v.get_ref<const std::string&>();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be used up: "12x" stops at the x and throws, as does a number beyond
        // the 64-bit range.
        checked(v, ec == std::errc() && end == text.data() + text.size() && !text.empty(), kind, "a whole number");
        return n;
    }
    if (kind == "doubleValue") {
        checked(v, v.is_number() || v.is_string(), kind, "a number");
        // A number is read as double even when it was written as 3, so the app gets the same type
        // each time. Text is let through for values JSON numbers cannot express, such as NaN.
        return v.is_number() ? Value(v.get<double>()) : v;
    }
    if (kind == "timestampValue") {
        // Produces the same marker that isTimestamp() recognises, so a timestamp that was read can
        // be written back as one.
        return Value::object({{"$timestamp",
            appTimestampText(checked(v, v.is_string(), kind, "a text").get<std::string>())}});
    }
    if (kind == "bytesValue") {
        const QByteArray raw =
            QByteArray::fromBase64(QByteArray::fromStdString(checked(v, v.is_string(), kind, "a text").get<std::string>()));
        return codec::bytesValue(codec::ByteView(reinterpret_cast<const std::uint8_t*>(raw.constData()),
            static_cast<std::size_t>(raw.size())));
    }
    if (kind == "mapValue") {
        const Value* fields = value::find(checked(v, v.is_object(), kind, "an object"), "fields");
        // A missing "fields" member means an empty map, just as missing "values" below means an
        // empty list.
        return fields ? plainFields(*fields) : Value::object();
    }
    if (kind == "arrayValue") {
        const Value* values = value::find(checked(v, v.is_object(), kind, "an object"), "values");
        Value out = Value::array();
        if (values) {
            for (const Value& e : checked(*values, values->is_array(), kind, "a list of values")) {
                out.push_back(plainValue(e));
            }
        }
        return out;
    }
    if (kind == "geoPointValue") {
        checked(v, v.is_object(), kind, "an object");
        const Value* lat = value::find(v, "latitude");
        const Value* lng = value::find(v, "longitude");
        // A coordinate may be absent and then counts as 0; one that is present must be a number.
        checked(v, (!lat || lat->is_number()) && (!lng || lng->is_number()), kind, "numbers");
        return Value::object({{"latitude", lat ? lat->get<double>() : 0.0}, {"longitude", lng ? lng->get<double>() : 0.0}});
    }
    if (kind == "nullValue") {
        return nullptr;
    }
    if (kind == "booleanValue") {
        return checked(v, v.is_boolean(), kind, "true or false");
    }
    if (kind == "stringValue" || kind == "referenceValue") {
        return checked(v, v.is_string(), kind, "a text");
    }
    return v; // a kind this client does not know
}

Value plainFields(const Value& fields)
{
    if (!fields.is_object()) {
        throw WireError("fields must be an object");
    }
    Value out = Value::object();
    for (const auto& [k, v] : fields.items()) {
        out[k] = plainValue(v);
    }
    return out;
}

// Paths are appended to serverTimeFields, and what the list already holds is kept. The caller has
// to send them along separately, since the returned fields no longer mention them.
Value typedFields(const Value& plain, std::vector<std::string>& serverTimeFields)
{
    if (!plain.is_object()) {
        throw WireError("document data must be a map");
    }
    return typedMap(plain, {}, &serverTimeFields);
}

// Names that are not plain are put in backquotes, with a backslash before each backquote or
// backslash inside. That keeps the dot in a field named "a.b" from reading as a step into a nested
// map.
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

// Works on the text where it can, because QDateTime holds only milliseconds and would lose the
// finer digits.
std::string appTimestampText(const std::string& text)
{
    // "YYYY-MM-DDTHH:MM:SS[.fraction]Z": keep the digits, six of them.
    if (text.size() >= 20 && text.back() == 'Z' && text[10] == 'T' && (text.size() == 20 || text[19] == '.')) {
        std::string fraction = text.size() > 21 ? text.substr(20, text.size() - 21) : std::string();
        if (std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Cuts or pads, without rounding: "30.5Z" becomes "30.500000Z", "30.123456789Z"
            // becomes "30.123456Z", and "30Z" gets six zeros.
            fraction.resize(6, '0');
            return text.substr(0, 19) + "." + fraction + "Z";
        }
    }
    // Other ISO forms, such as those with an offset, are moved to UTC: 10:20:30+02:00 becomes
    // 08:20:30.000000Z. Text that is no date is returned unchanged instead of failing the
    // document.
    const QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
    if (!t.isValid()) {
        return text;
    }
    return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000Z")).toStdString();
}

// "NOT_FOUND" becomes "not-found".
std::string codeFromStatus(const std::string& status)
{
    std::string out;
    for (char c : status) {
        out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The service's message is a code, optionally followed by " : " and a detail. "WEAK_PASSWORD : Too
// short" gives "weak-password" with the message "Too short"; without a detail the table's own text
// is used.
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
        {"INVALID_LOGIN_CREDENTIALS", "invalid-credential",
            "The supplied auth credential is incorrect, malformed or has expired."},
        {"INVALID_PASSWORD", "wrong-password", "The password is invalid or the user does not have a password."},
        {"EMAIL_NOT_FOUND", "user-not-found",
            "There is no user record corresponding to this identifier. The user may have been deleted."},
        {"USER_NOT_FOUND", "user-not-found",
            "There is no user record corresponding to this identifier. The user may have been deleted."},
        {"WEAK_PASSWORD", "weak-password", "The password must be 6 characters long or more."},
        {"INVALID_EMAIL", "invalid-email", "The email address is badly formatted."},
        {"MISSING_EMAIL", "invalid-email", "An email address must be provided."},
        {"MISSING_PASSWORD", "missing-password", "A password must be provided."},
        {"USER_DISABLED", "user-disabled", "The user account has been disabled by an administrator."},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", "too-many-requests", "Too many unsuccessful attempts. Try again later."},
        {"TOKEN_EXPIRED", "user-token-expired", "The user's credential is no longer valid. The user must sign in again."},
        {"INVALID_ID_TOKEN", "invalid-user-token", "The user's credential is no longer valid. The user must sign in again."},
        {"INVALID_REFRESH_TOKEN", "user-token-expired",
            "The user's credential is no longer valid. The user must sign in again."},
        {"INVALID_OOB_CODE", "invalid-action-code", "The action code is invalid."},
        {"EXPIRED_OOB_CODE", "expired-action-code", "The action code has expired."},
    };
    for (const Known& k : known) {
        if (code == k.service) {
            return {k.client, detail.empty() ? k.message : detail};
        }
    }
    // With no readable message only the HTTP status is left to go by. A code missing from the
    // table is passed on in full below, as "internal-error".
    if (raw.empty()) {
        return {status >= 500 ? "internal-error" : "unknown",
            "The authentication service answered " + std::to_string(status) + "."};
    }
    return {"internal-error", raw};
}

// The status name in the body wins over the HTTP number because it is more exact: a 400 with
// FAILED_PRECONDITION gives "failed-precondition", where the number alone would give
// "invalid-argument".
CloudError serviceError(int status, const QByteArray& body)
{
    const auto answer = value::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    const std::string statusText = answer ? errorText(*answer, "status") : std::string();
    std::string message = answer ? errorText(*answer, "message") : std::string();
    if (message.empty()) {
        message = "The service answered " + std::to_string(status) + ".";
    }
    // Only a single word starting with a capital counts as a status name. A sentence such as "Not
    // found here" contains spaces, so the number decides instead.
    if (!statusText.empty() && statusText.find(' ') == std::string::npos
        && std::isupper(static_cast<unsigned char>(statusText[0]))) {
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

/*
 * Checks, normalises, orders, converts and edits typed field values, and turns timestamps into
 * text and back. normalizeValue and normalizeFields call each other down through nested maps and
 * throw InvalidArgument at the first bad part. compareValues and fromTyped do not repeat those
 * checks: they expect one-member objects already in normal form, such as integers held as decimal
 * text. toTyped and toTypedFields build typed values from plain JSON, while parseFieldPath yields
 * the segments that findField, setField and removeField follow through mapValue and fields.
 */
#include "backend/typed_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace lumro::backend {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other month. 1970-01-01 gets y = 1969.
    y -= m <= 2;
    // Rounds down instead of towards zero, which keeps yoe in 0..399 for negative years: y = -1
    // gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. March is month 0 and January month 10, and (153 * month
    // + 2) / 5 is the number of days before that month: 1 January gives 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01.
    // For 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: moves the count to start at 0000-03-01, then splits off the era, the
// year within it, the month and the day.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Day 0 has doe 135080, so (135080 - 92 + 3 -
    // 0) / 365 = 369; with era 4 that is 1969, and the last line moves January on to 1970.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Reads exactly count decimal digits at pos. A range past the end gives false, so callers need no
// length test first. Use out only after true.
bool digits(const std::string& s, std::size_t pos, std::size_t count, int& out)
{
    if (pos + count > s.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// m must be 1..12 because it indexes the table.
unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Bounds in UTC seconds, for use after the offset has been applied.
const std::int64_t minSeconds = daysFromCivil(1, 1, 1) * 86400;
const std::int64_t maxSeconds = daysFromCivil(9999, 12, 31) * 86400 + 86399;

// Integers and doubles share a rank so that they compare by value. compareValues uses these
// numbers as its case labels, so the two must change together.
int typeRank(const std::string& key)
{
    if (key == "nullValue")
        return 0;
    if (key == "booleanValue")
        return 1;
    if (key == "integerValue" || key == "doubleValue")
        return 2;
    if (key == "timestampValue")
        return 3;
    if (key == "stringValue")
        return 4;
    if (key == "bytesValue")
        return 5;
    if (key == "referenceValue")
        return 6;
    if (key == "geoPointValue")
        return 7;
    if (key == "arrayValue")
        return 8;
    if (key == "mapValue")
        return 9;
    return 10;
}

template <class T>
int cmp(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Doubles in their stored form: a number or one of "NaN", "Infinity", "-Infinity".
double doubleOf(const Value& v)
{
    // JSON numbers cannot express these three values, so they are kept as text. Any string but the
    // two infinities reads as NaN, and normalizeValue lets no fourth one through.
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "Infinity")
            return INFINITY;
        if (s == "-Infinity")
            return -INFINITY;
        return NAN;
    }
    return *value::asDouble(v);
}

int compareNumbers(const Value& a, const Value& b)
{
    const bool aInt = a.contains("integerValue");
    const bool bInt = b.contains("integerValue");
    if (aInt && bInt) {
        // Compared as integers because doubles cannot tell some neighbours above 2^53 apart, such
        // as 9007199254740992 and 9007199254740993.
        return cmp(std::stoll(a["integerValue"].get<std::string>()), std::stoll(b["integerValue"].get<std::string>()));
    }
    // A mixed pair is compared as doubles, so integer 3 equals double 3.0.
    const double x =
        aInt ? static_cast<double>(std::stoll(a["integerValue"].get<std::string>())) : doubleOf(a["doubleValue"]);
    const double y =
        bInt ? static_cast<double>(std::stoll(b["integerValue"].get<std::string>())) : doubleOf(b["doubleValue"]);
    // NaN sorts before every other number.
    if (std::isnan(x) || std::isnan(y)) {
        // false sorts before true: NaN against 5 is cmp(false, true) = -1, and two NaNs give 0.
        // Passing NaN to cmp directly would make it equal to every number.
        return cmp(!std::isnan(x), !std::isnan(y));
    }
    return cmp(x, y);
}

std::int64_t parseInteger(const Value& v)
{
    if (v.is_number_integer()) {
        if (auto w = value::asWhole(v)) {
            return *w;
        }
        throw InvalidArgument("integerValue out of range");
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::int64_t out = 0;
        // from_chars takes no leading space or plus sign, and the end test refuses leftovers as in
        // "12x". Leading zeros pass, so "007" becomes 7 and is stored as "7".
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
            return out;
        }
    }
    // JSON floats end here too, even whole ones such as 3.0.
    throw InvalidArgument("integerValue must be a 64-bit integer");
}

// Looks at length and characters only and decodes nothing. Both the standard and the URL-safe
// alphabet pass, but padding is required: "QQ==" passes, "QQ" does not. Empty text passes.
bool isBase64(const std::string& s)
{
    if (s.size() % 4 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
            || c == '-' || c == '_' || (c == '=' && i + 2 >= s.size());
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

// Reads the date and time at fixed positions, then moves pos over the optional fraction and the
// required zone, and must end exactly at the end of the text.
std::optional<Timestamp> parseTimestamp(const std::string& s)
{
    int year, month, day, hour, minute, second;
    // digits checks its own bounds, but direct indexing such as s[4] has to come after the length
    // test. 20 is the length of the shortest form, "2024-01-02T03:04:05Z".
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-'
        || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':'
        || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as an index. A leap second, written as :60,
    // is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23
        || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // A tenth digit is refused, not rounded away. Nine digits also fit in the 32 bits of
            // nanos.
            if (count == 9) {
                return std::nullopt;
            }
            nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) {
            return std::nullopt;
        }
        // Scales to nanoseconds: ".5" leaves nanos = 5 and count = 1, and eight more factors of
        // ten make 500000000.
        for (; count < 9; ++count) {
            nanos *= 10;
        }
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23
            || om > 59) {
            return std::nullopt;
        }
        // Seconds ahead of UTC, subtracted below: 03:04:05+02:00 has offset 7200 and becomes
        // 01:04:05 UTC.
        offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) {
        return std::nullopt;
    }
    const std::int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400
        + hour * 3600 + minute * 60 + second - offset;
    // The offset can carry a valid local date out of range: 0001-01-01T00:00:00+01:00 falls in the
    // year before 1.
    if (secs < minSeconds || secs > maxSeconds) {
        return std::nullopt;
    }
    return Timestamp{secs, nanos};
}

std::string formatTimestamp(Timestamp t)
{
    std::int64_t days = t.seconds / 86400;
    std::int64_t rest = t.seconds % 86400;
    // Division rounds towards zero, so times before 1970 need a borrow. -1 second gives days 0 and
    // rest -1, then days -1 and rest 86399: 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[48];
    // The year is padded to four digits because parseTimestamp reads exactly four.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
        static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    std::string out = buf;
    if (t.nanos != 0) {
        char frac[16];
        // Picks the shortest group that loses nothing: 500000000 gives ".500", 1500000 gives
        // ".001500".
        if (t.nanos % 1000000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03d", t.nanos / 1000000);
        } else if (t.nanos % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06d", t.nanos / 1000);
        } else {
            std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
        }
        out += frac;
    }
    return out + "Z";
}

Timestamp timestampFromMicros(std::int64_t micros)
{
    std::int64_t secs = micros / 1000000;
    std::int64_t rem = micros % 1000000;
    // Keeps nanos non-negative before the epoch: -1 microsecond becomes seconds -1 and nanos
    // 999999000.
    if (rem < 0) {
        rem += 1000000;
        --secs;
    }
    return Timestamp{secs, static_cast<std::int32_t>(rem * 1000)};
}

Value normalizeValue(const Value& typed)
{
    // This also makes it valid to read the first member below.
    if (!typed.is_object() || typed.size() != 1) {
        throw InvalidArgument("a value must be an object with exactly one typed member");
    }
    const std::string& key = typed.begin().key();
    const Value& v = typed.begin().value();
    Value out = Value::object();
    if (key == "nullValue") {
        // The text "NULL_VALUE" is accepted as well, but is stored as a JSON null.
        if (!v.is_null() && v != "NULL_VALUE") {
            throw InvalidArgument("nullValue must be null");
        }
        out[key] = nullptr;
    } else if (key == "booleanValue") {
        if (!v.is_boolean()) {
            throw InvalidArgument("booleanValue must be a boolean");
        }
        out[key] = v;
    } else if (key == "integerValue") {
        out[key] = std::to_string(parseInteger(v));
    } else if (key == "doubleValue") {
        if (v.is_number()) {
            out[key] = *value::asDouble(v);
        } else if (v.is_string() && (v == "NaN" || v == "Infinity" || v == "-Infinity")) {
            out[key] = v;
        } else {
            throw InvalidArgument("doubleValue must be a number");
        }
    } else if (key == "timestampValue") {
        const auto t = v.is_string() ? parseTimestamp(v.get<std::string>()) : std::nullopt;
        if (!t) {
            throw InvalidArgument("timestampValue must be an RFC 3339 time");
        }
        // Written anew from the parsed time, so equal instants get equal text:
        // "2024-01-02T03:04:05.5+02:00" is stored as "2024-01-02T01:04:05.500Z".
        out[key] = formatTimestamp(*t);
    } else if (key == "stringValue" || key == "referenceValue") {
        if (!v.is_string()) {
            throw InvalidArgument(key + " must be a string");
        }
        out[key] = v;
    } else if (key == "bytesValue") {
        if (!v.is_string() || !isBase64(v.get<std::string>())) {
            throw InvalidArgument("bytesValue must be base64 text");
        }
        out[key] = v;
    } else if (key == "geoPointValue") {
        const Value* lat = value::find(v, "latitude");
        const Value* lng = value::find(v, "longitude");
        // A missing coordinate counts as 0, while one that is not a number becomes NaN and fails
        // the range test.
        const double la = lat ? value::asDouble(*lat).value_or(NAN) : 0.0;
        const double lo = lng ? value::asDouble(*lng).value_or(NAN) : 0.0;
        // The ranges are tested in negated form because comparisons with NaN are false; la < -90
        // || la > 90 would let NaN through.
        if (!v.is_object() || !(la >= -90 && la <= 90) || !(lo >= -180 && lo <= 180)) {
            throw InvalidArgument("geoPointValue needs latitude and longitude in range");
        }
        out[key] = Value{{"latitude", la}, {"longitude", lo}};
    } else if (key == "arrayValue") {
        if (!v.is_object()) {
            throw InvalidArgument("arrayValue must be an object");
        }
        Value values = Value::array();
        if (const Value* list = value::find(v, "values")) {
            if (!list->is_array()) {
                throw InvalidArgument("arrayValue.values must be a list");
            }
            for (const auto& element : *list) {
                // Only direct nesting is refused. An array inside a map inside an array passes,
                // since the recursive call starts with the map.
                if (element.contains("arrayValue")) {
                    throw InvalidArgument("an array cannot directly hold another array");
                }
                values.push_back(normalizeValue(element));
            }
        }
        out[key] = Value::object();
        // An empty list is left out, so {} and {"values": []} share one normal form. Readers must
        // therefore accept a missing "values".
        if (!values.empty()) {
            out[key]["values"] = std::move(values);
        }
    } else if (key == "mapValue") {
        if (!v.is_object()) {
            throw InvalidArgument("mapValue must be an object");
        }
        out[key] = Value::object();
        if (const Value* fields = value::find(v, "fields")) {
            Value normal = normalizeFields(*fields);
            // Empty maps drop "fields" in the same way.
            if (!normal.empty()) {
                out[key]["fields"] = std::move(normal);
            }
        }
    } else {
        throw InvalidArgument("unknown value type \"" + key + "\"");
    }
    return out;
}

Value normalizeFields(const Value& fields)
{
    // Null counts as no fields.
    if (fields.is_null()) {
        return Value::object();
    }
    if (!fields.is_object()) {
        throw InvalidArgument("fields must be an object");
    }
    Value out = Value::object();
    for (const auto& [name, v] : fields.items()) {
        if (name.empty()) {
            throw InvalidArgument("a field name cannot be empty");
        }
        out[name] = normalizeValue(v);
    }
    return out;
}

// Returns -1, 0 or 1. Both values must be in normal form, because the parsed results and typed
// reads below are used without a check.
int compareValues(const Value& a, const Value& b)
{
    const std::string& ka = a.begin().key();
    const std::string& kb = b.begin().key();
    const int ra = typeRank(ka);
    const int rb = typeRank(kb);
    if (ra != rb) {
        return cmp(ra, rb);
    }
    const Value& va = a.begin().value();
    const Value& vb = b.begin().value();
    switch (ra) {
    case 0:
        return 0;
    case 1:
        return cmp(va.get<bool>(), vb.get<bool>());
    case 2:
        return compareNumbers(a, b);
    case 3:
        // Compared as times, since the text order differs: "05.5Z" would sort before "05Z" because
        // a full stop comes before Z.
        return cmp(*parseTimestamp(va.get<std::string>()), *parseTimestamp(vb.get<std::string>()));
    case 4:
    case 5:
    case 6:
        // Plain byte order, so "B" sorts before "a".
        return cmp(va.get_ref<const std::string&>(), vb.get_ref<const std::string&>());
    case 7: {
        const int c = cmp(va["latitude"].get<double>(), vb["latitude"].get<double>());
        return c != 0 ? c : cmp(va["longitude"].get<double>(), vb["longitude"].get<double>());
    }
    case 8: {
        static const Value empty = Value::array();
        const Value* la = value::find(va, "values");
        const Value* lb = value::find(vb, "values");
        const Value& x = la ? *la : empty;
        const Value& y = lb ? *lb : empty;
        // The first differing element decides, otherwise the shorter array comes first: [1, 2] <
        // [1, 2, 0] < [1, 3].
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (const int c = compareValues(x[i], y[i]); c != 0) {
                return c;
            }
        }
        return cmp(x.size(), y.size());
    }
    case 9: {
        static const Value empty = Value::object();
        const Value* fa = value::find(va, "fields");
        const Value* fb = value::find(vb, "fields");
        std::vector<std::string> ka2, kb2;
        for (const auto& [k, _] : (fa ? *fa : empty).items())
            ka2.push_back(k);
        for (const auto& [k, _] : (fb ? *fb : empty).items())
            kb2.push_back(k);
        // Both sides need the same key order for the pairwise walk, which compares key, then
        // value, then the number of fields. {a: 2} sorts after {a: 1, b: 0} because the values of
        // a differ first.
        std::sort(ka2.begin(), ka2.end());
        std::sort(kb2.begin(), kb2.end());
        for (std::size_t i = 0; i < ka2.size() && i < kb2.size(); ++i) {
            if (const int c = cmp(ka2[i], kb2[i]); c != 0) {
                return c;
            }
            // fa and fb are not null here: the loop body runs only when both maps have keys.
            if (const int c = compareValues((*fa)[ka2[i]], (*fb)[kb2[i]]); c != 0) {
                return c;
            }
        }
        return cmp(ka2.size(), kb2.size());
    }
    default:
        return 0;
    }
}

// Goes by the JSON type alone, so text always becomes a stringValue, even when it looks like a
// time. Use typedTimestamp where a timestampValue is wanted.
Value toTyped(const Value& plain)
{
    if (plain.is_null()) {
        return Value{{"nullValue", nullptr}};
    }
    if (plain.is_boolean()) {
        return Value{{"booleanValue", plain}};
    }
    if (plain.is_number_integer()) {
        const auto whole = value::asWhole(plain);
        if (!whole) {
            throw InvalidArgument("integer out of range");
        }
        return Value{{"integerValue", std::to_string(*whole)}};
    }
    if (plain.is_number_float()) {
        return Value{{"doubleValue", plain}};
    }
    if (plain.is_string()) {
        return Value{{"stringValue", plain}};
    }
    if (plain.is_array()) {
        Value values = Value::array();
        for (const auto& element : plain) {
            values.push_back(toTyped(element));
        }
        Value array = Value::object();
        // Empty arrays and maps take the same short form that normalizeValue gives them.
        if (!values.empty()) {
            array["values"] = std::move(values);
        }
        return Value{{"arrayValue", std::move(array)}};
    }
    Value map = Value::object();
    Value fields = toTypedFields(plain);
    if (!fields.empty()) {
        map["fields"] = std::move(fields);
    }
    return Value{{"mapValue", std::move(map)}};
}

Value toTypedFields(const Value& plainObject)
{
    Value fields = Value::object();
    if (plainObject.is_object()) {
        for (const auto& [k, v] : plainObject.items()) {
            fields[k] = toTyped(v);
        }
    }
    return fields;
}

// Drops the type name, so the way back through toTyped is not exact: timestamps, bytes and
// references return as stringValue and geo points as mapValue.
Value fromTyped(const Value& typed)
{
    const std::string& key = typed.begin().key();
    const Value& v = typed.begin().value();
    if (key == "integerValue") {
        return std::stoll(v.get<std::string>());
    }
    if (key == "nullValue") {
        return nullptr;
    }
    if (key == "arrayValue") {
        Value out = Value::array();
        if (const Value* values = value::find(v, "values")) {
            for (const auto& element : *values) {
                out.push_back(fromTyped(element));
            }
        }
        return out;
    }
    if (key == "mapValue") {
        const Value* fields = value::find(v, "fields");
        return fields ? fromTypedFields(*fields) : Value::object();
    }
    // The remaining types are handed over as stored, including doubles held as the text "NaN" or
    // "Infinity".
    return v;
}

Value fromTypedFields(const Value& fields)
{
    Value out = Value::object();
    for (const auto& [k, v] : fields.items()) {
        out[k] = fromTyped(v);
    }
    return out;
}

Value typedTimestamp(Timestamp t)
{
    return Value{{"timestampValue", formatTimestamp(t)}};
}

// Collects characters into current and closes a segment at each dot outside backquotes. In a.`c.d`
// the first dot pushes "a", the second is kept as text, and the end pushes "c.d". A result has at
// least one segment.
std::vector<std::string> parseFieldPath(const std::string& path)
{
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    bool segmentStarted = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (quoted) {
            // Inside quotes a backslash takes the next character literally, which is how a
            // backquote gets into a name.
            if (c == '\\' && i + 1 < path.size()) {
                current += path[++i];
            } else if (c == '`') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == '`' && !segmentStarted) {
            // A backquote opens quoting only at the start of a segment; later in an unquoted one
            // it is ordinary text.
            quoted = true;
            segmentStarted = true;
        } else if (c == '.') {
            // Refuses empty segments, as in ".a" or "a..b".
            if (current.empty()) {
                throw InvalidArgument("malformed field path \"" + path + "\"");
            }
            out.push_back(std::move(current));
            current.clear();
            segmentStarted = false;
        } else {
            current += c;
            segmentStarted = true;
        }
    }
    // Catches an unclosed quote, a trailing dot and an empty path.
    if (quoted || current.empty()) {
        throw InvalidArgument("malformed field path \"" + path + "\"");
    }
    out.push_back(std::move(current));
    return out;
}

// Returns the typed value at the path, or null when a segment is missing, a value on the way is
// not a map, or the path is empty.
const Value* findField(const Value& fields, const std::vector<std::string>& path)
{
    const Value* level = &fields;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Value* v = value::find(*level, path[i]);
        if (!v) {
            return nullptr;
        }
        if (i + 1 == path.size()) {
            return v;
        }
        const Value* map = value::find(*v, "mapValue");
        const Value* inner = map ? value::find(*map, "fields") : nullptr;
        if (!inner) {
            return nullptr;
        }
        level = inner;
    }
    return nullptr;
}

// path must not be empty. Missing maps on the way are created: {} with path {"a", "b"} becomes
// {"a": {"mapValue": {"fields": {"b": typed}}}}.
void setField(Value& fields, const std::vector<std::string>& path, Value typed)
{
    Value* level = &fields;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Value& slot = (*level)[path[i]];
        // A value on the way that is not a map is replaced by an empty one, so setting a.b
        // discards an integer held in a. An existing map keeps its other fields.
        if (!slot.is_object() || !slot.contains("mapValue")) {
            slot = Value{{"mapValue", Value::object()}};
        }
        Value& map = slot["mapValue"];
        if (!map.contains("fields")) {
            map["fields"] = Value::object();
        }
        level = &map["fields"];
    }
    (*level)[path.back()] = std::move(typed);
}

// path must not be empty. Does nothing when the path leads nowhere, and leaves a parent map in
// place even when its last field goes.
void removeField(Value& fields, const std::vector<std::string>& path)
{
    Value* level = &fields;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        // Tested before indexing, because [] on a missing key would insert it.
        if (!level->contains(path[i])) {
            return;
        }
        Value& slot = (*level)[path[i]];
        if (!slot.contains("mapValue") || !slot["mapValue"].contains("fields")) {
            return;
        }
        level = &slot["mapValue"]["fields"];
    }
    level->erase(path.back());
}

} // namespace lumro::backend

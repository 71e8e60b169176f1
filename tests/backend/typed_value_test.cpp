/*
 * Checks values that carry their type as a tag, such as {"integerValue": "42"}, and their
 * conversion to and from plain JSON. Input is first normalized, which refuses malformed values and
 * gives each one a single written form; comparing and converting back then work on that form.
 * Field paths are parsed into lists of names, which the set, find and remove functions use to walk
 * nested maps.
 */
#include <gtest/gtest.h>

#include "backend/typed_value.h"

using namespace lumro;
using namespace lumro::backend;

TEST(TypedValue, TimestampsParseToUtcAndFormatBack)
{
    struct Case {
        const char* text;
        const char* normal; // nullptr: refused
    };
    // Fractions are written in groups of three digits, so .5 becomes .500, and a tenth digit is
    // refused rather than rounded. The +01:00 row moves back an hour into the previous day. The
    // 1969 row lies half a second before the epoch, where rounding toward zero would give the
    // wrong second.
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
        {"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.120Z"},
        {"2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123456Z"},
        {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
        {"2024-01-02T00:30:00+01:00", "2024-01-01T23:30:00Z"},
        {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
        {"2023-02-29T12:00:00Z", nullptr},
        {"2024-01-02 03:04:05Z", nullptr},
        {"2024-01-02T03:04:05", nullptr},
        {"2024-01-02T03:04:05.1234567891Z", nullptr},
        {"2024-01-02T03:04:05.Z", nullptr},
        {"0000-01-01T00:00:00Z", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = parseTimestamp(c.text);
        if (c.normal) {
            // Stops the test here on failure, since the next line dereferences the optional.
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(formatTimestamp(*t), c.normal);
        } else {
            EXPECT_FALSE(t) << c.text;
        }
    }
}

TEST(TypedValue, NormalizingKeepsKindsAndRefusesMalformedValues)
{
    // An integer may arrive as text or as a number but is always kept as text, and an arrayValue
    // without "values" stands for an empty list.
    const Value doc = Value::parse(R"({
        "i": {"integerValue": "42"}, "n": {"integerValue": -7}, "d": {"doubleValue": 3.0},
        "b": {"booleanValue": false}, "z": {"nullValue": null}, "s": {"stringValue": "x"},
        "t": {"timestampValue": "2024-01-02T03:04:05.5+00:00"},
        "l": {"arrayValue": {"values": [{"integerValue": "1"}, {"doubleValue": 1.5}]}},
        "m": {"mapValue": {"fields": {"k": {"booleanValue": true}}}}, "e": {"arrayValue": {}}})");
    const Value normal = normalizeFields(doc);
    EXPECT_EQ(normal["i"], Value::parse(R"({"integerValue": "42"})"));
    EXPECT_EQ(normal["n"], Value::parse(R"({"integerValue": "-7"})"));
    // The kind is checked on its own, since comparing by value may not tell 3 from 3.0.
    EXPECT_TRUE(normal["d"]["doubleValue"].is_number_float());
    EXPECT_EQ(normal["t"]["timestampValue"], "2024-01-02T03:04:05.500Z");
    EXPECT_EQ(fromTypedFields(normal), Value::parse(R"({"i": 42, "n": -7, "d": 3.0, "b": false, "z": null, "s": "x",
        "t": "2024-01-02T03:04:05.500Z", "l": [1, 1.5], "m": {"k": true}, "e": []})"));

    // The 20-digit integer is beyond the 64-bit range, whose largest value has 19 digits. A value
    // must also carry exactly one type tag, and an array may not directly hold another array.
    for (const char* bad : {R"({"integerValue": "4.5"})", R"({"integerValue": "99999999999999999999"})",
             R"({"booleanValue": 1})", R"({"timestampValue": "yesterday"})", R"({"stringValue": 3})",
             R"({"unknownValue": 1})", R"({"stringValue": "a", "integerValue": "1"})",
             R"({"arrayValue": {"values": [{"arrayValue": {}}]}})", R"({"bytesValue": "***"})"}) {
        EXPECT_THROW((void)normalizeValue(Value::parse(bad)), InvalidArgument) << bad;
    }
}

TEST(TypedValue, PlainValuesRoundTripThroughTypedForm)
{
    // Includes 3 next to 3.0 and an empty map inside a list, which a careless conversion would
    // merge or drop.
    const Value plain = Value::parse(R"({"whole": 3, "fraction": 3.0, "flag": true, "none": null,
        "list": [1, "two", {"x": 2.5}, {}], "map": {"nested": {"deep": -1}}})");
    const Value typed = toTypedFields(plain);
    EXPECT_EQ(typed["whole"], Value::parse(R"({"integerValue": "3"})"));
    EXPECT_EQ(typed["fraction"], Value::parse(R"({"doubleValue": 3.0})"));
    const Value back = fromTypedFields(normalizeFields(typed));
    EXPECT_EQ(back, plain);
    EXPECT_TRUE(back["whole"].is_number_integer());
    EXPECT_TRUE(back["fraction"].is_number_float());
}

// The types rank as null, boolean, number, timestamp, string, array, map. Integers and doubles
// share one rank and mix by value, with NaN before the numbers; strings go by character code, so
// "B" (66) comes before "a" (97).
TEST(TypedValue, ValuesOrderByTypeThenContent)
{
    // Each entry sorts strictly before the next.
    const char* ordered[] = {
        R"({"nullValue": null})",
        R"({"booleanValue": false})",
        R"({"booleanValue": true})",
        R"({"doubleValue": "NaN"})",
        R"({"integerValue": "-5"})",
        R"({"doubleValue": 1.5})",
        R"({"integerValue": "2"})",
        R"({"timestampValue": "1999-12-31T23:59:59.999Z"})",
        R"({"timestampValue": "2000-01-01T00:00:00Z"})",
        R"({"stringValue": "B"})",
        R"({"stringValue": "a"})",
        R"({"arrayValue": {}})",
        R"({"arrayValue": {"values": [{"integerValue": "1"}]}})",
        R"({"mapValue": {}})",
    };
    // Compares the 13 neighbouring pairs of the 14 entries; stopping one early keeps i + 1 inside
    // the array.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        const Value a = normalizeValue(Value::parse(ordered[i]));
        const Value b = normalizeValue(Value::parse(ordered[i + 1]));
        EXPECT_LT(compareValues(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
        // The reverse order must give the opposite sign, or sorting with this comparison would be
        // undefined.
        EXPECT_GT(compareValues(b, a), 0);
    }
    // Equal numbers of different kinds compare as 0, so neither sorts before the other.
    EXPECT_EQ(compareValues(normalizeValue(Value::parse(R"({"integerValue": "2"})")),
                  normalizeValue(Value::parse(R"({"doubleValue": 2.0})"))),
        0);
}

TEST(TypedValue, FieldPathsAddressNestedMaps)
{
    EXPECT_EQ(parseFieldPath("a.b"), (std::vector<std::string>{"a", "b"}));
    // Backticks quote a name, so the dot inside them belongs to it and does not split the path.
    EXPECT_EQ(parseFieldPath("`x.y`.z"), (std::vector<std::string>{"x.y", "z"}));
    for (const char* bad : {"", "a..b", ".a", "a.", "`open"}) {
        EXPECT_THROW((void)parseFieldPath(bad), InvalidArgument) << bad;
    }
    Value fields = Value::object();
    // The first call creates the missing "state" map, and the second adds to it without replacing
    // mood's entry.
    setField(fields, {"state", "mood"}, toTyped(2));
    setField(fields, {"state", "location"}, toTyped(16));
    EXPECT_EQ(fromTypedFields(fields), Value::parse(R"({"state": {"mood": 2, "location": 16}})"));
    // Removing one field leaves its sibling and the enclosing map in place; a field that is not
    // there is reported as a null pointer.
    removeField(fields, {"state", "mood"});
    EXPECT_EQ(findField(fields, {"state", "mood"}), nullptr);
    ASSERT_NE(findField(fields, {"state", "location"}), nullptr);
}

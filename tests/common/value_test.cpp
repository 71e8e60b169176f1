/*
 * Pins down how JSON-like values behave: number kinds, key order, lookups, and the limits applied
 * to text before it is parsed. The number and parsing tests work on small literals, while the
 * large-object test drives one value through inserts, erasures and a copy to show that lookup and
 * order stay in step. The depth and size tests are tables whose rows sit in pairs on either side
 * of a limit.
 */
#include <gtest/gtest.h>

#include "common/value.h"

using namespace lumro;

namespace {

std::string repeatedText(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

} // namespace

TEST(Value, TellsWholeNumbersFromFractionsAndKeepsKeyOrder)
{
    const auto v = value::parse(R"({"z": 3, "a": 3.0, "m": 2.5, "big": 18446744073709551615, "s": "x"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"z":3,"a":3.0,"m":2.5,"big":18446744073709551615,"s":"x"})");
    EXPECT_TRUE(value::isWhole((*v)["z"]));
    EXPECT_FALSE(value::isWhole((*v)["a"]));
    EXPECT_EQ(value::asWhole((*v)["z"]), 3);
    EXPECT_EQ(value::asWhole((*v)["a"]), std::nullopt);
    EXPECT_EQ(value::asWhole((*v)["big"]), std::nullopt); // does not fit a signed 64-bit
    EXPECT_EQ(value::asDouble((*v)["m"]), 2.5);
    EXPECT_EQ(value::asDouble((*v)["z"]), 3.0);
    EXPECT_EQ(value::asDouble((*v)["s"]), std::nullopt);
    EXPECT_EQ(value::asTruncated((*v)["m"]), 2);
    // Truncation goes towards zero, so -2.9 gives -2 where rounding down would give -3.
    EXPECT_EQ(value::asTruncated(Value(-2.9)), -2);
    EXPECT_EQ(value::asTruncated(Value(1e300)), std::nullopt);
}

TEST(Value, ParseFailsCleanlyAndFindNeverInserts)
{
    EXPECT_FALSE(value::parse("{\"a\": "));
    EXPECT_FALSE(value::parse(""));
    const Value obj = Value::object();
    EXPECT_EQ(value::find(obj, "a"), nullptr);
    EXPECT_EQ(value::find(Value::array(), "a"), nullptr);
    EXPECT_TRUE(obj.empty());
}

TEST(Value, NestingDepthIsCountedOutsideStrings)
{
    struct Case {
        std::string text;
        std::size_t limit;
        bool deeper;
    };
    // A depth equal to the limit still passes: the object, object, array, object nesting is 4
    // deep, so it fits 4 and exceeds 3. Brackets inside strings do not count, even after an
    // escaped quote.
    const Case cases[] = {
        {"[[1]]", 2, false},
        {"[[1]]", 1, true},
        {R"({"a": {"b": [1, {"c": 2}]}})", 4, false},
        {R"({"a": {"b": [1, {"c": 2}]}})", 3, true},
        {R"(["[[[[", "{{{{"])", 1, false},
        {R"(["\"[[[["])", 1, false},
        {R"([[], [], [[]]])", 3, false},
        {std::string(100000, '[') + std::string(100000, ']'), 64, true},
        {"", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value::nestedDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 40) << " / " << c.limit;
        // A limited parse must fail for text that is too deep and also for text that is invalid
        // anyway, such as the empty row.
        EXPECT_EQ(value::parse(c.text, c.limit).has_value(), !c.deeper && value::parse(c.text).has_value())
            << c.text.substr(0, 40);
    }
}

TEST(Value, LargeObjectsKeepTheirOrderThroughLookupsEditsAndCopies)
{
    // Past the size where the index takes over, and back below it.
    Value v = Value::object();
    for (int i = 0; i < 100; ++i) {
        // Keys go in backwards, so k99 comes first and key kN holds 99 - N; sorted storage would
        // put k0 in front.
        v["k" + std::to_string(99 - i)] = i;
    }
    EXPECT_EQ(v.begin().key(), "k99");
    EXPECT_EQ(v["k0"], 99);
    const auto parsed = value::parse(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"b":3,"a":2})") << "a repeated key keeps its place and takes the last value";
    Value copy = v;
    // Steps of three from 0 to 99 remove 34 keys. k98 is not among them, so the erasure by
    // iterator below removes one more and leaves 65.
    for (int i = 0; i < 100; i += 3) {
        EXPECT_EQ(copy.erase("k" + std::to_string(i)), 1u);
    }
    copy.erase(copy.find("k98"));
    EXPECT_EQ(copy.size(), 100u - 34u - 1u);
    for (int i = 0; i < 100; ++i) {
        const bool kept = i % 3 != 0 && i != 98;
        EXPECT_EQ(copy.contains("k" + std::to_string(i)), kept) << i;
        if (kept) {
            EXPECT_EQ(copy.at("k" + std::to_string(i)), 99 - i) << i;
        }
        EXPECT_EQ(v["k" + std::to_string(i)], 99 - i) << "the original is its own";
    }
    copy["new"] = true;
    EXPECT_EQ(std::prev(copy.end()).key(), "new");
    // Erasing from the front leaves the tail of the insertion order: k2, k1 and the appended key,
    // k0 having gone with the multiples of three.
    while (copy.size() > 3) {
        copy.erase(copy.begin());
    }
    EXPECT_EQ(copy.dump(), R"({"k2":97,"k1":98,"new":true})");
    copy.clear();
    EXPECT_FALSE(copy.contains("k1"));
}

TEST(Value, OutsideTextIsMeasuredBeforeItIsParsed)
{
    struct Case {
        std::string text;
        value::TextLimits limits;
        value::TextExcess excess;
    };
    // Limits are depth, then values. Containers count as values and keys do not: the first text
    // has two objects, one array and three numbers, making 6.
    const Case cases[] = {
        {R"({"a": [1, 2, {"b": 3}]})", {3, 6}, value::TextExcess::none},
        {R"({"a": [1, 2, {"b": 3}]})", {3, 5}, value::TextExcess::values},
        {R"({"a": [1, 2, {"b": 3}]})", {2, 6}, value::TextExcess::depth},
        {R"({"a,b": "[{,,,}]", "c": []})", {2, 3}, value::TextExcess::none},
        {"[ ]", {1, 1}, value::TextExcess::none},
        {"[0" + repeatedText(",0", 99) + "]", {1, 101}, value::TextExcess::none},
        {"[0" + repeatedText(",0", 100) + "]", {1, 101}, value::TextExcess::values},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value::exceeds(c.text, c.limits), c.excess) << c.text.substr(0, 40);
    }
}

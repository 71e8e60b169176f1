#include <gtest/gtest.h>

#include "common/value.h"

using namespace lumro;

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
        EXPECT_EQ(value::parse(c.text, c.limit).has_value(), !c.deeper && value::parse(c.text).has_value())
            << c.text.substr(0, 40);
    }
}

#include "crv_json/readers.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <gtest/gtest.h>

#include "crv_testing/nested_json.h"

namespace {

json::Object Doc(const char* text) {
    json::Object o;
    EXPECT_TRUE(json::ParseObject(text, o)) << text;
    return o;
}

TEST(JsonReaders, IntTruncatesTowardZeroAndMapsOutOfRangeToMinimum) {
    struct Case {
        const char* json;
        bool ok;
        int value;
    } cases[] = {
        {R"({"size": 11.5})", true, 11},
        {R"({"size": -11.5})", true, -11},
        {R"({"size": 2147483647})", true, 2147483647},
        {R"({"size": -2147483648})", true, INT_MIN},
        {R"({"size": 2147483648})", true, INT_MIN},
        {R"({"size": 1e300})", true, INT_MIN},
        {R"({"size": -1e300})", true, INT_MIN},
        {R"({"size": 1, "size": 2})", true, 1},
        {R"({"size": "3"})", false, 77},
        {R"({"size": null})", false, 77},
        {R"({"Size": 3})", false, 77},
        {R"({})", false, 77},
    };
    for (const auto& c : cases) {
        int v = 77;
        EXPECT_EQ(Bootstrapper::ReadJsonInt(Doc(c.json), "size", v), c.ok) << c.json;
        EXPECT_EQ(v, c.value) << c.json;
    }
}

TEST(JsonReaders, ScalarKindsMustMatch) {
    json::Object o = Doc(R"({"text": "hi", "nul": null, "flag": true, "str_flag": "true",
                             "num": 0.1, "obj": {}, "arr": []})");
    std::string s = "default";
    EXPECT_FALSE(Bootstrapper::ReadJsonString(o, "nul", s));
    EXPECT_FALSE(Bootstrapper::ReadJsonString(o, "num", s));
    EXPECT_EQ(s, "default");
    EXPECT_TRUE(Bootstrapper::ReadJsonString(o, "text", s));
    EXPECT_EQ(s, "hi");

    bool b = false;
    EXPECT_FALSE(Bootstrapper::ReadJsonBool(o, "str_flag", b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(Bootstrapper::ReadJsonBool(o, "flag", b));
    EXPECT_TRUE(b);

    float f = 0;
    double d = 0;
    EXPECT_TRUE(Bootstrapper::ReadJsonFloat(o, "num", f));
    EXPECT_EQ(f, 0.1f);
    EXPECT_TRUE(Bootstrapper::ReadJsonDouble(o, "num", d));
    EXPECT_EQ(d, 0.1);
    EXPECT_FALSE(Bootstrapper::ReadJsonDouble(o, "obj", d));
    EXPECT_FALSE(Bootstrapper::ReadJsonFloat(o, "arr", f));
}

TEST(JsonReaders, ArraysKeepOnlyElementsOfTheWantedKind) {
    json::Object o = Doc(R"({"empty": [], "strings": ["a"], "five": 5, "mixed": [1, "x", 2, true],
                             "flags": [true, 0, false]})");
    std::vector<float> v{9};
    EXPECT_TRUE(Bootstrapper::ReadJsonFloatArray(o, "empty", v));
    EXPECT_TRUE(v.empty());
    v = {9};
    EXPECT_FALSE(Bootstrapper::ReadJsonFloatArray(o, "strings", v));
    EXPECT_TRUE(v.empty());
    v = {9};
    EXPECT_FALSE(Bootstrapper::ReadJsonFloatArray(o, "five", v));
    EXPECT_EQ(v, std::vector<float>{9});
    EXPECT_FALSE(Bootstrapper::ReadJsonFloatArray(o, "missing", v));
    EXPECT_EQ(v, std::vector<float>{9});
    EXPECT_TRUE(Bootstrapper::ReadJsonFloatArray(o, "mixed", v));
    EXPECT_EQ(v, (std::vector<float>{1, 2}));

    std::vector<bool> flags;
    EXPECT_TRUE(Bootstrapper::ReadJsonBoolArray(o, "flags", flags));
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
}

TEST(JsonReaders, NestedObjectThrowsBadCastOnlyWhenPresentAndMistyped) {
    json::Object o = Doc(R"({"label": {"text": "x"}, "bad": [1]})");
    json::Object out;
    EXPECT_FALSE(Bootstrapper::ReadJsonObject(o, "missing", out));
    EXPECT_TRUE(out.Empty());
    EXPECT_TRUE(Bootstrapper::ReadJsonObject(o, "label", out));
    std::string text;
    EXPECT_TRUE(Bootstrapper::ReadJsonString(out, "text", text));
    EXPECT_EQ(text, "x");
    try {
        Bootstrapper::ReadJsonObject(o, "bad", out);
        FAIL() << "no exception";
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Bad cast");
    }
}

TEST(JsonDocument, ElementsOutliveTheParsedRootAndKeepMemberOrder) {
    json::Object inner;
    {
        json::Object o = Doc(R"({"b": 1, "a": {"z": "last", "y": 2}, "b": 3})");
        ASSERT_EQ(o.Size(), 3u);
        EXPECT_EQ(o.NameAt(0), "b");
        EXPECT_EQ(o.NameAt(2), "b");
        EXPECT_EQ(o.ValueAt(2).AsNumber(), 3);
        inner = o.Find("a")->AsObject();
    }
    ASSERT_EQ(inner.Size(), 2u);
    EXPECT_EQ(inner.NameAt(0), "z");
    EXPECT_EQ(inner.Find("z")->AsString(), "last");
    EXPECT_THROW(inner.Find("y")->AsString(), json::Exception);
}

TEST(JsonDocument, RejectsInvalidText) {
    for (const char* text : {"", "{", "{\"a\":1} x", "[1,]", "{'a':1}", "NaN", "{\"a\":1e}"}) {
        json::UnknownElement e;
        EXPECT_FALSE(json::Parse(text, e)) << text;
        EXPECT_TRUE(e.IsNull());
    }
    json::Object o;
    EXPECT_FALSE(json::ParseObject("[1]", o));
    json::UnknownElement e;
    EXPECT_TRUE(json::Parse(" [1, 2] \n", e));
    EXPECT_EQ(e.AsArray().Size(), 2u);
}

// Nested arrays and objects: 128 levels read, one more is refused with the
// reason, and no depth (a million levels is a few megabytes) reaches the stack.
TEST(JsonDocument, NestingDeeperThan128IsRefused) {
    struct Case {
        std::size_t depth;
        bool ok;
    };
    for (bool objects : {false, true}) {
        for (const Case& c : {Case{1, true}, Case{127, true}, Case{128, true}, Case{129, false}, Case{1000, false},
                              Case{60000, false}, Case{1000000, false}}) {
            const std::string text = crv_testing::NestedJson(c.depth, objects);
            json::UnknownElement e;
            std::string why;
            EXPECT_EQ(json::Parse(text, e, &why), c.ok) << c.depth << (objects ? " objects" : " arrays");
            if (c.ok) continue;
            EXPECT_TRUE(e.IsNull());
            EXPECT_NE(why.find("nested deeper than 128 levels"), std::string::npos) << why;
            // The parse stops just past the 129th opening bracket, whatever follows: 128 openers
            // of 1 byte ("[") or 5 bytes ({"a":) stand before it.
            EXPECT_NE(why.find(" at offset " + std::to_string((objects ? 128 * 5 : 128) + 1)), std::string::npos) << why;
        }
    }
    // Only unclosed openers: the shape of a hostile file that is nothing but "[".
    json::Object o;
    std::string why;
    EXPECT_FALSE(json::ParseObject(std::string(200000, '['), o, &why));
    EXPECT_NE(why.find("nested deeper"), std::string::npos) << why;
    // Depth counts nesting, not the number of containers side by side.
    std::string wide = "[";
    for (int i = 0; i < 5000; ++i) wide += std::string(i ? "," : "") + crv_testing::NestedJson(100, i % 2 == 0);
    wide += "]";
    json::UnknownElement e;
    ASSERT_TRUE(json::Parse(wide, e));
    EXPECT_EQ(e.AsArray().Size(), 5000u);
    // Other faults keep their own reason.
    EXPECT_FALSE(json::ParseObject("{\"a\":", o, &why));
    EXPECT_EQ(why.find("nested"), std::string::npos) << why;
    EXPECT_FALSE(json::ParseObject("[1]", o, &why));
    EXPECT_EQ(why, "not an object");
}

// Numbers whose conversion is easy to get wrong. Each expected value is an
// IEEE 754 double written as its exact binary value (hexadecimal literal) or
// a short decimal every compiler rounds correctly.
TEST(JsonDocument, NumbersAreReadCorrectlyRounded) {
    const std::string zeros300(300, '0');
    const std::string zeros400(400, '0');
    struct Case {
        std::string text;
        double value;
    } cases[] = {
        {"0.1", 0.1},
        // The exact binary value of 0.1, written out in full.
        {"0.1000000000000000055511151231257827021181583404541015625", 0x1.999999999999ap-4},
        {"0.000000000000000000000000", 0.0},
        {"0." + zeros300 + "1", 1e-301},
        {"1." + zeros400, 1.0},
        {"0." + zeros400, 0.0},
        {"-0." + zeros400 + "5", -0.0},  // 5e-401 is below the smallest double
        {"12.5" + zeros300 + "e-1", 1.25},
        // 2^53 + 1 lies halfway between two doubles: ties go to the even 2^53;
        // a digit far behind the point breaks the tie upwards to 2^53 + 2.
        {"9007199254740993.0", 0x1p53},
        {"9007199254740993.00000000000000000001", 0x1p53 + 2},
        // Either side of the midpoint (1 - 2^-53) * 2^-1022 between the
        // largest subnormal and the smallest normal double.
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        {"2.2250738585072012e-308", 0x1p-1022},
        {"4.9406564584124654e-324", 0x1p-1074},
        {"2.4703282292062328e-324", 0x1p-1074},  // just above half of 2^-1074
        {"2.4703282292062327e-324", 0.0},        // just below it
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1e-99999999999999999999", 0.0},
        // Below the midpoint between the largest double and 2^1024.
        {"1.7976931348623158e308", 0x1.fffffffffffffp1023},
        {"1e308", 1e308},
        {"0.0001e310", 1e306},
        {"-0", -0.0},
        {"-0.0", -0.0},
        {"0", 0.0},
        {"-9223372036854775808", -0x1p63},
        {"18446744073709551616", 0x1p64},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    for (const auto& c : cases) {
        json::UnknownElement e;
        ASSERT_TRUE(json::Parse(c.text, e)) << c.text;
        ASSERT_TRUE(e.IsNumber()) << c.text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e.AsNumber()), std::bit_cast<std::uint64_t>(c.value))
            << c.text << " read as " << e.AsNumber();
        // The same number inside an object, as the typed readers see it.
        double d = 7;
        EXPECT_TRUE(Bootstrapper::ReadJsonDouble(Doc(("{\"n\": " + c.text + "}").c_str()), "n", d));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
}

TEST(JsonDocument, IntegersKeepAllTheirDigits) {
    json::UnknownElement e;
    ASSERT_TRUE(json::Parse("[18446744073709551615, -9223372036854775807, 9007199254740993]", e));
    json::Array a = e.AsArray();
    EXPECT_EQ(a[0].Raw().GetUint64(), UINT64_MAX);
    EXPECT_EQ(a[1].Raw().GetInt64(), -INT64_MAX);
    EXPECT_EQ(a[2].Raw().GetUint64(), 9007199254740993u);
}

TEST(JsonDocument, NumbersBeyondDoubleRangeFailTheParse) {
    // 2^1024 rounds to infinity from the midpoint 1.797693134862315807...e308 up.
    for (const char* text : {"1e400", "-1e400", "10e308", "1.7976931348623159e308", "[1, 2e308]",
                             "{\"n\": 1e99999999999999999999}"}) {
        json::UnknownElement e;
        EXPECT_FALSE(json::Parse(text, e)) << text;
        EXPECT_TRUE(e.IsNull()) << text;
    }
}

}  // namespace

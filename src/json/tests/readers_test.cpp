#include "crv_json/readers.h"

#include <climits>
#include <gtest/gtest.h>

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

}  // namespace

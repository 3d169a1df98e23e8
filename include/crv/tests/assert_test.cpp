/*
 * Checks what a replaced assertion hook receives, that a failing site keeps one ignore flag
 * between calls, and how the default hook acts. The recording handler writes its arguments to the
 * global seen, which the test clears first and reads afterwards. The default hook's fatal path
 * runs in death tests, as it ends the process.
 */
#include <crv/assert.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Seen {
    int calls = 0;
    std::string kind, expression, message, file;
    int line = 0;
    bool* ignore = nullptr;
    bool ignore_was_set = false;
} seen;

bool recording_handler(const char* kind, const char* expression, const char* message, const char* file,
                       int line, bool* ignore) {
    ++seen.calls;
    seen.kind = kind ? kind : "";
    seen.expression = expression ? expression : "";
    seen.message = message ? message : "";
    seen.file = file ? file : "";
    seen.line = line;
    if (seen.calls > 1) {
        EXPECT_EQ(ignore, seen.ignore) << "each site has one flag";
    }
    seen.ignore = ignore;
    // Taken before the line below sets the flag: the first call records false, the second and
    // third true.
    seen.ignore_was_set = ignore && *ignore;
    if (ignore) *ignore = true;  // as a user ticking "do not show again"
    return false;
}

TEST(AssertHook, ReplacedHookSeesTheSiteAndItsIgnoreFlagStopsRepeats) {
    seen = {};
    crv::assert_handler_fn previous = crv::set_assert_handler(&recording_handler);
    EXPECT_EQ(previous, &crv::default_assert_handler);
    for (int i = 0; i < 3; ++i) {
        const int value = 2;
        CRV_ASSERT_MSG(value == 3, "value must be three");  // the same site each time
    }
    // A replacement hook is asked every time and sees the flag it set before.
    EXPECT_EQ(seen.calls, 3);
    EXPECT_TRUE(seen.ignore_was_set);
    EXPECT_EQ(seen.kind, "Assertion failed");
    EXPECT_EQ(seen.expression, "value == 3");
    EXPECT_EQ(seen.message, "value must be three");
    EXPECT_NE(seen.file.find("assert_test.cpp"), std::string::npos);
    EXPECT_GT(seen.line, 0);
    // A null argument puts the default hook back, and the call returns the hook it replaces, so
    // later tests start from the default.
    EXPECT_EQ(crv::set_assert_handler(nullptr), &recording_handler);
    EXPECT_EQ(crv::assert_handler.load(), &crv::default_assert_handler);
}

TEST(AssertHook, DefaultHonoursASetIgnoreFlag) {
    bool ignore = true;
    EXPECT_FALSE(crv::default_assert_handler("Assertion failed", "x", nullptr, "f.cpp", 1, &ignore));
}

TEST(AssertHookDeathTest, DefaultReportsOnStderrAndEndsWithFailure) {
    // This style runs the test binary afresh for the child instead of only forking, which matters
    // when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(crv::default_assert_handler("Assertion failed", "a < b", "sizes differ", "dir/file.cpp", 42,
                                             nullptr),
                 "Assertion failed: a < b \\(dir/file.cpp\\(42\\)\\) sizes differ");
    // Null texts are taken as empty, never dereferenced.
    EXPECT_DEATH(crv::default_assert_handler(nullptr, nullptr, nullptr, nullptr, 0, nullptr), "");
}

}  // namespace

/*
 * Checks path handling at three levels: cleaning and combining text paths, judging whether a
 * relative name is acceptable, and parsing text into a Path that can be joined and printed. Most
 * cases sit in tables whose loops print the input on failure, so a new case is usually one more
 * row. Refusals are part of the contract: a null pointer from the text functions, false from the
 * name check, and an invalid Path from parsing or joining.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "game/vaxo/pathops.h"
#include "log_capture.h"

using namespace vaxo;

TEST(PathOps, Normalize)
{
    // An empty result is a success, distinct from null: "a/.." cancels out to "". The flag keeps a
    // leading ".." only in relative input, so "/../x" fails even with it set.
    const struct {
        const char* in;
        bool allow;
        const char* out;  // null: fails
    } rows[] = {
        {"a\\b/./c/../d/", false, "a/b/d"},
        {"../x", false, nullptr},
        {"a/../../x", false, nullptr},
        {"../x", true, "../x"},
        {"/../x", true, nullptr},
        {"a//b///c", false, "a/b/c"},
        {"./a/.", false, "a"},
        {".", false, ""},
        {"/.", false, "/"},
        {"/", false, "/"},
        {"a/..", false, ""},
        {"a/b/..", false, "a"},
        {"", false, ""},
    };
    for (const auto& r : rows) {
        // Normalize takes a writable char*, so each literal is copied first; a row must stay under
        // 300 characters.
        char buf[300];
        std::strcpy(buf, r.in);
        char* got = PathOps::Normalize(buf, r.allow);
        if (!r.out) {
            EXPECT_EQ(got, nullptr) << r.in;
        } else {
            ASSERT_NE(got, nullptr) << r.in;
            EXPECT_STREQ(got, r.out) << r.in;
        }
    }
}

TEST(PathOps, Combine)
{
    char out[PathOps::MAX_PATH_LENGTH + 1];
    EXPECT_STREQ(PathOps::Combine(out, "D:/games/app", "data/../cfg.txt"), "D:/games/app/cfg.txt");
    EXPECT_STREQ(PathOps::Combine(out, "/opt/app/", "bin/tool"), "/opt/app/bin/tool");
    EXPECT_STREQ(PathOps::Combine(out, "/", "x"), "/x");
    EXPECT_STREQ(PathOps::Combine(out, "/opt/app", ""), "/opt/app");
    {
        LogCapture log;
        // The path is normalized on its own behind a "/", as the logged "/../x" shows, so ".."
        // cannot use up "app" and yield "D:/games/x".
        EXPECT_EQ(PathOps::Combine(out, "D:/games/app", "../x"), nullptr);
        EXPECT_EQ(log.lines.size(), 2u);
        EXPECT_TRUE(log.Has("PathOps: path normalization failed: /../x")) << log.All();
    }
    {
        LogCapture log;
        // An absolute second path, with a leading slash or a drive, is refused without a log line.
        EXPECT_EQ(PathOps::Combine(out, "D:/games", "/x"), nullptr);
        EXPECT_EQ(PathOps::Combine(out, "D:/games", "C:\\x"), nullptr);
        EXPECT_TRUE(log.lines.empty());
    }
    // 259 bytes of base and path plus the "/" and the terminator: exactly 260 fits.
    const std::string base = "/" + std::string(200, 'b');
    // The base is 201 bytes, so this is 57: 201 + 1 + 57 + 1 for the terminator makes 260. One
    // more byte gives the 261 in the message.
    const std::string fits(258 - base.size(), 'p');
    EXPECT_NE(PathOps::Combine(out, base.c_str(), fits.c_str()), nullptr);
    const std::string over = fits + "p";
    LogCapture log;
    EXPECT_EQ(PathOps::Combine(out, base.c_str(), over.c_str()), nullptr);
    EXPECT_TRUE(log.Has("PathOps: Maximum path length exceeded: 261 > 260")) << log.All();
}

TEST(PathOps, HostileManifestNames)
{
    // Names are judged as they stand, not cleaned first: "./a" and "a//b" fail here although
    // Normalize accepts them. Names are std::string with an explicit size so that the embedded NUL
    // reaches the check.
    const struct {
        std::string name;
        bool safe;
    } rows[] = {
        {"bin/agent.exe", true},
        {"data/x.y/z", true},
        {"..", false},
        {"a/..", false},
        {"a/../b", false},
        {".", false},
        {"./a", false},
        {"a//b", false},
        {"a/", false},
        {"/etc/passwd", false},
        {"C:/x", false},
        {"a\\..\\b", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"", false},
        {std::string(261, 'a'), false},
        {"...", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(PathOps::IsSafeRelativeName(r.name.data(), r.name.size()), r.safe) << r.name;
}

#include "game/vaxo/path.h"

TEST(Path, ParseAndPrint)
{
    // Hex between "#" marks stands for bytes: "#41#b" is "Ab". In "x#3a#y" the byte is a colon
    // held as data, so it does not split the component and is printed escaped again.
    const struct {
        const char* text;
        bool valid;
        size_t components;
        const char* printed;
    } rows[] = {
        {"a//b", true, 2, "a/b"},
        {"/", true, 1, "/"},
        {"", true, 0, ""},
        {"a/b/", true, 2, "a/b/"},
        {"a/:b", false, 0, ""},
        {"x#3a#y", true, 1, "x#3a#y"},
        {"#41#b", true, 1, "Ab"},
        {"#4g", true, 1, "4g"},
        {"#0102#", true, 1, "#0102#"},
        {"a:b", true, 2, "a:b"},
    };
    for (const auto& r : rows) {
        const Path p(r.text);
        EXPECT_EQ(p.IsValid(), r.valid) << r.text;
        EXPECT_EQ(p.NumComponents(), r.components) << r.text;
        EXPECT_EQ(p.ToStdString(), r.printed) << r.text;
    }
    // One component may hold at most 63 characters.
    EXPECT_TRUE(Path(std::string(63, 'c').c_str()).IsValid());
    EXPECT_FALSE(Path(std::string(64, 'c').c_str()).IsValid());
    // Long paths leave the inline storage and still print whole.
    std::string longText;
    for (int i = 0; i < 20; ++i)
        longText += "component" + std::to_string(i) + "/";
    longText.pop_back();
    const Path longPath(longText.c_str());
    EXPECT_EQ(longPath.NumComponents(), 20u);
    EXPECT_EQ(longPath.ToStdString(), longText);
    char small[5];
    // The return value is the full length even when the output is cut to four characters and a
    // terminator.
    EXPECT_EQ(longPath.ToString(small, sizeof(small)), longText.size());
    EXPECT_STREQ(small, "comp");
}

TEST(Path, Join)
{
    EXPECT_EQ(Path("a").Join(Path("b")).ToStdString(), "a/b");
    EXPECT_EQ(Path("a:").Join(Path("b")).ToStdString(), "a:b");
    // Two equal separators at the seam merge into one, as with "a/" and "/b" below, but a "/"
    // meeting a ":" makes the result invalid.
    EXPECT_FALSE(Path("a/").Join(Path(":b")).IsValid());
    EXPECT_EQ(Path("a").Join(Path()).ToStdString(), "a/");
    EXPECT_EQ(Path().Join(Path()).ToStdString(), "/");
    EXPECT_EQ(Path().Join("x/y").ToStdString(), "x/y");
    EXPECT_EQ(Path("a/").Join("/b").ToStdString(), "a/b");
    Path invalid;
    invalid.MakeInvalid();
    // Invalidity carries through a join, even with a valid right side.
    EXPECT_FALSE(invalid.Join(Path("a")).IsValid());
    Path joined = Path("d1/d2/d3/d4/d5").Join("e1/e2/e3/e4/e5");
    EXPECT_EQ(joined.NumComponents(), 10u);
    EXPECT_EQ(joined.ToStdString(), "d1/d2/d3/d4/d5/e1/e2/e3/e4/e5");
    Path moved = std::move(joined);
    EXPECT_EQ(moved.ToStdString(), "d1/d2/d3/d4/d5/e1/e2/e3/e4/e5");
}

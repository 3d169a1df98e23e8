#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "game/vaxo/pathops.h"
#include "log_capture.h"

using namespace vaxo;

TEST(PathOps, Normalize)
{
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
        EXPECT_EQ(PathOps::Combine(out, "D:/games/app", "../x"), nullptr);
        EXPECT_EQ(log.lines.size(), 2u);
        EXPECT_TRUE(log.Has("PathOps: path normalization failed: /../x")) << log.All();
    }
    {
        LogCapture log;
        EXPECT_EQ(PathOps::Combine(out, "D:/games", "/x"), nullptr);
        EXPECT_EQ(PathOps::Combine(out, "D:/games", "C:\\x"), nullptr);
        EXPECT_TRUE(log.lines.empty());
    }
    // 259 bytes of base and path plus the "/" and the terminator: exactly 260 fits.
    const std::string base = "/" + std::string(200, 'b');
    const std::string fits(258 - base.size(), 'p');
    EXPECT_NE(PathOps::Combine(out, base.c_str(), fits.c_str()), nullptr);
    const std::string over = fits + "p";
    LogCapture log;
    EXPECT_EQ(PathOps::Combine(out, base.c_str(), over.c_str()), nullptr);
    EXPECT_TRUE(log.Has("PathOps: Maximum path length exceeded: 261 > 260")) << log.All();
}

TEST(PathOps, HostileManifestNames)
{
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

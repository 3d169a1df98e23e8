/*
 * Runs the registry calls and the file access repairs on real files in temporary folders, then
 * checks the outcome from outside, by stat, by raw file contents or through the platform layer.
 * The registry tests share a fixture that points the store at a fresh folder, so one test's values
 * can't reach the next. The file tests first set mode bits, and in some cases owners, then call
 * the repair and compare the bits with exact octal values. Changing owners takes root, so those
 * tests depend on the account they run under.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/registry/registry.h"
#include "file_test_support.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/user.h"

namespace Registry = Corvane::Registry;
namespace reg = platform::registry;
using crv_test::TempDir;

namespace {

// The store root is set through a free function, so it outlives the fixture object. TearDown sets
// it again while dir_ still exists, since members are destroyed only after TearDown has run.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { reg::SetStoreRoot(dir_.path()); }
    void TearDown() override { reg::SetStoreRoot(""); }
    TempDir dir_;
};

// The platform calls take this full path, while Registry::ReadUserValue below takes just the last
// part, "Corvane Error", for the same key.
const char kKey[] = "Software\\Corvane Entertainment\\Corvane Error";

}  // namespace

TEST_F(RegistryTest, MissingKeyLeavesBufferUntouched) {
    // The buffer starts with text so that a failing call that wrote even a lone terminator would
    // show.
    char buffer[64] = "unchanged";
    EXPECT_FALSE(Registry::GetUserUUID(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "unchanged");
    EXPECT_EQ(platform::file::GetLastError(), reg::kStatusNotFound);
}

TEST_F(RegistryTest, StoredFormsReadBack) {
    struct Case {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint8_t> data;
        const char* expected;
    };
    // The dword's bytes are little-endian and come back as decimal text. Strings are UTF-16
    // little-endian, and a stored terminator is optional: four bytes of text plus two zero bytes
    // still give "ab". In the last row E9 00 is U+00E9, and the pair D83A DE00 joins to U+1EA00,
    // which takes four bytes in UTF-8.
    const Case cases[] = {
        {"dword", reg::kTypeDword, {42, 0, 0, 0}, "42"},
        {"no terminator", reg::kTypeSz, {'a', 0, 'b', 0, 'c', 0}, "abc"},
        {"terminated", reg::kTypeSz, {'a', 0, 'b', 0, 0, 0}, "ab"},
        {"non-ascii", reg::kTypeSz, {0xE9, 0x00, 0x3A, 0xD8, 0x00, 0xDE}, "\xC3\xA9\xF0\x9E\xA8\x80"},
    };
    for (const Case& c : cases) {
        // Each pass overwrites the same value, so the change from dword to string also shows that
        // the type is replaced along with the data.
        ASSERT_EQ(reg::SetValue(reg::Hive::CurrentUser, kKey, "UserUUID", c.type, c.data.data(), c.data.size()), 0u);
        char buffer[64] = {};
        ASSERT_TRUE(Registry::GetUserUUID(buffer, sizeof buffer)) << c.name;
        EXPECT_STREQ(buffer, c.expected) << c.name;
    }
}

TEST_F(RegistryTest, SetUserUUIDStoresUtf16WithoutTerminator) {
    ASSERT_TRUE(Registry::SetUserUUID("0f1e-2d"));
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // Names compare without regard to case, as the system's registry does.
    ASSERT_EQ(reg::QueryValue(reg::Hive::CurrentUser, "software\\corvane entertainment\\CORVANE ERROR", "useruuid", &type,
                              &data),
              0u);
    EXPECT_EQ(type, reg::kTypeSz);
    // Seven characters at two bytes each make 14; a stored terminator would make it 16.
    EXPECT_EQ(data.size(), 14u);
    // Eight bytes is the exact fit: seven characters and the terminator.
    char buffer[8] = {};
    ASSERT_TRUE(Registry::GetUserUUID(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "0f1e-2d");

    // A value too large for the caller's buffer is refused with its size.
    std::uint8_t small[4];
    // got is filled even on refusal, so a caller can learn from the 14 how large a buffer to
    // bring.
    std::uint32_t got = 0, t = 0;
    EXPECT_FALSE(Registry::ReadUserValue("Corvane Error", "UserUUID", &t, small, sizeof small, &got));
    EXPECT_EQ(platform::file::GetLastError(), reg::kStatusMoreData);
    EXPECT_EQ(got, 14u);

    struct stat st {};
    ASSERT_EQ(::stat((reg::StoreFolder(reg::Hive::CurrentUser) + "/user-registry.json").c_str(), &st), 0);
    // The mask 077 covers every group and other bit, so a single one left set fails the test.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the store is the user's alone";
}

// The corrupt file is kept aside, not lost, when the new hive is written.
TEST_F(RegistryTest, CorruptStoreReadsAsEmptyAndIsReplacedAfterACopy) {
    // Nothing has been stored yet, so the folder must be made by hand before a broken hive can be
    // put in it.
    std::filesystem::create_directories(reg::StoreFolder(reg::Hive::CurrentUser));
    const std::string hive = reg::StoreFolder(reg::Hive::CurrentUser) + "/user-registry.json";
    crv_test::WriteFile(hive, "{not json", 0600);
    char buffer[16] = "keep";
    EXPECT_FALSE(Registry::GetUserUUID(buffer, sizeof buffer));
    // The write must succeed although the old contents can't be parsed: it starts from an empty
    // hive instead of passing the read error on.
    EXPECT_TRUE(Registry::SetUserUUID("id"));
    EXPECT_TRUE(Registry::GetUserUUID(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "id");
    std::ifstream kept(hive + ".unreadable");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{not json");
}

// A hive file nested too deep is refused like any invalid hive, not read
// down the stack: 127 levels of arrays inside the hive's object (128 in all)
// still read.
TEST_F(RegistryTest, DeeplyNestedStoreReadsAsEmpty) {
    std::filesystem::create_directories(reg::StoreFolder(reg::Hive::CurrentUser));
    const std::string file = reg::StoreFolder(reg::Hive::CurrentUser) + "/user-registry.json";
    // "id" as UTF-16 little-endian, the form SetUserUUID stores.
    const std::string value = R"("Software\\Corvane Entertainment\\Corvane Error":{"UserUUID":{"type":1,"data":"69006400"}})";
    // The object itself counts as one level, so 127 arrays reach 128 and pass, while 128 arrays
    // reach 129 and are refused.
    struct Case {
        std::size_t depth;  // arrays beside the key
        bool readable;
    };
    for (const Case& c : {Case{127, true}, Case{128, false}, Case{200000, false}, Case{1000000, false}}) {
        // The good value stands before the deep part, so a refusal must discard what was already
        // parsed; "keep" shows that no half-read hive is used.
        crv_test::WriteFile(file, "{" + value + ",\"x\":" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}",
                            0600);
        char buffer[16] = "keep";
        EXPECT_EQ(Registry::GetUserUUID(buffer, sizeof buffer), c.readable) << c.depth;
        EXPECT_STREQ(buffer, c.readable ? "id" : "keep") << c.depth;
    }
    // A file of nothing but "[", as a hostile one would be.
    crv_test::WriteFile(file, std::string(200000, '['), 0600);
    char buffer[16] = "keep";
    EXPECT_FALSE(Registry::GetUserUUID(buffer, sizeof buffer));
}

// The file goes from 0444 to 0644, gaining owner write. The folder goes from 0577 to 0755: the
// owner gains write, and group and others lose it.
TEST(FileAccess, RepairGivesOwnerAccessAndNeverOthersWrite) {
    TempDir dir;
    const std::string file = dir / "data.bin";
    const std::string folder = dir / "sub";
    crv_test::WriteFile(file, "x", 0444);
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0577);
    // Only the owner or root may change a mode, so both paths go to the account that the
    // unprivileged callback is meant to run as.
    ASSERT_EQ(::chown(file.c_str(), crv_test::kNobody, crv_test::kNobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), crv_test::kNobody, crv_test::kNobody), 0);
    // Root would pass the access checks whatever the mode bits say. Each step returns its own
    // number, so rc tells which one failed; the first two prove that access was really missing
    // before the repair.
    int rc = crv_test::RunUnprivileged([&] {
        if (Corvane::File::CheckAccess(file.c_str())) return 1;
        if (Corvane::File::CheckAccess(folder.c_str())) return 2;
        if (!Corvane::File::EnsureAccess(file.c_str())) return 3;
        if (!Corvane::File::EnsureAccess(folder.c_str())) return 4;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "write for others is removed, not added";
}

TEST(FileAccess, LinksAreNeverRepairedThrough) {
    TempDir dir;
    const std::string target = dir / "target";
    crv_test::WriteFile(target, "x", 0400);
    std::filesystem::create_symlink(target, dir / "link");
    // Both calls must report failure, and the target's mode is read afterwards because a refusal
    // that had already changed it would be no refusal.
    EXPECT_FALSE(Corvane::File::GrantFullAccess((dir / "link").c_str()));
    EXPECT_FALSE(Corvane::File::ResetDacl((dir / "link").c_str()));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST(FileAccess, HardLinksAndLinkTargetsAreRefused) {
    TempDir dir;
    // A second name of a file elsewhere, as a user could plant it in a shared folder.
    const std::string target = dir / "target";
    crv_test::WriteFile(target, "x", 0400);
    ASSERT_EQ(::link(target.c_str(), (dir / "planted").c_str()), 0);
    std::filesystem::create_symlink(target, dir / "link");
    // A hard link shares the target's inode, so a mode change through "planted" would show on the
    // target too. The final 0400 proves that none of the three calls made one.
    EXPECT_FALSE(Corvane::File::GrantFullAccess((dir / "planted").c_str()));
    EXPECT_FALSE(Corvane::File::ResetDacl((dir / "planted").c_str()));
    EXPECT_FALSE(Corvane::File::EnsureAccess((dir / "planted").c_str()));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    // A link to a folder the user may use still does not count as accessible.
    std::filesystem::create_directory(dir / "open");
    std::filesystem::create_directory_symlink(dir / "open", dir / "dirlink");
    // The folder passes under its own name, so the refusal of "dirlink" comes from the link and
    // not from the folder's permissions.
    EXPECT_TRUE(Corvane::File::CheckAccess((dir / "open").c_str()));
    EXPECT_FALSE(Corvane::File::CheckAccess((dir / "dirlink").c_str()));
}

TEST(FileAccess, ElevatedRepairHandsThePathToTheDesktopUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    TempDir dir;
    const std::string file = dir / "owned";
    crv_test::WriteFile(file, "x", 0666);
    platform::user::Account nobody{crv_test::kNobody, crv_test::kNobody, "nobody", "/nonexistent"};
    // The override is cleared right after the one call that needs it, before any ASSERT could
    // leave the test early and carry it into later tests.
    platform::user::OverrideDesktopUser(nobody);
    // Under root the repair changes the owner to the desktop user, here the overridden account,
    // and cuts 0666 down to 0644.
    EXPECT_TRUE(Corvane::File::GrantFullAccess(file.c_str()));
    platform::user::ClearOverrides();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, crv_test::kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The last repair step leaves the process user alone with access.
    EXPECT_TRUE(Corvane::File::ResetDacl(file.c_str()));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

/*
 * Runs the ovk_ file calls against a real temporary folder and checks their results, errno values
 * and retries. The fixture makes the folder and puts a recorder in place of the retry wait, so a
 * test can tell from the recorded delays whether a call was repeated. Errors that the file system
 * will not give on request come from a replacement rename function. These hooks are process-wide,
 * so TearDown resets them before the next test runs.
 */
#include <ovk/base/file.h>
#include <ovk/base/log.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class OvkFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/ovk_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        delays_.clear();
        ovk::SetRetryDelayFunctionForTesting(&RecordDelay);
    }
    void TearDown() override {
        ovk::SetRetryDelayFunctionForTesting(nullptr);
        ovk::SetRenameFunctionForTesting(nullptr);
        std::error_code ec;
        // Some tests leave entries without write permission, so owner rights are added back before
        // the tree is removed.
        for (auto& e : fs::recursive_directory_iterator(dir_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(Path(name)) << text; }

    // The hook is a plain function pointer with no room for an object, so the list is static and
    // outlives each test; SetUp empties it.
    static void RecordDelay(std::uint32_t ms) { delays_.push_back(ms); }

    std::string dir_;
    static inline std::vector<std::uint32_t> delays_;
};

TEST_F(OvkFile, UnlinkClearsTheReadOnlyAttribute) {
    Write("ro.txt", "x");
    fs::permissions(Path("ro.txt"), fs::perms::owner_read);
    EXPECT_EQ(ovk_unlink(Path("ro.txt").c_str()), 0);
    EXPECT_FALSE(fs::exists(Path("ro.txt")));

    errno = 0;
    EXPECT_EQ(ovk_unlink(Path("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(delays_.empty()) << "a missing file is not retried";
}

TEST_F(OvkFile, RenameReplacesAndAMissingSourceFailsAtOnce) {
    Write("a", "new");
    Write("b", "old");
    EXPECT_EQ(ovk_rename(Path("a").c_str(), Path("b").c_str()), 0);
    std::ifstream in(Path("b"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
    EXPECT_FALSE(fs::exists(Path("a")));

    EXPECT_EQ(ovk_rename(Path("a").c_str(), Path("c").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(delays_.empty());
}

int g_attempts = 0;
int g_failures = 0;
int g_error = 0;
// Fails on demand: the busy and sharing errors of a file held open elsewhere
// come from Windows; a Linux rename never gives them, so they are injected.
int FailingRename(const char* from, const char* to) {
    ++g_attempts;
    // With g_failures at 3, calls 1 to 3 fail with g_error and call 4 does the real rename, so
    // four attempts are counted.
    if (g_failures-- > 0) {
        errno = g_error;
        return -1;
    }
    return std::rename(from, to);
}

std::vector<std::string> g_fileIo;
void FileIoSink(void*, std::uint32_t, const char*, const char* text) { g_fileIo.push_back(text); }

TEST_F(OvkFile, RenameRetriesABusyFileUpTo200Times) {
    ovk::SetRenameFunctionForTesting(&FailingRename);
    Write("a", "x");
    // One first attempt plus at most 200 retries makes 201 calls. 200 failures therefore still end
    // in success, while 1000 exhaust the retries, after which EACCES comes out as EPERM and EBUSY
    // as EIO. EXDEV and ENOMEM are not retried and keep their value.
    struct Case {
        int error, failures, result, errnoAfter, attempts;
    } cases[] = {
        {EACCES, 3, 0, 0, 4},
        {EACCES, 200, 0, 0, 201},
        {EACCES, 1000, -1, EPERM, 201},
        {EBUSY, 1000, -1, EIO, 201},
        {EXDEV, 1000, -1, EXDEV, 1},
        {ENOMEM, 1000, -1, ENOMEM, 1},
    };
    int cookie;
    ovk::RegisterLogSink(&cookie, "FileIO", &FileIoSink);
    for (const Case& c : cases) {
        g_attempts = 0;
        g_failures = c.failures;
        g_error = c.error;
        delays_.clear();
        g_fileIo.clear();
        errno = 0;
        const int result = ovk_rename(Path("a").c_str(), Path("b").c_str());
        EXPECT_EQ(result, c.result) << c.error << "x" << c.failures;
        // errno is compared only after a failure, because a call that succeeds on a later attempt
        // may leave the value of an earlier one.
        if (result != 0) {
            EXPECT_EQ(errno, c.errnoAfter) << c.error;
        }
        EXPECT_EQ(g_attempts, c.attempts) << c.error << "x" << c.failures;
        // One wait of 10 ms lies between two attempts, so four attempts record three delays and
        // the longest case 200.
        EXPECT_EQ(delays_.size(), static_cast<std::size_t>(c.attempts - 1));
        EXPECT_TRUE(std::all_of(delays_.begin(), delays_.end(), [](auto d) { return d == 10; }));
        if (c.errnoAfter == EIO) {
            ASSERT_EQ(g_fileIo.size(), 1u);
            EXPECT_NE(g_fileIo[0].find("ovk_rename failed with unexpected error code : 32"), std::string::npos)
                << g_fileIo[0];
        } else {
            EXPECT_TRUE(g_fileIo.empty());
        }
        // Puts the source back under its old name, as the next case renames "a" again.
        if (result == 0) fs::rename(Path("b"), Path("a"));
    }
    ovk::UnregisterLogSink(&cookie, nullptr);
}

// A path of `count` pieces, each a folder name of a few characters, so no
// single name passes the file system's own limit.
std::string Deep(const std::string& piece, int count) {
    std::string path;
    // A slash goes before pieces 0, 20, 40 and so on: 247 pieces also get 13 slashes and come to
    // 260 units.
    for (int i = 0; i < count; ++i) path += (i % 20 == 0 ? "/" : "") + piece;
    return path;
}

// The limit counts UTF-16 units, not bytes: 246 two-byte letters with 13 slashes are 505 bytes but
// 259 units and pass. 130 four-byte characters are 260 units before the 7 slashes and fail. Paths
// that fit do not exist, so ENOENT shows they got past the length check.
TEST_F(OvkFile, PathsMustFitIn259Utf16Units) {
    const std::string e = "\xc3\xa9";             // two bytes, one unit
    const std::string smile = "\xf0\x9f\x98\x80";  // four bytes, two units
    struct Case {
        std::string path;
        int expected;
    } cases[] = {
        {Deep("a", 246), ENOENT},  // 246 + 13 separators = 259
        {Deep("a", 247), ENAMETOOLONG},
        {Deep(e, 246), ENOENT},
        {Deep(smile, 123) + "/b", ENOENT},  // 246 + 7 + 2 = 255
        {Deep(smile, 130), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        const char* p = c.path.c_str();
        ovk_stat_t st;
        errno = 0;
        EXPECT_EQ(ovk_stat(p, &st), -1);
        EXPECT_EQ(errno, c.expected) << c.path.size();
        // From here on only overlong paths are tried, with errno cleared before each call that is
        // checked for it, so that the value left by the one before cannot satisfy the check.
        if (c.expected != ENAMETOOLONG) continue;
        errno = 0;
        EXPECT_EQ(ovk_open(p, ovk::kOpenReadOnly, 0), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(ovk_unlink(p), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(ovk_mkdir(p), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(ovk_rmdir(p), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(ovk_access(p, ovk::kAccessExists), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(ovk_rename(p, "/tmp/x"), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        errno = 0;
        EXPECT_EQ(ovk_opendir(p), nullptr);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(ovk::GetVolumeType(p), platform::volume::kUnknown);
    }
}

// Collects the names of a folder and marks entries of d_type 4 with a slash. The set drops the
// order, so callers compare content only.
std::set<std::string> List(const std::string& path) {
    std::set<std::string> names;
    ovk_DIR* dir = ovk_opendir(path.c_str());
    EXPECT_NE(dir, nullptr) << path;
    if (!dir) return names;
    while (ovk_dirent* e = ovk_readdir(dir)) {
        EXPECT_EQ(e->d_reclen, 260);
        names.insert(std::string(e->d_name) + (e->d_type == 4 ? "/" : ""));
    }
    EXPECT_EQ(ovk_closedir(dir), 0);
    return names;
}

TEST_F(OvkFile, ListingShowsDotEntriesAndTheSameWithOrWithoutASlash) {
    Write("file.bin", "12");
    fs::create_directory(Path("sub"));
    fs::create_symlink(Path("sub"), Path("link"));
    // The link points at a folder yet has no slash: its own kind is reported, not that of its
    // target.
    const std::set<std::string> expected{"./", "../", "file.bin", "sub/", "link"};
    EXPECT_EQ(List(dir_), expected);
    EXPECT_EQ(List(dir_ + "/"), expected);

    // Reads to the end first, so the next read is one past it; a null result with errno unchanged
    // means the end, not an error.
    ovk_DIR* dir = ovk_opendir(dir_.c_str());
    while (ovk_readdir(dir)) {
    }
    errno = 1234;
    EXPECT_EQ(ovk_readdir(dir), nullptr);
    EXPECT_EQ(errno, 1234) << "the end leaves errno alone";
    ovk_closedir(dir);

    errno = 0;
    EXPECT_EQ(ovk_opendir(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ovk_opendir(Path("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ovk_closedir(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ovk_readdir(nullptr), nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OvkFile, StatReportsKindAccessAndSizesBeyond4GiB) {
    Write("small", "hello");
    {
        std::ofstream(Path("big"));
    }
    // 5 << 30 is 5368709120, above 4294967296, so a size kept in 32 bits would come out as
    // 1073741824.
    fs::resize_file(Path("big"), 5ull << 30);  // sparse
    Write("ro", "r");
    fs::permissions(Path("ro"), fs::perms::owner_read);

    ovk_stat_t st;
    ASSERT_EQ(ovk_stat(Path("small").c_str(), &st), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.mode, kOvkStatFile | 0x0100 | 0x0080);
    struct stat native;
    ::stat(Path("small").c_str(), &native);
    EXPECT_EQ(st.mtime, native.st_mtim.tv_sec);

    ASSERT_EQ(ovk_stat(Path("big").c_str(), &st), 0);
    EXPECT_EQ(st.size, static_cast<std::int64_t>(5ull << 30));
    ASSERT_EQ(ovk_stat(Path("ro").c_str(), &st), 0);
    EXPECT_EQ(st.mode, kOvkStatFile | 0x0100);
    ASSERT_EQ(ovk_stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.mode & 0xF000, kOvkStatFolder);
    EXPECT_EQ(ovk_stat(Path("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(delays_.empty());
}

TEST_F(OvkFile, OpenWriteReadAndFolders) {
    const std::string file = Path("data.bin");
    int fd = ovk_open(file.c_str(), ovk::kOpenWriteOnly | ovk::kOpenCreate | ovk::kOpenExclusive | ovk::kOpenBinary,
                      ovk::kPermissionRead | ovk::kPermissionWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ovk_write(fd, "abc", 3), 3);
    EXPECT_EQ(ovk_close(fd), 0);
    EXPECT_EQ(ovk_open(file.c_str(), ovk::kOpenWriteOnly | ovk::kOpenCreate | ovk::kOpenExclusive, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    fd = ovk_open(file.c_str(), ovk::kOpenReadOnly, 0);
    // One byte more than the data, zeroed, so the three bytes read end in a terminator.
    char buf[4] = {};
    EXPECT_EQ(ovk_read(fd, buf, 4), 3);
    EXPECT_STREQ(buf, "abc");
    ovk_close(fd);
    EXPECT_EQ(ovk_open(Path("none").c_str(), ovk::kOpenReadOnly, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(delays_.empty()) << "ENOENT and EEXIST are not retried";

    EXPECT_EQ(ovk_access(file.c_str(), ovk::kAccessRead | ovk::kAccessWrite), 0);
    EXPECT_EQ(ovk_access(Path("none").c_str(), ovk::kAccessExists), -1);
    EXPECT_EQ(errno, ENOENT);

    const std::string sub = Path("sub");
    EXPECT_EQ(ovk_mkdir(sub.c_str()), 0);
    EXPECT_EQ(ovk_mkdir(sub.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    Write("sub/f", "x");
    EXPECT_EQ(ovk_rmdir(sub.c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_TRUE(delays_.empty());
    EXPECT_EQ(ovk_unlink((sub + "\\f").c_str()), 0) << "either separator";
    EXPECT_EQ(ovk_rmdir(sub.c_str()), 0);
}

// A path that does not exist yet takes the type of the mounted volume above it, here /dev/shm. The
// type of the source folder depends on the machine, so the test asks only that it is known.
TEST(OvkVolume, RamDiskAndNotYetMadePaths) {
    EXPECT_EQ(ovk::GetVolumeType("/dev/shm"), platform::volume::kRamDisk);
    EXPECT_EQ(ovk::GetVolumeType("/dev/shm/install/folder/not/made"), platform::volume::kRamDisk);
    EXPECT_NE(ovk::GetVolumeType(CRV_TEST_SOURCE_DIR), platform::volume::kUnknown);
    EXPECT_EQ(ovk::GetVolumeType(nullptr), platform::volume::kUnknown);
}

}  // namespace

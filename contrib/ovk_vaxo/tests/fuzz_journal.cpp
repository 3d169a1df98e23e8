// Recovery from an install journal of arbitrary bytes, in a small real tree:
// a base folder holding a sentinel file and the install folder, which holds a
// killed run's names (a file, a parked old file and its new temporary, a
// folder with a file) and a link back to the base folder. Whatever the
// journal says, recovery changes nothing outside the install folder, nothing
// through the link, and no name the journal does not list (or a name below
// one it lists: a parked folder goes whole).
//
// Input: the journal's bytes; "#0" to "#5" stand for the inodes of the
// tree's names (kTree's, then the link's), so that records can name the
// files that are really there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <platform/rooted_folder.h>

#include "game/containerless/journal.h"
#include "game/containerless/recovery.h"

namespace {

namespace fs = std::filesystem;

struct Made {
    const char* name;
    // A file's text; nullptr for a folder.
    const char* text;
};
const Made kTree[] = {
    {"a.txt", "a"},
    {".b.txt.2.77.old", "old b"},
    {".b.txt.1.77.temp", "new b"},
    {"sub", nullptr},
    {"sub/c.txt", "c"},
};
// The link is the last of the numbered names.
const char* const kLink = "up";
constexpr size_t kNamed = std::size(kTree) + 1;

const fs::path& Base()
{
    static const fs::path base = [] {
        std::string pattern = (fs::temp_directory_path() / "crv-fuzz-journal.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        static fs::path made = pattern;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        std::ofstream(made / "sentinel", std::ios::binary) << "outside the install folder";
        return made;
    }();
    return base;
}

// What a name is: kind, identity, and for a file its mode, time and text,
// for a link its target. A folder's own size and time change with its names.
struct Seen {
    int kind = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    int64_t modified = 0;
    std::string content;
    bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> Snapshot(const fs::path& base)
{
    std::map<std::string, Seen> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0)
            std::abort();
        Seen s;
        s.kind = int(st.st_mode & S_IFMT);
        s.inode = st.st_ino;
        if (S_ISREG(st.st_mode)) {
            s.mode = st.st_mode;
            s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            std::ifstream in(it->path(), std::ios::binary);
            s.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(st.st_mode)) {
            s.content = fs::read_symlink(it->path(), ec).string();
        }
        out[fs::relative(it->path(), base).generic_string()] = s;
    }
    if (ec)
        std::abort();
    return out;
}

// A fresh install folder of the tree; the inodes of its numbered names.
std::vector<std::string> MakeInstall(const fs::path& install)
{
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::create_directory(install);
    std::vector<std::string> inodes;
    for (const Made& m : kTree) {
        if (m.text)
            std::ofstream(install / m.name, std::ios::binary) << m.text;
        else
            fs::create_directory(install / m.name);
    }
    fs::create_directory_symlink(Base(), install / kLink);
    for (size_t i = 0; i < kNamed; ++i) {
        struct stat st{};
        if (::lstat((install / (i < std::size(kTree) ? kTree[i].name : kLink)).c_str(), &st) != 0)
            std::abort();
        inodes.push_back(std::to_string(st.st_ino));
    }
    return inodes;
}

std::string WithInodes(const uint8_t* data, size_t size, const std::vector<std::string>& inodes)
{
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const size_t n = i + 1 < size ? size_t(data[i + 1] - '0') : kNamed;
        if (data[i] == '#' && n < kNamed) {
            out += inodes[n];
            ++i;
        } else {
            out += char(data[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& base = Base();
    const fs::path install = base / "install";
    const std::vector<std::string> inodes = MakeInstall(install);
    std::ofstream(install / vaxo::JOURNAL_NAME, std::ios::binary) << WithInodes(data, size, inodes);
    const auto before = Snapshot(base);

    const auto folder = platform::rooted::Folder::Open(install.string());
    if (!folder)
        std::abort();
    // The names the journal lists, as recovery reads it.
    std::vector<vaxo::JournalRecord> records;
    bool present = false;
    vaxo::ReadJournal(*folder, &records, &present);
    std::set<std::string> listed;
    for (const vaxo::JournalRecord& r : records) {
        std::string relative;
        if (r.kind == vaxo::JournalRecord::COMMITTED)
            continue;
        for (const std::string* path : {&r.path, &r.other})
            if (!path->empty() && folder->Relative(*path, &relative) && !relative.empty())
                listed.insert("install/" + relative);
    }
    vaxo::RecoverFolder(*folder);
    const auto after = Snapshot(base);

    const auto mentioned = [&](const std::string& name) {
        for (const std::string& l : listed)
            if (name == l || name.compare(0, l.size() + 1, l + "/") == 0)
                return true;
        return false;
    };
    std::set<std::string> names;
    for (const auto& [name, seen] : before)
        names.insert(name);
    for (const auto& [name, seen] : after)
        names.insert(name);
    names.erase("install/" + std::string(vaxo::JOURNAL_NAME));
    for (const std::string& name : names) {
        if (mentioned(name))
            continue;
        const auto b = before.find(name);
        const auto a = after.find(name);
        if (b == before.end() || a == after.end() || !(b->second == a->second)) {
            // The tree goes too: atexit handlers do not run on abort.
            std::error_code ec;
            fs::remove_all(base, ec);
            std::abort();
        }
    }
    return 0;
}

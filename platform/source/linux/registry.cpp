/*
 * Keeps registry-like settings in one JSON file per hive: an object of keys, each an object of
 * value names, each holding a type number and its data as hex text. Readers load the whole file
 * anew on every call and take no lock, because Save replaces it by a rename and they see either
 * the old or the new hive. SetValue and DeleteValue hold a HiveLock from loading to saving, so
 * that no other writer's change is lost. The store folder is checked before each load and save.
 */
#include "platform/registry.h"

#include "platform/security.h"
#include "platform/user.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "crv/json_nesting.h"

namespace platform::registry {

namespace {

// Guards g_root and g_notice. StoreFolder and Notice take it themselves and it is not recursive,
// so neither may be called while it is held.
std::mutex g_lock;
std::optional<std::string> g_root;
NoticeSink g_notice;

// Key and value names ignore case, so "Path" and "PATH" are the same entry.
bool SameName(const char* a, const std::string& b) { return ::strcasecmp(a, b.c_str()) == 0; }

std::string HiveFile(Hive hive) {
    return StoreFolder(hive) + (hive == Hive::CurrentUser ? "/user-registry.json" : "/machine-registry.json");
}

// Creates each missing parent in turn: "/a/b" gives the empty path, which is skipped, then "/a"
// and "/a/b". Existing folders keep their mode.
bool MakeFolders(const std::string& folder) {
    std::string path;
    std::size_t i = 0;
    while (i <= folder.size()) {
        std::size_t j = folder.find('/', i);
        if (j == std::string::npos) j = folder.size();
        path = folder.substr(0, j);
        if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        i = j + 1;
    }
    return true;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: the byte 0x2f becomes "2f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Takes digits of either case: "2F" gives 2 * 16 + 15 = 47. An odd length or a foreign character
// fails and may leave *out partly filled; an empty text succeeds with no bytes.
bool Unhex(const char* text, std::size_t length, std::vector<std::uint8_t>* out) {
    if (length % 2) return false;
    out->clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < length; i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

void Notice(const std::string& line) {
    // Called on a copy after the lock is released, so a sink may itself use the functions here
    // that take g_lock.
    NoticeSink sink;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        sink = g_notice;
    }
    if (sink) {
        sink(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Loads a hive; a missing file is an empty hive, and so is one in a folder
// somebody else could have made or may change. A file that cannot be read as
// a hive reads as empty too, with the reason in *unreadable.
void Load(Hive hive, rapidjson::Document* doc, std::string* unreadable = nullptr) {
    // Set first, so that every early return leaves an empty object for the callers to search or
    // add to.
    doc->SetObject();
    if (!CheckStoreFolder(hive, nullptr)) return;
    int fd = ::open(HiveFile(hive).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT && unreadable) *unreadable = std::string("it cannot be opened: ") + std::strerror(errno);
        return;
    }
    std::string text;
    char buffer[8192];
    bool readFailed = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string why;
    if (readFailed) {
        why = "it cannot be read";
    } else {
        // Parsed into a document of its own and swapped in only when whole, so a broken file
        // leaves no half-read keys in *doc.
        rapidjson::Document parsed;
        bool ok = false;
        auto generate = [&](rapidjson::Document& target) {
            ok = crv::ParseJsonNested<rapidjson::kParseDefaultFlags>(text.data(), text.size(), target, &why);
            return ok;
        };
        parsed.Populate(generate);
        if (ok && parsed.IsObject()) {
            doc->Swap(parsed);
            return;
        }
        // Valid JSON of another kind, such as a list, cannot hold keys.
        if (ok) why = "it is not a JSON object";
    }
    if (unreadable) *unreadable = why;
}

// An unreadable hive still holds whatever the user's other keys were: it
// goes aside under a name of its own before a new hive takes its place.
bool KeepAside(Hive hive, const std::string& why) {
    const std::string file = HiveFile(hive);
    // Tries ".unreadable", then ".unreadable.1" up to ".unreadable.99". RENAME_NOREPLACE makes a
    // taken name fail with EEXIST, so an earlier copy is not overwritten.
    for (int n = 0; n < 100; ++n) {
        const std::string aside = file + ".unreadable" + (n ? "." + std::to_string(n) : std::string());
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            Notice("The registry hive '" + file + "' could not be read (" + why + "): kept as '" + aside +
                   "', a new hive takes its place");
            return true;
        }
        // The hive is already gone, so a new one overwrites nothing.
        if (errno == ENOENT) return true;
        if (errno != EEXIST) break;
    }
    Notice("The registry hive '" + file + "' could not be read (" + why +
           ") nor be kept aside: it is left as it is and takes no change");
    return false;
}

// Loads the hive for a change; false when it must not be written.
bool LoadForChange(Hive hive, rapidjson::Document* doc) {
    std::string unreadable;
    // A folder that fails the check gives an empty hive and no reason here; Save then refuses the
    // change.
    Load(hive, doc, &unreadable);
    return unreadable.empty() || KeepAside(hive, unreadable);
}

// Writes the whole hive to a temporary file in the same folder and renames it over the old one.
// The rename is atomic only within one file system, which is why the file is not made elsewhere.
// Every failure removes the temporary file and leaves the old hive in place.
std::uint32_t Save(Hive hive, const rapidjson::Document& doc) {
    const std::string folder = StoreFolder(hive);
    if (!CheckStoreFolder(hive, nullptr) || !MakeFolders(folder)) return kStatusAccessDenied;
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    std::string temp = HiveFile(hive) + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return kStatusAccessDenied;
    const char* data = out.GetString();
    std::size_t left = out.GetSize();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the hive's name on an
    // empty file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), HiveFile(hive).c_str()) != 0) {
        ::unlink(temp.c_str());
        return kStatusAccessDenied;
    }
    return kStatusSuccess;
}

// Serialises read-modify-write between processes.
class HiveLock {
public:
    // Locks a file beside the hive, not the hive itself: Save puts a new file in its place, and a
    // lock on the old one would no longer hold off anybody. Each lock opens the file anew, so
    // threads of one process wait for each other too. The constructor blocks until its turn comes.
    explicit HiveLock(Hive hive) {
        if (!CheckStoreFolder(hive, nullptr)) return;
        MakeFolders(StoreFolder(hive));
        fd_ = ::open((HiveFile(hive) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HiveLock() {
        // Closing the descriptor releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// Returns the first match, or null, also for a value that is no object. The pointer leads into the
// document and may become invalid when a member is added to or erased from the same object.
rapidjson::Value* FindMember(rapidjson::Value& object, const std::string& name) {
    if (!object.IsObject()) return nullptr;
    // Index walks: the member iterators' comparisons are ambiguous in C++20.
    for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
        auto member = object.MemberBegin() + i;
        if (member->name.IsString() && SameName(member->name.GetString(), name)) return &member->value;
    }
    return nullptr;
}

// A key written as something other than an object holds no values the
// store can change; it is left as it is.
std::uint32_t BadKey(Hive hive, const std::string& key) {
    Notice("The registry hive '" + HiveFile(hive) + "' holds the key '" + key + "' in a form it cannot change");
    return kStatusBadKey;
}

}  // namespace

// An empty sink sends the notices to standard error again.
void SetNoticeSink(NoticeSink sink) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_notice = std::move(sink);
}

// The root set by SetStoreRoot wins over CRV_REGISTRY_ROOT, and both get a subfolder per hive:
// "/srv/x" gives "/srv/x/user" and "/srv/x/machine". Without either, the machine hive has a fixed
// place and the user's follows XDG_CONFIG_HOME, if absolute, or the home folder. Empty means that
// no home is known.
std::string StoreFolder(Hive hive) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::string root;
    if (g_root) {
        root = *g_root;
    } else if (const char* env = std::getenv("CRV_REGISTRY_ROOT"); env && *env) {
        root = env;
    }
    if (!root.empty()) return root + (hive == Hive::CurrentUser ? "/user" : "/machine");
    if (hive == Hive::LocalMachine) return "/var/lib/corvane-registry";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/corvane-registry";
    const std::string home = user::HomeFolder();
    return home.empty() ? std::string() : home + "/.config/corvane-registry";
}

// The reason goes to *problem, which may be null.
bool CheckStoreFolder(Hive hive, std::string* problem) {
    const std::string folder = StoreFolder(hive);
    if (folder.empty()) {
        if (problem) *problem = "the user has no home folder";
        return false;
    }
    return security::IsPrivateFolder(folder, problem);
}

void SetStoreRoot(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (folder.empty()) {
        g_root.reset();
    } else {
        g_root = folder;
    }
}

std::uint32_t QueryValue(Hive hive, const std::string& key, const std::string& name, std::uint32_t* type,
                         std::vector<std::uint8_t>* data) {
    rapidjson::Document doc;
    // No reason is asked for, so a hive that cannot be read looks the same as one without the key.
    Load(hive, &doc);
    rapidjson::Value* k = FindMember(doc, key);
    if (!k) return kStatusNotFound;
    rapidjson::Value* v = FindMember(*k, name);
    if (!v || !v->IsObject()) return kStatusNotFound;
    rapidjson::Value* t = FindMember(*v, "type");
    rapidjson::Value* d = FindMember(*v, "data");
    // An entry with a missing or mistyped part reads as not found, as does bad hex below. The
    // outputs, either of which may be null, are set only on success.
    if (!t || !t->IsUint() || !d || !d->IsString()) return kStatusNotFound;
    std::vector<std::uint8_t> bytes;
    if (!Unhex(d->GetString(), d->GetStringLength(), &bytes)) return kStatusNotFound;
    if (type) *type = t->GetUint();
    if (data) *data = std::move(bytes);
    return kStatusSuccess;
}

// True also for a key stored as something other than an object, although QueryValue finds nothing
// in it and SetValue refuses it.
bool KeyExists(Hive hive, const std::string& key) {
    rapidjson::Document doc;
    Load(hive, &doc);
    return FindMember(doc, key) != nullptr;
}

std::uint32_t SetValue(Hive hive, const std::string& key, const std::string& name, std::uint32_t type,
                       const void* data, std::size_t size) {
    // Taken before loading and held until the return; loading first could overwrite what another
    // process saved in between.
    HiveLock lock(hive);
    rapidjson::Document doc;
    if (!LoadForChange(hive, &doc)) return kStatusBadDatabase;
    auto& alloc = doc.GetAllocator();
    rapidjson::Value* k = FindMember(doc, key);
    if (k && !k->IsObject()) return BadKey(hive, key);
    if (!k) {
        doc.AddMember(rapidjson::Value(key.c_str(), alloc), rapidjson::Value(rapidjson::kObjectType), alloc);
        // Looked up again because AddMember returns the enclosing object, not the new key.
        k = FindMember(doc, key);
    }
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("type", type, alloc);
    // The bytes 01 00 00 00 are stored as "01000000". The text is copied into the document's
    // allocator below, since this string ends with the function.
    std::string hex = Hex(static_cast<const std::uint8_t*>(data), size);
    entry.AddMember("data", rapidjson::Value(hex.c_str(), alloc), alloc);
    // An existing entry is replaced whole, type included, and keeps the spelling of its name. Both
    // branches move the new entry into the document.
    if (rapidjson::Value* v = FindMember(*k, name)) {
        *v = entry;
    } else {
        k->AddMember(rapidjson::Value(name.c_str(), alloc), entry, alloc);
    }
    return Save(hive, doc);
}

std::uint32_t DeleteValue(Hive hive, const std::string& key, const std::string& name) {
    HiveLock lock(hive);
    rapidjson::Document doc;
    if (!LoadForChange(hive, &doc)) return kStatusBadDatabase;
    rapidjson::Value* k = FindMember(doc, key);
    if (!k) return kStatusNotFound;
    if (!k->IsObject()) return BadKey(hive, key);
    // Every entry of the name goes: a hive written by hand may hold it twice
    // (names differ only in case), and the next one would read as the value.
    bool found = false;
    // The index stays after an erase, because the following member moves into the free place.
    for (rapidjson::SizeType i = 0; i < k->MemberCount();) {
        auto member = k->MemberBegin() + i;
        if (member->name.IsString() && SameName(member->name.GetString(), name)) {
            k->EraseMember(member);
            found = true;
        } else {
            ++i;
        }
    }
    // The hive is written only if something was removed. The key stays even when its last value
    // goes, so KeyExists still finds it.
    return found ? Save(hive, doc) : kStatusNotFound;
}

}  // namespace platform::registry

// The worker's small helpers, its per-download data and the real facts of
// the machine it runs on.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/file/file.h"
#include "base/hash/hash.h"
#include "base/process/process.h"
#include "base/registry/registry.h"
#include "base/signature/certificate_table.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/folder_repair.h"
#include "bootstrapper/log.h"
#include "crv_json/json.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/local_peer.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/user.h"

namespace Bootstrapper {

namespace fs = std::filesystem;

// Supplies the worker's text and id helpers, the data embedded in an executable, and the real
// machine behind WorkerSystem. LoadEmbeddedMetadata reads the certificate table through
// StreamReader, takes the first download-data entry and lets ParseEmbeddedMetadata turn it into a
// record. CreateUuidString feeds both the stored user id and the session hash. WorkerSystem::Real
// fills a set of callables that the state handlers use for signatures, launches and the registry.
// FormatTextList writes a list as "{[0]=a, [1]=b}", and an empty one as "{}".
std::ostream& FormatTextList(std::ostream& stream, const std::vector<std::string>& list)
{
    stream << "{";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            stream << ", ";
        }
        stream << "[" << i << "]=" << list[i];
    }
    return stream << "}";
}

// Adds a separator only where one is needed: "/opt" and "/opt/" both give "/opt/Ostrana". An empty
// path gives the relative name "Ostrana", not a folder at the root.
std::string AppendOstranaFolder(const std::string& path)
{
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        return path + "/Ostrana";
    }
    return path + "Ostrana";
}

bool ContainsSetup(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 can be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("setup") != std::string::npos;
}

std::string CreateUuidString()
{
    // Version 4: random bits from the system's source, with the version and
    // variant bits set.
    std::random_device source;
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 4) {
        // Each 32-bit word fills four bytes, lowest byte first, so four calls fill all 16.
        const unsigned int word = source();
        for (int j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    // Keeps the low bits and forces the high ones: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the closing zero make exactly 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Returns the stored id, or creates and stores one when fewer than 36 characters come back. The
// buffer starts zeroed, so its length is defined even if nothing was written to it.
std::string GetUserUuid()
{
    char buffer[64] = {};
    Corvane::Registry::GetUserUUID(buffer, sizeof buffer);
    if (std::strlen(buffer) < 36) {
        const std::string uuid = CreateUuidString();
        std::snprintf(buffer, sizeof buffer, "%s", uuid.c_str());
        Corvane::Registry::SetUserUUID(buffer);
    }
    return buffer;
}

// Leaves out untouched and returns false when the process has no known user.
bool GetProcessUserSid(std::uint32_t processId, std::string* out)
{
    // A user of this system has no domain SID: the form of a Unix user's
    // identity ("S-1-22-1-<uid>"), which the agent reports too.
    const std::int64_t uid = platform::local_peer::ProcessUid(static_cast<int>(processId));
    if (uid < 0) {
        return false;
    }
    *out = "S-1-22-1-" + std::to_string(uid);
    return true;
}

// The result of the lookup is not passed on; an empty string means that the user could not be
// found.
std::string GetCurrentUserSid()
{
    std::string sid;
    GetProcessUserSid(platform::process::CurrentProcessId(), &sid);
    return sid;
}

// The decimal text of a 64-bit hash over a fresh UUID, at most 20 digits. Every call gives another
// value, so a caller has to keep the one it wants to reuse.
std::string GenerateSessionHash()
{
    const std::string uuid = CreateUuidString();
    return std::to_string(Corvane::Hash::FNV1a64NoCase(uuid.data(), uuid.size()));
}

std::string EncodeBase64(const std::string& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over and are padded to a full group: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An expired record answers as if nothing had been embedded. Only "session" and "client_id" are
// known; any other key gives an empty string.
std::string EmbeddedMetadata::GetString(const std::string& key) const
{
    if (expired) {
        return {};
    }
    if (key == "session") {
        return session;
    }
    if (key == "client_id") {
        return clientId;
    }
    return {};
}

// Encodes the original text as it was read, including members that this record does not hold as
// fields.
std::string EmbeddedMetadata::ToBase64() const
{
    return expired || text.empty() ? std::string() : EncodeBase64(text);
}

// Empty or unparsable text gives a default record, and a passed expiry gives one with only expired
// set. A record whose expires_at is absent or no string does not expire, while a string that is no
// number throws.
EmbeddedMetadata ParseEmbeddedMetadata(const std::string& text, std::int64_t nowMilliseconds)
{
    EmbeddedMetadata record;
    json::Object object;
    if (text.empty() || !json::ParseObject(text, object)) {
        return record;
    }
    if (auto expires = object.Find("expires_at"); expires && expires->IsString()) {
        const std::string value = expires->AsString();
        std::int64_t at = 0;
        // from_chars accepts a minus but no plus, so a plus is skipped by hand. "+1700" is then
        // read as 1700, and the check below refuses "+-5", which would otherwise pass as -5.
        const bool plus = !value.empty() && value[0] == '+';
        const char* begin = value.data() + (plus ? 1 : 0);
        const char* end = value.data() + value.size();
        auto [stop, error] = std::from_chars(begin, end, at);
        // A time that is no signed 64-bit decimal number ends the run.
        if (error != std::errc() || stop != end || begin == end || (plus && *begin == '-')) {
            throw std::invalid_argument("The expiry time of the embedded data is not a number");
        }
        // In milliseconds: the same comparison as in 100-nanosecond units,
        // without a product that overflows.
        if (nowMilliseconds >= at) {
            // Equal times count as expired too: with an expiry of 1000, the data is good at 999
            // and gone at 1000. The early return leaves session, client id and text empty.
            record.expired = true;
            return record;
        }
    }
    // A member that is missing or not a string reads as empty instead of failing the whole record.
    auto read = [&](const char* key) {
        auto member = object.Find(key);
        return member && member->IsString() ? member->AsString() : std::string();
    };
    record.session = read("session");
    record.clientId = read("client_id");
    record.text = text;
    return record;
}

namespace {

// Gives the certificate code random access to a file whose size is taken once, at construction.
// ReadAt moves the position of the shared stream although it is const, so one reader must not be
// used from two threads at once.
class StreamReader final : public Corvane::Signature::FileReader {
public:
    // errno is saved directly after the open, before another call can change it. This relies on
    // in_ being declared ahead of openError_.
    explicit StreamReader(const std::string& path) : in_(path, std::ios::binary), openError_(in_ ? 0 : errno)
    {
        in_.seekg(0, std::ios::end);
        size_ = in_ ? static_cast<std::uint64_t>(in_.tellg()) : 0;
    }
    // The system's error number when the file could not be opened, else 0.
    int OpenError() const { return in_.is_open() ? 0 : (openError_ != 0 ? openError_ : ENOENT); }
    std::uint64_t Size() const override { return size_; }
    // Reads all the requested bytes or returns false; a read cut short still may have changed the
    // buffer.
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override
    {
        // Compares against the remaining size because offset + size could overflow. With a size of
        // 100 and an offset of 90, a request for 20 fails as 20 > 10.
        if (offset > size_ || size > size_ - offset) {
            return false;
        }
        // An earlier short read leaves the stream in a failed state, in which the seek would not
        // work.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(in_.gcount()) == size;
    }

private:
    mutable std::ifstream in_;
    int openError_ = 0;
    std::uint64_t size_ = 0;
};

}  // namespace

// A file that cannot be opened or has no usable table gives an empty record and a debug line, not
// an error. The exception for a malformed expiry time does pass through to the caller.
EmbeddedMetadata LoadEmbeddedMetadata(const std::string& executablePath)
{
    StreamReader reader(executablePath);
    if (reader.OpenError() != 0) {
        LogMain(LOG_DEBUG, "Failed to extract certificate information. reason=Failed to open file for read. file=" +
                               executablePath + ", error=" + std::to_string(reader.OpenError()));
        return {};
    }
    Corvane::Signature::TableLayout layout;
    std::vector<Corvane::Signature::CertificateEntry> entries;
    std::string error;
    // An empty error text here means that the table was simply absent, which gets its own reason
    // in the log.
    if (!Corvane::Signature::LocateTable(reader, &layout, &error) || !layout.present) {
        LogMain(LOG_DEBUG, "Failed to extract certificate information. reason=" +
                               (error.empty() ? std::string("File does not contain any certificates") : error));
        return {};
    }
    // The entries before a malformed one still count.
    if (!Corvane::Signature::ReadEntries(reader, layout, &entries, &error)) {
        LogMain(LOG_DEBUG, "Failed to extract certificate information. reason=" + error);
    }
    for (const auto& entry : entries) {
        if (entry.type == Corvane::Signature::kEntryDownloadData) {
            std::string text(entry.data.begin(), entry.data.end());
            // Cuts the text at the first zero byte, so padding after the data does not reach the
            // JSON parser: "{}" followed by two zeros becomes "{}".
            text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            // The first download-data entry decides, even if it turns out to be empty or expired;
            // later ones are not looked at.
            return ParseEmbeddedMetadata(text, now);
        }
    }
    return {};
}

namespace {

// Windows starts the program named in this key's "Debugger" value in place of Agent.exe, so the
// value has to go before the agent is started.
const char kDebuggerKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";

}  // namespace

// The callables capture nothing from this function, so the returned set can outlive the call.
WorkerSystem WorkerSystem::Real()
{
    WorkerSystem s;
    s.isAdmin = [] { return platform::user::IsAdmin(); };
    // There is no system service to ask here: a user can always be switched
    // to when the elevator exists.
    s.isSecondaryLogonAvailable = [] { return true; };
    // An administrator needs no elevator, so either condition is enough.
    s.isElevationAvailable = [] { return platform::user::IsAdmin() || platform::process::IsElevatorAvailable(); };
    s.removeAgentDebuggerOverride = [] {
        namespace reg = platform::registry;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        // A query that fails counts as no override and gives true. False means that the value
        // exists but could not be deleted, which ExtractAgent answers with an elevated restart.
        if (reg::QueryValue(reg::Hive::LocalMachine, kDebuggerKey, "Debugger", &type, &data) !=
            reg::kStatusSuccess) {
            return true;
        }
        return reg::DeleteValue(reg::Hive::LocalMachine, kDebuggerKey, "Debugger") == reg::kStatusSuccess;
    };
    s.freeSpace = [](const std::string& path, std::uint64_t* bytes) {
        return platform::file::GetFreeSpace(path.c_str(), bytes);
    };
    s.countProcesses = [](const std::string& name, std::uint32_t* count) {
        *count = 0;
        return Corvane::Process::CountProcessesByName(name.c_str(), count);
    };
    s.takeInstanceLock = [](const std::string& path) {
        // Static, so the lock lasts until the process ends and is shared by all copies of this
        // callable. Once it is held, a later call returns Taken without looking at its path.
        static std::mutex guard;
        static std::unique_ptr<platform::file::ExclusiveLock> held;
        std::lock_guard<std::mutex> hold(guard);
        if (held) {
            return InstanceLock::Taken;
        }
        auto lock = std::make_unique<platform::file::ExclusiveLock>();
        if (lock->Acquire(path.c_str(), true)) {
            held = std::move(lock);
            return InstanceLock::Taken;
        }
        // A sharing violation means that somebody else holds the file. Any other error, such as a
        // folder that cannot be written, says nothing about a second instance and is reported as
        // Unavailable.
        return platform::file::GetLastError() == platform::file::kErrorSharingViolation ? InstanceLock::Held
                                                                                        : InstanceLock::Unavailable;
    };
    s.verifySignature = [](const std::string& path) { return Corvane::Process::VerifySignature(path.c_str()); };
    // Writes to refused only when the start failed for lack of trust; other failures leave it
    // alone. The caller must therefore set it up beforehand, as Respawn does.
    s.launch = [](const std::string& path, const std::vector<std::string>& arguments, bool elevate,
                  Corvane::Process::SignatureResult* refused) {
        Corvane::Process::LaunchParams params;
        params.arguments = arguments;
        Corvane::Process::LaunchResult result;
        Corvane::Process::SignatureResult signature;
        bool started = false;
        if (elevate) {
            // The elevated start checks the private copy it runs.
            params.elevation = Corvane::Process::LaunchParams::kElevated;
            started = Corvane::Process::LaunchProcess(path.c_str(), params, &result);
            if (!started && result.error.load() == Corvane::Process::LaunchResult::kErrorNotTrusted) {
                // The elevated start reports only an error code, so the file is checked once more
                // to get the details for the log.
                signature = Corvane::Process::VerifySignature(path.c_str());
                if (signature.status == Corvane::Process::SignatureResult::kTrusted) {
                    // The copy failed where the original passes: changed meanwhile.
                    signature.status = Corvane::Process::SignatureResult::kTrustFailed;
                }
            }
        } else {
            started = Corvane::Process::LaunchVerified(path.c_str(), params, &result, &signature);
        }
        if (!started && result.error.load() == Corvane::Process::LaunchResult::kErrorNotTrusted && refused) {
            *refused = signature;
        }
        return started;
    };
    s.fileVersion = [](const std::string& path) { return GetFileVersion(path); };
    s.repairPermissions = [](const std::string& path, int depth, bool force) {
        return RepairPathPermissions(path, depth, force);
    };
    s.currentUserSid = &GetCurrentUserSid;
    s.modulePath = [] { return platform::process::ModulePath(); };
    s.imagePath = [] { return platform::process::RunningImagePath(); };
    return s;
}

}  // namespace Bootstrapper

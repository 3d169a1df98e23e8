/*
 * Writes printf-style lines to log files under the settings of numbered channels. A line passes
 * through Enter, which takes the one lock and starts the log on first use, then FindSlot, which
 * picks the file's slot by name; VPrintf opens the file if it is closed and writes any header
 * before the line. A housekeeping thread closes files that stayed open or idle too long, and the
 * next line for such a file opens it again. Settings that a channel leaves unset come from channel
 * 0. Shutdown ends the log for good.
 */
#include "base/channellog/channel_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/file/file.h"
#include "base/memory/memory.h"
#include "base/module/using.h"
#include "base/process/process.h"
#include "base/thread/thread.h"
#include "base/time/time.h"

namespace Corvane::Log {

namespace {

constexpr int kSlots = 16;
constexpr std::size_t kMaxPath = 1004;
// Lines for this channel are accepted and go nowhere: VPrintf returns true before it looks for a
// slot.
constexpr std::uint32_t kChannelDropped = 4;

// A slot outlives its open file: after a close by age, name and headerWritten stay, so the file
// reopens without a second start header. The name is the caller's, before ExpandName.
struct Slot {
    std::string name;
    std::string path;
    File::StreamRecord* file = nullptr;
    std::uint32_t channel = 0;
    std::uint64_t openedMs = 0;
    std::uint64_t lastWriteMs = 0;
    bool headerWritten = false;
    bool reopen = false;
    bool used = false;
};

enum class State { NotStarted, Running, ShutDown };

struct LogState {
    // Recursive because LogThreadMain and Shutdown hold it while CloseExpiredFiles takes it again.
    std::recursive_mutex lock;
    // Atomic, as the housekeeping loop reads it without the lock.
    std::atomic<State> state{State::NotStarted};
    std::vector<Channel> channels;
    Slot slots[kSlots];
    std::time_t startTime = 0;
    long startFraction = 0;  // 100 µs units
    Thread::ThreadRecord* thread = nullptr;
};

LogState& S() {
    // Never destroyed: the housekeeping thread may still run during exit.
    static LogState* state = new LogState;
    return *state;
}

std::uint64_t DefaultNow() { return static_cast<std::uint64_t>(Time::GetMillisecondCounter()); }
std::atomic<std::uint64_t (*)()> g_now{DefaultNow};

std::uint64_t NowMs() { return g_now.load()(); }

std::string ComputerName() {
    char name[256];
    return System::GetComputerName(name);
}

struct LocalNow {
    struct tm tm;
    long fraction;  // 100 µs units
};

LocalNow Local() {
    struct timespec ts {};
    std::timespec_get(&ts, TIME_UTC);
    LocalNow out{};
    std::time_t t = ts.tv_sec;
    localtime_r(&t, &out.tm);
    // 123,456,789 ns give 1234, printed with four digits as ".1234".
    out.fraction = ts.tv_nsec / 100000;
    return out;
}

// The sleep is short so that the thread soon notices a shut-down; files are checked only on every
// 50th round, about every 5 seconds.
std::uint32_t LogThreadMain(void*) {
    int ticks = 0;
    while (S().state.load() == State::Running) {
        struct timespec pause {0, 100 * 1000000L};
        nanosleep(&pause, nullptr);
        if (++ticks % 50 == 0) {
            std::lock_guard<std::recursive_mutex> guard(S().lock);
            CloseExpiredFiles(false);
        }
    }
    return 0;
}

// Call with the lock held. The first call sets up channels 0 to 4; a higher number extends the
// list, so channel 7 gives eight entries. Growth can move the list, so a reference to a channel
// taken earlier may no longer be valid.
void EnsureChannels(std::uint32_t channel) {
    auto& channels = S().channels;
    if (channels.size() > channel && channels.size() >= 5) return;
    std::size_t wanted = channel + 1 < 5 ? 5 : channel + 1;
    if (channels.empty()) {
        Channel zero;
        zero.mode = "a";
        zero.firstHeader = StartHeader;
        zero.dayHeader = DateHeader;
        zero.maxOpenMs = 30000;
        zero.maxIdleMs = 15000;
        char folder[4096];
        if (Process::GetModuleDirectory(folder, sizeof folder)) zero.folder = folder;
        channels.push_back(zero);
        Channel quick = zero;
        // The limit is tested only by the periodic check, so such a file closes at about the next
        // check, not 1 ms after opening; lines in between share one opening.
        quick.maxOpenMs = 1;
        channels.push_back(quick);
        channels.push_back(quick);
        Channel muted = zero;
        muted.muted = true;
        channels.push_back(muted);
        channels.push_back(zero);
    }
    while (channels.size() < wanted) channels.emplace_back();
}

// Starts the log on first use. The lock is held on return.
bool Enter(std::uint32_t channel) {
    LogState& s = S();
    s.lock.lock();
    // Shut down is final. On false the lock is already released, so only a caller that got true
    // may unlock.
    if (s.state.load() == State::ShutDown) {
        s.lock.unlock();
        return false;
    }
    if (s.state.load() == State::NotStarted) {
        LocalNow now = Local();
        s.startTime = std::mktime(&now.tm);
        s.startFraction = now.fraction;
        // Set before the thread is created, since LogThreadMain ends as soon as it sees any other
        // state.
        s.state = State::Running;
        Thread::CreateThread(LogThreadMain, nullptr, &s.thread, "Corvane Log Thread", 64 * 1024);
    }
    EnsureChannels(channel);
    return true;
}

const Channel& Zero() { return S().channels[0]; }

// A null mode, a zero limit or an empty folder means unset, here and in the next three functions.
// Channel 0 has no further fallback and needs a mode of its own.
const char* ModeOf(const Channel& c) { return c.mode ? c.mode : Zero().mode; }
std::uint32_t MaxOpen(const Channel& c) { return c.maxOpenMs ? c.maxOpenMs : Zero().maxOpenMs; }
std::uint32_t MaxIdle(const Channel& c) { return c.maxIdleMs ? c.maxIdleMs : Zero().maxIdleMs; }
const std::string& FolderOf(const Channel& c) { return c.folder.empty() ? Zero().folder : c.folder; }

void CloseSlot(Slot& slot) {
    if (slot.file) File::Close(slot.file);
    slot.file = nullptr;
}

void WriteText(Slot& slot, const std::string& text) {
    if (slot.file && !text.empty()) File::Write(slot.file, text.data(), static_cast<std::uint32_t>(text.size()));
}

// On 5 March 2024 at 14:07:09, %T becomes 240305-140709 and %Y becomes 240305; %% gives one
// percent sign. Any other percent sign, also one at the end, stays as it is.
std::string ExpandName(const std::string& name, const struct tm& tm) {
    std::string out;
    char piece[32];
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 1 < name.size()) {
            const char next = name[i + 1];
            if (next == 'T') {
                std::snprintf(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                out += piece;
                ++i;
                continue;
            }
            if (next == 'Y') {
                std::snprintf(piece, sizeof piece, "%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
                out += piece;
                ++i;
                continue;
            }
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

bool BuildPath(const Channel& channel, const char* fileName, std::string* path) {
    std::string folder = FolderOf(channel);
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
    std::string name = fileName;
    // Only the part behind the last '/' is expanded. For "a/b/x-%Y.log" the folder grows by "a/b/"
    // as written, and is created before the file is opened.
    std::size_t cut = name.find_last_of('/');
    if (cut != std::string::npos) {
        folder += name.substr(0, cut + 1);
        name = name.substr(cut + 1);
        File::CreateDirectory(folder.c_str(), false);
    }
    LocalNow now = Local();
    *path = folder + ExpandName(name, now.tm);
    // Refused rather than cut: a cut path names another file.
    return path->size() <= kMaxPath;
}

// Gives the slot of this name, else an unused one, else one cleared for reuse. A new slot stays
// unused until VPrintf has opened its file.
Slot* FindSlot(const char* fileName) {
    LogState& s = S();
    for (Slot& slot : s.slots) {
        if (slot.used && slot.name == fileName) return &slot;
    }
    for (Slot& slot : s.slots) {
        if (!slot.used) return &slot;
    }
    // With all 16 slots taken, the closed file written longest ago gives way, and an open one only
    // if none is closed. The evicted name loses its headerWritten, so it gets a start header again
    // when it returns.
    Slot* oldest = nullptr;
    for (Slot& slot : s.slots) {
        if (!slot.file && (!oldest || slot.lastWriteMs < oldest->lastWriteMs)) oldest = &slot;
    }
    if (!oldest) {
        for (Slot& slot : s.slots) {
            if (!oldest || slot.lastWriteMs < oldest->lastWriteMs) oldest = &slot;
        }
    }
    CloseSlot(*oldest);
    *oldest = Slot{};
    return oldest;
}

}  // namespace

// The time shown is that of the first call that started the log, so files opened hours apart carry
// the same one.
std::string StartHeader() {
    LogState& s = S();
    struct tm tm {};
    localtime_r(&s.startTime, &tm);
    char text[4096];
    std::snprintf(text, sizeof text,
                  "\n#-----------------------------------------------------------\n# System started at "
                  "%04d-%02d-%02d %02d:%02d:%02d.%04ld\n# system: %s\n"
                  "#-----------------------------------------------------------\n",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.startFraction,
                  ComputerName().c_str());
    return text;
}

std::string DateHeader() {
    LocalNow now = Local();
    char text[4096];
    std::snprintf(text, sizeof text,
                  "\n#-----------------------------------------------------------\n# %04d-%02d-%02d\n# system: %s\n"
                  "#-----------------------------------------------------------\n",
                  now.tm.tm_year + 1900, now.tm.tm_mon + 1, now.tm.tm_mday, ComputerName().c_str());
    return text;
}

bool IsChannelEnabled(std::uint32_t channel) {
    if (!Enter(channel)) return false;
    bool enabled = !S().channels[channel].muted && !Zero().muted;
    S().lock.unlock();
    return enabled;
}

bool ConfigureChannel(std::uint32_t channel, const Channel& settings) {
    if (!Enter(channel)) return false;
    // Replaces the whole entry. Time limits apply to files already open, while folder and mode
    // count only at the next opening.
    S().channels[channel] = settings;
    S().lock.unlock();
    return true;
}

void SetChannelMuted(std::uint32_t channel, bool muted) {
    if (!Enter(channel)) return;
    S().channels[channel].muted = muted;
    S().lock.unlock();
}

bool Printf(std::uint32_t channel, const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = VPrintf(channel, fileName, format, args);
    va_end(args);
    return ok;
}

// False only after shut-down; a muted channel, a refused path or a failed open drops the line and
// still returns true. No line end is added, so the format must bring its own.
bool VPrintf(std::uint32_t channel, const char* fileName, const char* format, va_list args) {
    if (!Enter(channel)) return false;
    // Takes over the lock that Enter left held, so that every return below releases it.
    std::unique_lock<std::recursive_mutex> guard(S().lock, std::adopt_lock);
    const Channel& c = S().channels[channel];
    if (c.muted || Zero().muted || channel == kChannelDropped || !fileName || !format) return true;
    Slot* slot = FindSlot(fileName);
    if (slot->file && slot->reopen) CloseSlot(*slot);
    if (!slot->file) {
        std::string path;
        if (!BuildPath(c, fileName, &path)) return true;
        // Any mode that does not start with 'a' truncates, also when a file closed for its age is
        // opened again.
        const bool append = ModeOf(c)[0] == 'a';
        // Asked before Open, which may create the file and so hide that it is new.
        const bool existed = File::Exists(path.c_str()) == File::kKindFile;
        const std::uint32_t flags =
            File::kOpenWrite | File::kOpenShareRead | (append ? File::kOpenAppend : File::kOpenTruncate);
        if (!File::Open(path.c_str(), flags, &slot->file)) {
            slot->file = nullptr;
            return true;
        }
        slot->used = true;
        slot->name = fileName;
        slot->path = path;
        slot->channel = channel;
        slot->openedMs = slot->lastWriteMs = NowMs();
        slot->reopen = false;
        std::string (*first)() = c.firstHeader ? c.firstHeader : Zero().firstHeader;
        std::string (*day)() = c.dayHeader ? c.dayHeader : Zero().dayHeader;
        // The start header comes once per slot. The day header marks a reopened slot whose path
        // did not exist yet, such as a %Y name after midnight; a file still open then keeps its
        // old path until it is closed.
        if (!slot->headerWritten) {
            if (first) WriteText(*slot, first());
            slot->headerWritten = true;
        } else if (!existed && day) {
            WriteText(*slot, day());
        }
    }
    std::string line;
    if (!c.noTimeStamp && !Zero().noTimeStamp) {
        LocalNow now = Local();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%04ld ", now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec,
                      now.fraction);
        line = stamp;
    }
    // Measuring uses up an argument list, so it works on a copy and leaves args for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        // One byte more than the text, for the terminator that vsnprintf writes; the resize below
        // drops it again.
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
        line += text;
    }
    WriteText(*slot, line);
    slot->lastWriteMs = NowMs();
    return true;
}

void CloseExpiredFiles(bool force) {
    LogState& s = S();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.channels.empty()) return;
    const std::uint64_t now = NowMs();
    for (Slot& slot : s.slots) {
        if (!slot.file) continue;
        // Forced, every open file goes, however recently it was used.
        const Channel& c = slot.channel < s.channels.size() ? s.channels[slot.channel] : s.channels[0];
        // Both ages are in milliseconds, and a file at exactly its limit stays: with 30000, it
        // closes from 30001 on.
        const auto sinceOpen = static_cast<std::uint32_t>(now - slot.openedMs);
        const auto sinceWrite = static_cast<std::uint32_t>(now - slot.lastWriteMs);
        if (force || sinceOpen > MaxOpen(c) || sinceWrite > MaxIdle(c)) CloseSlot(slot);
    }
}

int OpenFileCount() {
    std::lock_guard<std::recursive_mutex> guard(S().lock);
    int n = 0;
    for (const Slot& slot : S().slots) n += slot.file != nullptr;
    return n;
}

void SetClock(std::uint64_t (*nowMs)()) { g_now = nowMs ? nowMs : DefaultNow; }

void Shutdown() {
    LogState& s = S();
    Thread::ThreadRecord* thread = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        if (s.state.load() != State::Running) {
            s.state = State::ShutDown;
            return;
        }
        s.state = State::ShutDown;
        thread = s.thread;
        s.thread = nullptr;
    }
    // Waits without the lock, because the thread may need it for a last check before it can end.
    if (thread) {
        Thread::WaitForThread(thread);
        Thread::CloseThread(thread);
    }
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    // Must come before the two steps below: with no channels CloseExpiredFiles returns at once,
    // and a cleared slot has lost its file record.
    CloseExpiredFiles(true);
    for (Slot& slot : s.slots) slot = Slot{};
    s.channels.clear();
}

namespace {
// At exit the log module's shut-down joins the housekeeping thread and closes
// every file.
Using::ModuleUse g_module("Corvane::Log", &Shutdown);
}  // namespace

}  // namespace Corvane::Log

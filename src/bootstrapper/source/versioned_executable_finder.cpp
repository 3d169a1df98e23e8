/*
 * Finds the highest numbered folder beside a given executable path that holds an executable of the
 * same name, such as Agent.123/Agent.exe for Agent.exe. The scan splits the path and walks the
 * folder; each entry comes back through OnEntry, is filtered by channel, checked for its
 * executable and compared with the best so far. If the requested channels give no version, a
 * second walk accepts the others too. A negative best version means that nothing was found.
 */
#include "bootstrapper/versioned_executable_finder.h"

#include <limits>

#include "base/file/file.h"
#include "base/text/string.h"

// PCRE2 needs this before its header is included; 8 selects the functions that work on byte
// strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace Bootstrapper {

namespace {

// The longest path the walk keeps as its result.
constexpr std::size_t kLongestPath = 259;

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Corvane::String::EqualsNoCaseN(text.c_str(), prefix.c_str(), prefix.size());
}

// The walk takes a plain function, so the finder travels as the context pointer that Walk passes
// in.
bool OnEntry(const Corvane::File::ForEachEntry& entry)
{
    return static_cast<VersionedExecutableFinder*>(entry.context)->OnVersionedExecutableFound(entry.name,
                                                                                            entry.isDirectory);
}

}  // namespace

// A mask of 0 would match no channel, so it stands for the release channel.
VersionedExecutableFinder::VersionedExecutableFinder(std::uint32_t channelMask)
    : channelMask_(channelMask == 0 ? kChannelRelease : channelMask)
{
}

void VersionedExecutableFinder::ScanVersionedExecutables(const char* executablePath)
{
    if (!executablePath) {
        return;
    }
    const std::string path = executablePath;
    const std::size_t cut = path.find_last_of("/\\");
    folder_ = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    // Reduces repeated separators at the end to one: "a//" becomes "a/", and a lone "/" stays.
    while (folder_.size() > 1 && (folder_[folder_.size() - 2] == '/' || folder_[folder_.size() - 2] == '\\')) {
        folder_.pop_back();
    }
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::size_t dot = name.find_last_of('.');
    baseName_ = (dot == std::string::npos ? name : name.substr(0, dot)).substr(0, kLongestPath);
    Walk();
    // The first walk found no version, so the mask is opened to all channels and the folder is
    // walked again.
    if (bestVersion_ < 0) {
        channelMask_ = 0xFFFFFFFFu;
        Walk();
    }
}

void VersionedExecutableFinder::Walk()
{
    // The listing needs a real name for the current folder, while folder_ stays empty so that
    // result paths get no "./" in front.
    const std::string where = folder_.empty() ? std::string(".") : folder_;
    Corvane::File::ForEachFile(where.c_str(), this, &OnEntry, 0);
}

bool VersionedExecutableFinder::MatchChannelPrefix(const std::string& entry, std::uint32_t* channel) const
{
    // The longer prefixes are tested first, because "Agent.beta.5" also begins with "Agent." and
    // would pass as a release.
    if (StartsWithNoCase(entry, baseName_ + ".beta.")) {
        *channel = kChannelBeta;
    } else if (StartsWithNoCase(entry, baseName_ + ".ptr.")) {
        *channel = kChannelPtr;
    } else if (StartsWithNoCase(entry, baseName_ + ".")) {
        *channel = kChannelRelease;
    } else {
        *channel = 0;
    }
    // An entry without a known prefix has channel 0, which no mask can match.
    return (*channel & channelMask_) != 0;
}

bool VersionedExecutableFinder::VersionedExecutableExists(const std::string& entry, std::string* path) const
{
    *path = folder_ + entry + "/" + baseName_ + ".exe";
    return Corvane::File::Exists(path->c_str()) == Corvane::File::kKindFile;
}

// Takes the digits at the end of the name: "Agent.beta.123" gives 123, and "Agent." with no digits
// gives 0. A name that does not fit, or a number too large, gives -1.
std::int32_t VersionedExecutableFinder::ParseVersionedExecutableName(const std::string& name) const
{
    // The base name stands literally, whatever characters it holds; the name
    // must end at the digits (no line break before the end either).
    const std::string pattern = "^\\Q" + baseName_ + "\\E\\.(?:\\w+\\.)?(\\d*)$";
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                     PCRE2_DOLLAR_ENDONLY, &errorCode, &errorOffset, nullptr);
    if (!code) {
        return -1;
    }
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    std::int32_t version = -1;
    // The result is one more than the highest group that matched, so 2 means that the digits'
    // group is set.
    if (match && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr) >= 2) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        std::int64_t value = 0;
        version = 0;
        for (PCRE2_SIZE i = ovector[2]; i < ovector[3]; ++i) {
            value = value * 10 + (name[i] - '0');
            // The sum is kept in 64 bits so that the limit is tested before narrowing: 2147483648
            // gives -1.
            if (value > std::numeric_limits<std::int32_t>::max()) {
                version = -1;
                break;
            }
            version = static_cast<std::int32_t>(value);
        }
    }
    pcre2_match_data_free(match);
    pcre2_code_free(code);
    return version;
}

bool VersionedExecutableFinder::OnVersionedExecutableFound(const std::string& entry, bool isFolder)
{
    std::uint32_t channel = 0;
    std::string candidate;
    // The name is tested before the file, so the disk is asked only about folders of a wanted
    // channel.
    if (!isFolder || !MatchChannelPrefix(entry, &channel) || !VersionedExecutableExists(entry, &candidate)) {
        return true;
    }
    const std::int32_t version = ParseVersionedExecutableName(entry);
    // Of two folders with the same version the first one found stays. A path of 259 characters or
    // more is passed over.
    if (version > bestVersion_ && candidate.size() < kLongestPath) {
        bestVersion_ = version;
        bestPath_ = candidate;
    }
    return true;
}

}  // namespace Bootstrapper

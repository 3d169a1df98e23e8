#pragma once
// The versioned copies of an executable kept in folders beside it: the base
// name, a dot and a number for a release (Agent.12), ".beta." or ".ptr." in
// place of the dot for the test channels (Agent.beta.20), each folder holding
// its own copy of the executable (Agent.12/Agent.exe).

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Channel bits; a mask of 0 counts as release only.
enum : std::uint32_t { kChannelRelease = 1, kChannelBeta = 2, kChannelPtr = 4 };

class VersionedExecutableFinder {
public:
    explicit VersionedExecutableFinder(std::uint32_t channelMask);

    // Walks the executable's own folder for the highest version of the
    // channels asked for; when there is none, once more for every channel.
    // A null path does nothing.
    void ScanVersionedExecutables(const char* executablePath);

    // The channel of a folder name by its prefix (0 for none), and whether
    // the mask accepts it.
    bool MatchChannelPrefix(const std::string& entry, std::uint32_t* channel) const;
    // The executable inside the folder entry, when it is an existing file.
    bool VersionedExecutableExists(const std::string& entry, std::string* path) const;
    // The number at the end of the folder name (0 without digits), or -1 when
    // the name does not have the form, or the number does not fit.
    std::int32_t ParseVersionedExecutableName(const std::string& name) const;
    // One entry of the folder walk; true, so that the walk goes on.
    bool OnVersionedExecutableFound(const std::string& entry, bool isFolder);

    const std::string& BaseName() const { return baseName_; }
    std::int32_t BestVersion() const { return bestVersion_; }
    const std::string& BestPath() const { return bestPath_; }

private:
    void Walk();

    std::string folder_;  // with its separator
    std::string baseName_;
    std::uint32_t channelMask_;
    std::int32_t bestVersion_ = -1;
    std::string bestPath_;
};

}  // namespace Bootstrapper

/*
 * Declares look-ups by name in configuration text and the two structs that gather the results.
 * BuildConfig holds the keys and sizes for one build, CdnConfig the archive lists and index sizes
 * of the content network. The Parse method of each takes the text with its length, plus the
 * configuration's own key.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "game/vaxo/key.h"

namespace vaxo {

// The key=value parser of build and CDN configurations. Results: 1 found,
// 0 absent, -1 malformed text.
namespace Config {
int FindValue(const char* text, size_t length, const char* name, const char** value, size_t* valueLength);
size_t CountValues(const char* text, size_t length, const char* name);
int GetKeys(const char* text, size_t length, const char* name, Key* keys, size_t count);
int GetKey(const char* text, size_t length, const char* name, Key* key);
int GetStrings(const char* text, size_t length, const char* name, const char** strings, size_t count, char* buffer,
               size_t bufferSize);
// A bool cannot tell an absent name from malformed text, as the int results above do.
bool GetKeyList(const char* text, size_t length, const char* name, std::vector<Key>& keys);
bool GetUInt64List(const char* text, size_t length, const char* name, std::vector<uint64_t>& values);
}  // namespace Config

struct BuildConfig {
    Key key;
    Key root;
    Key patch[2];
    Key patchConfig;
    Key download[2];
    Key partialPriority;
    Key install[2];
    Key encoding[2];
    Key vfsRoot[2];
    // These sizes are 32-bit, unlike those in CdnConfig, so a value of 4 GiB or more does not fit.
    uint32_t encodingSize[2] = {};
    uint32_t patchSize[2] = {};
    uint32_t downloadSize[2] = {};
    uint32_t installSize[2] = {};
    uint32_t vfsRootSize[2] = {};
    bool plainData = false;

    bool Parse(const char* text, size_t length, const Key& configKey);
};

struct CdnConfig {
    Key key;
    std::vector<Key> archives;
    // Check the length before indexing this by archive number, since archives can be filled while
    // this is empty.
    std::vector<uint64_t> archiveIndexSizes;  // empty when the name is absent
    std::vector<Key> patchArchives;
    std::vector<uint64_t> patchArchiveIndexSizes;
    Key archiveGroup;
    Key patchArchiveGroup;
    uint64_t archiveGroupIndexSize = 0;
    uint64_t patchArchiveGroupIndexSize = 0;
    Key fileIndex;
    uint64_t fileIndexSize = 0;
    Key patchFileIndex;
    uint64_t patchFileIndexSize = 0;

    size_t ArchiveCount() const { return archives.size(); }
    bool Parse(const char* text, size_t length, const Key& configKey);
    void SetArchives(const Key* keys, const uint64_t* sizes, size_t count, bool patch);
};

}  // namespace vaxo

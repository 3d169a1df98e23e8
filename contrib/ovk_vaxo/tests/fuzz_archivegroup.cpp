// Up to three archive indexes from arbitrary bytes, merged into a group on
// disk and looked up through it: every key held by exactly one well-ordered
// index must come back with that archive's key and its span.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <ovk/base/md5.h>

#include "game/vaxo/staticarchiveindex.h"
#include "game/vaxo/staticarchiveindexgroup.h"

namespace {

// What reading the indexes directly says about one key. A repeat overwrites archive and span, so
// they are a usable expectation only while times is 1.
struct Found {
    uint32_t archive = 0;
    vaxo::Span span;
    int times = 0;
};

const std::filesystem::path& Folder()
{
    static const std::filesystem::path folder = [] {
        static const auto path = std::filesystem::temp_directory_path() / ("crv-fuzz-group-" + std::to_string(::getpid()));
        // The handler's lambda captures nothing, so path has to be static; it is built before the
        // handler is registered and therefore outlives it.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
        return path;
    }();
    return folder;
}

// The key that names an index: MD5 of its checksum and footer.
vaxo::Key IndexKey(const std::vector<uint8_t>& bytes)
{
    const size_t size = bytes.size();
    // Needs at least 20 bytes, or the subtractions wrap. With 100 bytes and an 8 at offset 87, the
    // last 28 are hashed; a 200 there exceeds the 80 available, so only the last 20 are.
    const size_t tail = 20 + (bytes[size - 13] <= size - 20 ? bytes[size - 13] : 0);
    uint8_t digest[16];
    ovk::Md5Digest(digest, bytes.data() + size - tail, tail);
    return vaxo::Key(digest, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t count = data[0] % 3 + 1;
    std::vector<std::vector<uint8_t>> blobs;
    size_t pos = 1;
    for (size_t i = 0; i < count; ++i) {
        size_t length = size - pos;
        if (i + 1 < count) {
            if (size - pos < 2)
                return 0;
            // Each blob but the last has a two-byte little-endian length, cut to what remains:
            // 0x20 0x01 asks for 288 bytes. The last blob takes the rest.
            length = std::min<size_t>(data[pos] | data[pos + 1] << 8, size - pos - 2);
            pos += 2;
        }
        blobs.emplace_back(data + pos, data + pos + length);
        pos += length;
        if (blobs.back().size() < 20)
            return 0;
    }

    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
    std::filesystem::create_directories(Folder());
    std::vector<vaxo::Key> keys;
    std::map<vaxo::Key, Found> held;
    bool ordered = true;
    for (size_t i = 0; i < count; ++i) {
        const vaxo::Key key = IndexKey(blobs[i]);
        // Equal keys would share one file name, the later blob overwriting the earlier.
        for (const auto& other : keys)
            if (other == key)
                return 0;
        keys.push_back(key);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Open reads the file.
        std::ofstream(Folder() / (key.ToString() + ".index"), std::ios::binary)
            .write(reinterpret_cast<const char*>(blobs[i].data()), static_cast<std::streamsize>(blobs[i].size()));
        // What the index holds, read through the index itself.
        vaxo::StaticArchiveIndexPtr index(new vaxo::StaticArchiveIndex());
        if (index->Open(Folder().c_str(), key) != vaxo::E_SUCCESS)
            return 0;
        std::vector<vaxo::Span> spans;
        std::vector<vaxo::Key> entries;
        vaxo::Key previous;
        uint64_t total = 0;
        for (uint32_t b = 0; b < index->Layout().numBlocks && b < 64; ++b) {
            if (index->ReadBlockEntries(b, &spans, &entries) == 0) {
                ordered = false;
                break;
            }
            for (size_t e = 0; e < entries.size(); ++e, ++total) {
                // previous carries over from block to block, so keys must rise strictly through
                // the whole index; a key repeated within it clears ordered too.
                ordered = ordered && (total == 0 || previous < entries[e]);
                previous = entries[e];
                Found& f = held[entries[e]];
                f.archive = static_cast<uint32_t>(i);
                f.span = spans[e];
                ++f.times;
            }
        }
        // An index of more than 64 blocks was read only in part, so it counts as unordered. The
        // flag is shared: one such index turns off the comparison for the whole input.
        ordered = ordered && total == index->Layout().elementCount && index->Layout().numBlocks <= 64;
    }
    vaxo::StaticArchiveIndexGroup::Options options;
    options.folder = Folder().string();
    vaxo::StaticArchiveIndexGroupPtr group;
    if (vaxo::StaticArchiveIndexGroup::Create(&group, vaxo::Key(), keys.data(), keys.size(), nullptr, options) !=
        vaxo::E_SUCCESS)
        return 0;
    for (const auto& [key, found] : held) {
        vaxo::Span span;
        vaxo::Key archive;
        // The look-up runs even for keys whose result is not compared, so badly ordered groups are
        // still searched.
        const vaxo::Error e = group->Find(&span, &archive, key);
        // Look-ups take 9 to 16 key bytes.
        if (!ordered || found.times != 1 || key.size() < 9 || key.size() > 16)
            continue;
        if (e != vaxo::E_SUCCESS || archive != keys[found.archive] || span.offset != found.span.offset ||
            span.size != found.span.size)
            std::abort();
    }
    return 0;
}

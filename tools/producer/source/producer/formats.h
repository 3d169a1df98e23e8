#pragma once

#include <string>
#include <vector>

#include "producer/bytes.h"

namespace producer {

struct IndexEntry {
    Md5Key key{};
    uint64_t size = 0;
    uint64_t offset = 0;
};

struct IndexWidths {
    uint32_t keyBytes = 16;
    uint32_t sizeBytes = 4;
    uint32_t offsetBytes = 4;
    uint32_t checksumBytes = 8;
    uint32_t blockSizeKb = 4;
};

// An archive index over entries (sorted here by key; equal keys keep their order).
Bytes WriteArchiveIndex(std::vector<IndexEntry> entries, const IndexWidths& widths);
// The key that names an index: MD5 of its last checksumBytes + 20 bytes.
Md5Key IndexKey(const Bytes& index, uint32_t checksumBytes);

struct ArchiveContents {
    std::vector<IndexEntry> entries;
    IndexWidths widths;
};
// The merged index of a group of archives, in archive order.
Bytes WriteGroupIndex(const std::vector<ArchiveContents>& archives);

struct EncodingRecord {
    Md5Key cKey{};
    uint64_t cSize = 0;
    std::vector<Md5Key> eKeys;
    std::vector<uint64_t> eSizes;
    std::vector<std::string> eSpecs;
};
// The encoding table: header, E-spec texts, C/E page index and pages, E page
// index and pages, own E-spec text.
Bytes WriteEncodingTable(std::vector<EncodingRecord> records, uint32_t cePageKb, uint32_t ePageKb,
                         const std::string& ownESpec);

struct ManifestFile {
    std::string name;
    Md5Key cKey{};
    uint32_t size = 0;
};
struct ManifestTag {
    std::string name;
    uint16_t group = 1;
    std::vector<bool> bits;  // one per file
};
Bytes WriteInstallManifest(const std::vector<ManifestFile>& files, const std::vector<ManifestTag>& tags);

struct PatchRecord {
    Md5Key targetCKey{};
    uint64_t targetSize = 0;
    Md5Key sourceEKey{};
    uint64_t sourceSize = 0;
    Md5Key patchKey{};
    uint32_t patchSize = 0;
};
// The patch manifest; header and blocks. Its key is MD5 of the header (headerSize bytes).
Bytes WritePatchManifest(std::vector<PatchRecord> records, uint32_t blockExponent, size_t* headerSize);

// A binary patch from old to new: 32-byte header, then zlib control, diff and extra blocks.
Bytes MakePatch(const Bytes& oldData, const Bytes& newData);

// One control triplet: diffBytes from the base (plus the diff block), extraBytes
// from the extra block, then the base position moves by seek.
struct PatchTriplet {
    int64_t diffBytes = 0;
    int64_t extraBytes = 0;
    int64_t seek = 0;
};
// A binary patch written from its parts as they are given.
Bytes WritePatch(const std::vector<PatchTriplet>& triplets, const Bytes& diff, const Bytes& extra,
                 uint64_t newSize);

}  // namespace producer

/*
 * Reads a patch manifest, which lists for a target key the patches that lead to it from various
 * source keys. Load fetches the header and block table in one read, checks them against the
 * manifest's own key and keeps only the table. RecordSetIterator then fetches, verifies and parses
 * one block at a time, and FindPatch walks it from the beginning. Block contents are therefore
 * checked only when the iteration reaches them.
 */
#include "game/vaxo/clientpatchmanifest.h"

#include <cstring>

#include <ovk/base/md5.h>

#include "util/log.h"
#include "util/bigendian.h"

namespace vaxo {

namespace {

const char* const kCategory = "ClientPatchManifest";

}  // namespace

// Returns null on failure. A failed read is only logged, while a manifest with bad content also
// goes through the invalid lambda below.
crv::intrusive_ptr<ClientPatchManifest> ClientPatchManifest::Load(IQueryHandler* handler, const Key& key)
{
    if (!handler)
        return nullptr;
    std::vector<uint8_t> buffer(65536);
    QueryParams params;
    params.kind = QUERY_READ | QUERY_SIZE;
    params.key = key;
    params.span = {0, buffer.size()};
    params.data = buffer.data();
    const QueryResult r = handler->Execute(params);
    if (r.error != E_SUCCESS) {
        VAXO_LOGA(LOG_ERROR, kCategory, "error fetching patch manifest '%s': %s", key, r.error);
        return nullptr;
    }
    const uint64_t read = std::min<uint64_t>(r.transferred, buffer.size());
    // Common exit for bad content: logs the reason, sends a write query over the full reported
    // size of the manifest with no data pointer set, and returns null even if that query fails.
    auto invalid = [&](int level, const std::string& line) -> crv::intrusive_ptr<ClientPatchManifest> {
        VAXO_LOG(level, kCategory, line.c_str());
        QueryParams drop;
        drop.kind = QUERY_WRITE;
        drop.key = key;
        drop.span = {0, r.totalSize};
        drop.options = 0x1200;
        const QueryResult d = handler->Execute(drop);
        if (d.error != E_SUCCESS)
            VAXO_LOGA(LOG_ERROR, kCategory, "error invalidating patch manifest '%s': %s", key, d.error);
        return nullptr;
    };
    const std::string hex = key.ToString();
    const uint8_t* h = buffer.data();
    // Ten bytes is the fixed header: two magic bytes, version, three key sizes, block size
    // exponent, a two-byte block count and a flag byte.
    if (read < 10)
        return invalid(LOG_ERROR, "short read on patch manifest '" + hex + "'");
    if (h[0] != 'P' || h[1] != 'A')
        return invalid(LOG_ERROR, "not a patch manifest: '" + hex + "'");
    if (h[2] != 1 && h[2] != 2)
        return invalid(LOG_WARNING,
                       "unsupported patch manifest version " + std::to_string(h[2]) + " for '" + hex + "'");
    const char* names[3] = {"C-key", "O-key", "patch key"};
    for (int i = 0; i < 3; ++i)
        if (h[3 + i] == 0 || h[3 + i] > 16)
            return invalid(LOG_ERROR, std::string("invalid ") + names[i] + " size " + std::to_string(h[3 + i]) +
                                          " for patch manifest '" + hex + "'");
    // The exponent gives blocks from 4 KB (12) to 16 MB (24), which bounds the buffer LoadBlock
    // allocates.
    if (h[6] < 12 || h[6] > 24)
        return invalid(LOG_ERROR, "invalid block size for patch manifest '" + hex + "'");
    crv::intrusive_ptr<ClientPatchManifest> m(new ClientPatchManifest());
    m->m_handler = handler;
    m->m_key = key;
    m->m_cKeySize = h[3];
    const uint32_t oKeySize = h[4];
    m->m_patchKeySize = h[5];
    m->m_blockSize = 1u << h[6];
    const uint32_t count = static_cast<uint32_t>(internal::ReadBigEndian(h + 7, 2));
    if (h[9] & 1) {
        VAXO_LOGA(LOG_INFO, kCategory, "plain-data mode patch manifest '%s'", key);
        m->m_plainData = true;
    }
    if (count == 0)
        return invalid(LOG_ERROR, "invalid empty patch manifest '" + hex + "'");
    size_t extended = 0;
    if (h[9] & 2) {
        // The extension is two keys, two 4-byte values, a length byte and that much text. With
        // 16-byte keys fixed is 51 and the length byte is h[50]; a text of 5 bytes makes extended
        // 46. Testing read against fixed first keeps the access to the length byte inside the
        // data.
        const size_t fixed = 10 + m->m_cKeySize + oKeySize + 9;
        if (read < fixed || read < fixed + h[fixed - 1])
            return invalid(LOG_ERROR, "invalid extended header in patch manifest '" + hex + "'");
        const uint8_t* p = h + 10;
        m->m_extCKey = Key(p, m->m_cKeySize);
        p += m->m_cKeySize;
        m->m_extOKey = Key(p, oKeySize);
        p += oKeySize;
        m->m_extValue1 = static_cast<uint32_t>(internal::ReadBigEndian(p, 4));
        m->m_extValue2 = static_cast<uint32_t>(internal::ReadBigEndian(p + 4, 4));
        m->m_extText.assign(reinterpret_cast<const char*>(p + 9), h[fixed - 1]);
        extended = fixed - 10 + h[fixed - 1];
    }
    // A table entry is the block's first key, a 16-byte MD5 and a 4-byte offset, so 36 bytes with
    // 16-byte keys. One hundred such entries without an extension give a header of 3610 bytes.
    const uint64_t entrySize = m->m_cKeySize + 20u;
    const uint64_t headerSize = 10 + extended + count * entrySize;
    // The header must fit in the single 65536-byte read above, as there is no second read for the
    // rest.
    if (headerSize > 65536)
        return invalid(LOG_ERROR, "header too large in patch manifest '" + hex + "'");
    if (headerSize > read)
        return invalid(LOG_ERROR, "truncated patch manifest '" + hex + "'");
    uint8_t digest[16];
    ovk::Md5Digest(digest, h, headerSize);
    // The manifest's key is the MD5 of its header and table, so a key of another length cannot
    // match. The table is parsed only after this holds.
    if (key.size() != 16 || std::memcmp(digest, key.data(), 16) != 0)
        return invalid(LOG_ERROR, "key mismatch for patch manifest '" + hex + "' (header hash '" +
                                      Key(digest, 16).ToString() + "')");
    const uint8_t* e = h + 10 + extended;
    m->m_blocks.resize(count);
    for (uint32_t i = 0; i < count; ++i, e += entrySize) {
        Block& b = m->m_blocks[i];
        // Keys shorter than the field are padded with zeros.
        std::memset(b.firstKey, 0, sizeof(b.firstKey));
        std::memcpy(b.firstKey, e, m->m_cKeySize);
        std::memcpy(b.md5, e + m->m_cKeySize, 16);
        b.offset = static_cast<uint32_t>(internal::ReadBigEndian(e + m->m_cKeySize + 16, 4));
        // Neighbouring first keys may be equal but must not descend; the raw entries are compared,
        // so only m_cKeySize bytes count.
        if (i > 0 && std::memcmp(e - entrySize, e, m->m_cKeySize) > 0)
            return invalid(LOG_ERROR, "block table not sorted for patch manifest '" + hex + "'");
    }
    return m;
}

// Loads the first block at once, so that Current is usable straight away. If that fails, m_block
// jumps to the block count and the walk is over before it begins.
ClientPatchManifest::RecordSetIterator::RecordSetIterator(const ClientPatchManifest* manifest, uint32_t block)
    : m_manifest(manifest), m_block(block)
{
    while (!AtEnd() && !LoadBlock())
        m_block = static_cast<uint32_t>(m_manifest->m_blocks.size());
}

void ClientPatchManifest::RecordSetIterator::Next()
{
    if (AtEnd())
        return;
    if (++m_index < m_sets.size())
        return;
    ++m_block;
    // A block that fails to load ends the walk instead of being skipped, so the blocks after it
    // are not visited.
    if (!AtEnd() && !LoadBlock())
        m_block = static_cast<uint32_t>(m_manifest->m_blocks.size());
}

// Reads and parses block m_block. False means a failed read, a malformed record, a wrong checksum
// or no record sets; m_sets and m_index then keep their old values.
bool ClientPatchManifest::RecordSetIterator::LoadBlock()
{
    const ClientPatchManifest& m = *m_manifest;
    std::vector<uint8_t> buffer(m.m_blockSize);
    QueryParams params;
    params.kind = QUERY_READ;
    params.key = m.m_key;
    params.span = {m.m_blocks[m_block].offset, m.m_blockSize};
    params.data = buffer.data();
    const QueryResult r = m.m_handler->Execute(params);
    if (r.error != E_SUCCESS)
        return false;
    const size_t valid = static_cast<size_t>(std::min<uint64_t>(r.transferred, buffer.size()));
    // Source key, 5-byte source size, patch key, 4-byte patch size and one extra byte: 42 bytes
    // when both keys take 16.
    const size_t patchEntry = m.m_cKeySize + 5 + m.m_patchKeySize + 4 + 1;
    std::vector<RecordSet> sets;
    size_t pos = 0;
    for (;;) {
        if (pos >= m.m_blockSize)
            break;
        // The last block may end with the data, its record sets then having no zero byte after them.
        if (pos == valid && valid < m.m_blockSize && m_block + 1 == m.m_blocks.size())
            break;
        if (pos >= valid)
            return false;
        const uint8_t n = buffer[pos];
        if (n == 0) {
            ++pos;  // the zero byte is part of what the block's MD5 covers
            break;
        }
        // A record set is a count byte, the target key, a 5-byte size and n patch entries. With
        // 16-byte keys and n of 2 that is 22 + 84 = 106 bytes, all of which must lie within the
        // bytes received.
        if (n > 16 || pos + 6 + m.m_cKeySize > valid || pos + 6 + m.m_cKeySize + n * patchEntry > valid)
            return false;
        RecordSet set;
        set.targetCKey = Key(buffer.data() + pos + 1, m.m_cKeySize);
        set.targetSize = internal::ReadBigEndian(buffer.data() + pos + 1 + m.m_cKeySize, 5);
        const uint8_t* p = buffer.data() + pos + 6 + m.m_cKeySize;
        for (uint8_t i = 0; i < n; ++i, p += patchEntry) {
            PatchEntry entry;
            entry.sourceKey = Key(p, m.m_cKeySize);
            entry.sourceSize = internal::ReadBigEndian(p + m.m_cKeySize, 5);
            entry.patchKey = Key(p + m.m_cKeySize + 5, m.m_patchKeySize);
            entry.patchSize = internal::ReadBigEndian(p + m.m_cKeySize + 5 + m.m_patchKeySize, 4);
            entry.extra = p[m.m_cKeySize + 9 + m.m_patchKeySize];
            set.patches.push_back(entry);
        }
        sets.push_back(std::move(set));
        pos += 6 + m.m_cKeySize + n * patchEntry;
    }
    // Nothing of a block is handed out before its checksum holds.
    uint8_t digest[16];
    // Only the bytes parsed so far are hashed, so padding after the terminating zero byte is not
    // covered.
    ovk::Md5Digest(digest, buffer.data(), pos);
    // Refusing an empty block guarantees that a loaded one has a set for m_index 0.
    if (std::memcmp(digest, m.m_blocks[m_block].md5, 16) != 0 || sets.empty())
        return false;
    m_sets = std::move(sets);
    m_index = 0;
    return true;
}

// Scans the blocks in order without using their first keys, so a miss reads through to the end of
// the walk. The first match wins, and *out is left alone when nothing is found.
bool ClientPatchManifest::FindPatch(const Key& targetCKey, const Key& sourceKey, PatchEntry* out) const
{
    for (RecordSetIterator it = begin(); !it.AtEnd(); it.Next()) {
        const RecordSet& set = it.Current();
        if (set.targetCKey != targetCKey)
            continue;
        for (const PatchEntry& p : set.patches) {
            if (p.sourceKey == sourceKey) {
                *out = p;
                return true;
            }
        }
    }
    return false;
}

}  // namespace vaxo

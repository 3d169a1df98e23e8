/*
 * Looks keys up in a paged table without holding all its pages in memory: a page index kept in
 * memory leads to the page, which is then read through the handler and checked. Content keys and
 * encoded keys have separate indexes and page sizes, and a small cache holds content-key results.
 * Separate mutexes cover the cache, the spare page buffers, the work slots and the loading of the
 * E-key side, so one look-up need not block all others.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/vaxo/checkedpages.h"
#include "game/vaxo/key.h"
#include "game/vaxo/queryhandler.h"

namespace vaxo {

// Maps content keys to the keys and sizes of their encoded forms and encoded
// keys to their E-spec texts. Read page by page through a query handler; every
// page is checked against the MD5 of its index entry before use.
class EncodingTable {
public:
    static constexpr uint32_t HEADER_SIZE = 22;

    // The handler must outlive the table.
    static Error Create(EncodingTable** out, IQueryHandler* source, const Key& cKey, const Key& eKey);
    ~EncodingTable();
    EncodingTable(const EncodingTable&) = delete;
    EncodingTable& operator=(const EncodingTable&) = delete;

    // eKeyCount receives the number of E-keys even when fewer fit.
    Error GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t maxEKeys, uint32_t* eKeyCount);
    Error GetEKey(const Key& cKey, Key* eKey);
    Error GetESpec(const Key& eKey, char* buffer, uint32_t bufferSize, uint32_t* length, uint64_t* eSize);
    Error GetESize(const Key& eKey, uint64_t* eSize);

    uint32_t CEPageCount() const { return m_ceIndex.count; }
    // Points into a string the table owns, so it must not be used after the table is destroyed.
    const char* OwnESpec() const { return m_eSpec.c_str(); }

private:
    // Both arrays are flat: page i has its key at i * keySize and its MD5 at i * 16. With 9-byte
    // keys, page 3 starts at byte 27 of keys and byte 48 of sums.
    struct PageIndex {
        std::vector<uint8_t> keys;   // count x key size
        std::vector<uint8_t> sums;   // count x 16
        uint32_t count = 0;
        uint32_t keySize = 0;
        // Needs Reset(count) before use; until then marks are ignored and every read of a page
        // hashes it again.
        CheckedPages checked;
    };
    // Has room for four E-keys, so a longer list cannot be held in full.
    struct CacheEntry {
        Key cKey;
        uint64_t cSize = 0;
        Key eKeys[4];
        uint32_t count = 0;
        uint64_t stamp = 0;
    };
    struct OwnEntry {
        Key cKey;
        Key eKey;
        bool hasESpec = false;
        std::string eSpec;
        uint64_t cSize = 0;
        uint64_t eSize = 0;
    };
    struct WorkSlot {
        std::mutex lock;
        std::unique_ptr<QueryContext> context;
    };
    class WorkContext;

    // Only stores its arguments. A constructor cannot return an Error, so the reading is left to
    // the Load steps.
    EncodingTable(IQueryHandler* source, const Key& cKey, const Key& eKey) : m_source(source), m_cKey(cKey), m_eKey(eKey) {}

    Error LoadHeader();
    Error UpdateSizes();
    Error LoadCEIndex();
    Error LoadETables();
    Error LoadOwnESpec();
    Error ReadSection(uint64_t offset, uint64_t size, uint8_t* out, uint32_t options, QueryContext* context, uint64_t* read);
    Error LoadIndex(uint64_t offset, uint32_t count, uint32_t keySize, PageIndex* index, const char* what);
    bool RecordOwn(const Key& cKey, const Key& eKey, uint64_t cSize, uint64_t eSize, const char* eSpec);
    // The signed 64-bit result can hold every uint32_t page number and still leave negative values
    // free.
    int64_t FindPage(const PageIndex& index, const Key& key) const;
    // The index is not const here because a matching checksum is recorded in its checked bits.
    Error ReadPage(uint64_t offset, uint32_t pageSize, PageIndex& index, uint32_t pageIndex, uint8_t* page,
                   QueryContext* context);
    bool CacheLookup(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t maxEKeys, uint32_t* eKeyCount);
    void CacheInsert(const Key& cKey, uint64_t cSize, const Key* eKeys, uint32_t count);
    // Ownership moves out with the buffer, so two threads never fill the same page memory;
    // PutSpare takes ownership back.
    std::unique_ptr<uint8_t[]> TakeSpare(std::unique_ptr<uint8_t[]>& spare, std::mutex& lock, uint32_t size);
    void PutSpare(std::unique_ptr<uint8_t[]>& spare, std::mutex& lock, std::unique_ptr<uint8_t[]> page);

    IQueryHandler* m_source;
    Key m_cKey;
    Key m_eKey;
    WorkSlot m_slots[4];
    uint32_t m_totalSize = 0;
    uint32_t m_eSize = 0;

    uint32_t m_cKeySize = 0;
    uint32_t m_eKeySize = 0;
    uint32_t m_cePageSize = 0;
    uint32_t m_ePageSize = 0;
    uint32_t m_numCEPages = 0;
    uint32_t m_numEPages = 0;
    uint32_t m_eSpecTableSize = 0;
    // Offsets are 64-bit, but page counts and sizes are 32-bit, so widen before multiplying: 70000
    // pages of 65536 bytes make 4587520000, which wraps in 32 bits.
    uint64_t m_ceIndexOffset = 0;
    uint64_t m_cePagesOffset = 0;
    uint64_t m_eIndexOffset = 0;
    uint64_t m_ePagesOffset = 0;
    uint64_t m_end = 0;
    uint64_t m_ownESpecSize = 0;

    std::vector<uint8_t> m_eSpecTable;
    // These pointers own no text; resizing m_eSpecTable would leave any that point into it
    // dangling.
    std::vector<const char*> m_eSpecs;
    PageIndex m_ceIndex;
    PageIndex m_eIndex;
    // Can be read without m_eLoadLock, so it may turn true only once the E-key data is complete.
    std::atomic<bool> m_eLoaded{false};
    std::mutex m_eLoadLock;
    std::unique_ptr<uint8_t[]> m_ceSpare;
    std::mutex m_ceSpareLock;
    std::unique_ptr<uint8_t[]> m_eSpare;
    std::mutex m_eSpareLock;
    std::string m_eSpec;

    std::mutex m_cacheLock;
    CacheEntry m_cache[4];
    uint64_t m_cacheClock = 0;

    std::mutex m_ownLock;
    OwnEntry m_own[2];
    uint32_t m_ownCount = 0;
};

}  // namespace vaxo

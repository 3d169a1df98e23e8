/*
 * Loads an encoding table through an IQueryHandler and answers lookups in it: from a cKey to its
 * eKeys and size, and from an eKey to its text and size. Create reads the header, the sizes, the
 * index of the C/E pages and the table's own text, while the eKey side is loaded on the first
 * GetESpec that needs it. A lookup picks a page by binary search in the index, reads it, compares
 * its MD5 with the index and scans its records. Own entries, the small result cache, the spare
 * pages and the late load have separate locks, and queries borrow a WorkContext.
 */
#include "game/vaxo/encodingtable.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <ovk/base/log.h>
#include <ovk/base/md5.h>

#include "util/log.h"
#include "util/bigendian.h"

namespace vaxo {

namespace {

const char* const kCategory = "EncodingTable";
constexpr uint32_t kOptHeader = 0x800;
constexpr uint32_t kOptSize = 0x0C;
constexpr uint32_t kOptPage = 0x80;
constexpr uint32_t kOptDrop = 0x200;
// Keys above this size never fit a Key.
constexpr uint32_t kMaxKeySize = 16;

// Orders keys by unsigned bytes, and a key that is a prefix of another comes first, so 01 02 sorts
// before 01 02 00.
int CompareKeys(const uint8_t* a, size_t an, const uint8_t* b, size_t bn)
{
    const int c = std::memcmp(a, b, std::min(an, bn));
    if (c != 0)
        return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

// Writes 2 * n digits and a terminator, so 16 bytes need room for 33 characters.
void Hex(const uint8_t* bytes, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

}  // namespace

// A work context from the pool of four, or one of its own when all are busy.
class EncodingTable::WorkContext {
public:
    explicit WorkContext(EncodingTable& table)
    {
        for (WorkSlot& slot : table.m_slots) {
            // Never waits: a busy slot is passed over, and if none is free the object makes its
            // own context. The slot stays locked until the destructor runs.
            if (slot.lock.try_lock()) {
                m_slot = &slot;
                // The context stays in the slot for later users. If the allocation fails, Get
                // returns null.
                if (!slot.context)
                    slot.context.reset(new (std::nothrow) QueryContext());
                m_context = slot.context.get();
                return;
            }
        }
        m_own.reset(new (std::nothrow) QueryContext());
        m_context = m_own.get();
    }
    ~WorkContext()
    {
        if (m_slot)
            m_slot->lock.unlock();
    }
    QueryContext* Get() const { return m_context; }

private:
    WorkSlot* m_slot = nullptr;
    std::unique_ptr<QueryContext> m_own;
    QueryContext* m_context = nullptr;
};

EncodingTable::~EncodingTable() = default;

// On success the caller receives the table through *out; if loading fails, the table is deleted
// and *out is null.
Error EncodingTable::Create(EncodingTable** out, IQueryHandler* source, const Key& cKey, const Key& eKey)
{
    if (!source) {
        VAXO_LOG(LOG_ERROR, kCategory, "The input handler is missing for creating EncodingTable");
        return E_INVALID_ARGUMENT;
    }
    auto* table = new (std::nothrow) EncodingTable(source, cKey, eKey);
    *out = table;
    if (!table)
        return E_INSUFFICIENT_CAPACITY;
    // Without a cKey there is nothing to load, and the empty table counts as a success.
    if (cKey.empty())
        return E_SUCCESS;
    // The own pair is recorded before the first read, with all ones for the size not yet known.
    // The later calls find the same cKey and overwrite the numbers.
    if (!eKey.empty())
        table->RecordOwn(cKey, eKey, ~uint64_t{0}, 0, nullptr);
    // A null line means that the failing step has already written its own log entry.
    auto fail = [&](Error e, const char* line) {
        if (line)
            VAXO_LOG(LOG_ERROR, kCategory, line);
        delete table;
        *out = nullptr;
        return e;
    };
    Error e = table->LoadHeader();
    if (e != E_SUCCESS)
        return fail(e, "failed to load the header of the encoding table");
    // Zero makes UpdateSizes ask the source for the size.
    table->m_eSize = 0;
    e = table->UpdateSizes();
    if (e != E_SUCCESS)
        return fail(e, "failed to update the C-size and E-size information");
    e = table->LoadCEIndex();
    if (e != E_SUCCESS)
        return fail(e, "failed to load the C/E page table");
    e = table->LoadOwnESpec();
    if (e != E_SUCCESS)
        return fail(e, nullptr);
    if (!eKey.empty())
        table->RecordOwn(cKey, eKey, table->m_totalSize, table->m_eSize, table->m_eSpec.c_str());
    return E_SUCCESS;
}

// Adds an own entry or updates the one with the same cKey. GetEKeys and GetESpec consult these
// entries before they read any page.
bool EncodingTable::RecordOwn(const Key& cKey, const Key& eKey, uint64_t cSize, uint64_t eSize, const char* eSpec)
{
    std::lock_guard<std::mutex> hold(m_ownLock);
    // The first eKey fixes the length for the whole table; later keys of another length are
    // refused, and LoadHeader compares the header with it.
    if (m_eKeySize == 0)
        m_eKeySize = static_cast<uint32_t>(eKey.size());
    else if (eKey.size() != m_eKeySize)
        return false;
    for (uint32_t i = 0; i < m_ownCount; ++i) {
        OwnEntry& entry = m_own[i];
        if (entry.cKey != cKey)
            continue;
        entry.eKey = eKey;
        entry.cSize = cSize;
        entry.eSize = eSize;
        // A null text keeps the one already stored, so sizes can be updated without losing it.
        if (eSpec) {
            entry.eSpec = eSpec;
            entry.hasESpec = true;
        }
        return true;
    }
    // Only two different cKeys fit; updates of existing entries have already returned above.
    if (m_ownCount == 2)
        return false;
    OwnEntry& entry = m_own[m_ownCount++];
    entry.cKey = cKey;
    entry.eKey = eKey;
    entry.cSize = cSize;
    entry.eSize = eSize;
    entry.hasESpec = eSpec != nullptr;
    entry.eSpec = eSpec ? eSpec : "";
    return true;
}

Error EncodingTable::LoadHeader()
{
    WorkContext work(*this);
    uint8_t header[HEADER_SIZE] = {};
    QueryParams params;
    // Asking for data and size together gives the total needed for the range checks below.
    params.kind = QUERY_READ | QUERY_SIZE;
    params.key = m_cKey;
    params.span = {0, HEADER_SIZE};
    params.data = header;
    params.options = kOptHeader;
    params.context = work.Get();
    const QueryResult r = m_source->Execute(params);
    // These four errors reach the caller unchanged, while others are folded into E_FAILURE.
    if (r.error == E_NOT_FOUND || r.error == E_NOT_AVAILABLE || r.error == E_DATA_ERROR || r.error == E_CANCEL)
        return r.error;
    if (r.error != E_SUCCESS)
        return E_FAILURE;
    if (r.transferred < HEADER_SIZE || header[0] != 'E' || header[1] != 'N' || header[2] != 1)
        return E_INTERNAL_DATA_ERROR;
    m_cKeySize = header[3];
    const uint32_t eKeySize = header[4];
    // Page sizes are stored in units of 1024 bytes, so a stored 4 means 4096. The largest 16-bit
    // value still fits 32 bits after the multiplication.
    m_cePageSize = static_cast<uint32_t>(internal::ReadBigEndian(header + 5, 2)) * 1024u;
    m_ePageSize = static_cast<uint32_t>(internal::ReadBigEndian(header + 7, 2)) * 1024u;
    m_numCEPages = static_cast<uint32_t>(internal::ReadBigEndian(header + 9, 4));
    m_numEPages = static_cast<uint32_t>(internal::ReadBigEndian(header + 13, 4));
    m_eSpecTableSize = static_cast<uint32_t>(internal::ReadBigEndian(header + 18, 4));
    // Key sizes beyond what a Key holds are refused here, before any key is copied.
    if (m_cKeySize == 0 || m_cKeySize > kMaxKeySize || eKeySize == 0 || eKeySize > kMaxKeySize
        || m_cePageSize == 0 || m_ePageSize == 0 || m_numCEPages == 0 || m_numEPages == 0 || header[17] != 0
        || m_eSpecTableSize == 0)
        return E_INTERNAL_DATA_ERROR;
    // An eKey recorded earlier must have the length that the header states.
    if (m_eKeySize != 0 && m_eKeySize != eKeySize)
        return E_INTERNAL_DATA_ERROR;
    m_eKeySize = eKeySize;
    // The total is kept in 32 bits, so a larger table is refused rather than truncated.
    if (r.totalSize > UINT32_MAX)
        return E_INTERNAL_DATA_ERROR;
    m_totalSize = static_cast<uint32_t>(r.totalSize);
    // 64-bit arithmetic: 32-bit counts times page sizes cannot wrap here.
    m_ceIndexOffset = HEADER_SIZE + uint64_t{m_eSpecTableSize};
    // The sections follow each other without gaps: header, texts, C/E index, C/E pages, eKey
    // index, eKey pages, own text. An index row is a key and a 16-byte checksum, so three pages
    // with 16-byte keys take 96 bytes.
    m_cePagesOffset = m_ceIndexOffset + uint64_t{m_cKeySize + 16} * m_numCEPages;
    m_eIndexOffset = m_cePagesOffset + uint64_t{m_cePageSize} * m_numCEPages;
    m_ePagesOffset = m_eIndexOffset + uint64_t{m_eKeySize + 16} * m_numEPages;
    m_end = m_ePagesOffset + uint64_t{m_ePageSize} * m_numEPages;
    // Also keeps the subtraction below from wrapping; what remains behind the last page is the
    // table's own text.
    if (m_end > m_totalSize)
        return E_INTERNAL_DATA_ERROR;
    m_ownESpecSize = m_totalSize - m_end;
    m_ceIndex.keySize = m_cKeySize;
    m_eIndex.keySize = m_eKeySize;
    return E_SUCCESS;
}

Error EncodingTable::UpdateSizes()
{
    // Without an eKey there is no encoded size to ask for.
    if (m_eKey.empty())
        return E_SUCCESS;
    WorkContext work(*this);
    if (m_eSize == 0) {
        QueryParams params;
        params.kind = QUERY_SIZE;
        params.key = m_eKey;
        params.options = kOptSize;
        params.context = work.Get();
        const QueryResult r = m_source->Execute(params);
        if (r.error != E_SUCCESS) {
            VAXO_LOG(LOG_ERROR, kCategory, "failed to check the maxSize of the encoding table");
            return r.error;
        }
        m_eSize = static_cast<uint32_t>(r.totalSize);
        RecordOwn(m_cKey, m_eKey, m_totalSize, m_eSize, nullptr);
    }
    uint8_t header[HEADER_SIZE];
    QueryParams params;
    params.kind = QUERY_READ;
    params.key = m_cKey;
    params.span = {0, HEADER_SIZE};
    params.data = header;
    params.options = kOptHeader;
    params.context = work.Get();
    const QueryResult r = m_source->Execute(params);
    if (r.error != E_SUCCESS) {
        VAXO_LOG(LOG_ERROR, kCategory, "failed to verify the header of the encoding table");
        return r.error;
    }
    return E_SUCCESS;
}

// Hands back the source's error as it is together with the bytes transferred. A short read is not
// turned into an error here, so callers compare *read with the size they asked for.
Error EncodingTable::ReadSection(uint64_t offset, uint64_t size, uint8_t* out, uint32_t options,
                                 QueryContext* context, uint64_t* read)
{
    QueryParams params;
    params.kind = QUERY_READ;
    params.key = m_cKey;
    params.span = {offset, size};
    params.data = out;
    params.options = options;
    params.context = context;
    const QueryResult r = m_source->Execute(params);
    *read = r.transferred;
    return r.error;
}

Error EncodingTable::LoadIndex(uint64_t offset, uint32_t count, uint32_t keySize, PageIndex* index, const char* what)
{
    const uint64_t stride = keySize + 16u;
    const uint64_t size = stride * count;
    // Checked before the buffer is allocated, so a bad count cannot ask for more memory than the
    // table is long.
    if (offset + size > m_totalSize)
        return E_INTERNAL_DATA_ERROR;
    std::vector<uint8_t> raw;
    // resize reports a lack of memory by an exception, which is turned into an error code here.
    try {
        raw.resize(size);
    } catch (const std::bad_alloc&) {
        return E_INSUFFICIENT_CAPACITY;
    }
    WorkContext work(*this);
    uint64_t read = 0;
    const Error e = ReadSection(offset, size, raw.data(), kOptHeader, work.Get(), &read);
    const Span span{offset, size};
    if (e == E_DATA_ERROR || e == E_CANCEL) {
        VAXO_LOGA(LOG_ERROR, kCategory, (std::string("failed to load the ") + what + ", span=%s").c_str(), span);
        return e;
    }
    if (e != E_SUCCESS || read < size) {
        VAXO_LOGA(LOG_ERROR, kCategory,
                  (std::string("failed to load the ") + what + ", span=%s, read=%d, expected=%d: %s").c_str(), span,
                  static_cast<unsigned long long>(read), static_cast<unsigned long long>(size), e);
        return E_FAILURE;
    }
    // Keys and checksums go into separate arrays with a fixed stride, so FindPage can address key
    // i directly.
    index->keys.resize(size_t{count} * keySize);
    index->sums.resize(size_t{count} * 16);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = raw.data() + i * stride;
        std::memcpy(index->keys.data() + size_t{i} * keySize, entry, keySize);
        std::memcpy(index->sums.data() + size_t{i} * 16, entry + keySize, 16);
        // First keys must rise strictly, and equal neighbours are refused too. The binary search
        // in FindPage gives wrong pages without this order.
        if (i > 0 && std::memcmp(entry - stride, entry, keySize) >= 0) {
            index->keys.clear();
            index->sums.clear();
            return E_INTERNAL_DATA_ERROR;
        }
    }
    index->count = count;
    index->keySize = keySize;
    // No page of the new index has been hashed yet.
    index->checked.Reset(count);
    return E_SUCCESS;
}

Error EncodingTable::LoadCEIndex()
{
    if (m_ceIndex.count || m_cKeySize == 0 || m_numCEPages == 0)
        return E_SUCCESS;
    return LoadIndex(m_ceIndexOffset, m_numCEPages, m_cKeySize, &m_ceIndex, "C/E page table");
}

// Loads the texts and the eKey index once, however many threads ask. A failed attempt leaves the
// members as they were, and the next call tries again.
Error EncodingTable::LoadETables()
{
    // Pairs with the release store at the end: a thread that reads true here also sees the filled
    // tables and needs no lock.
    if (m_eLoaded.load(std::memory_order_acquire))
        return E_SUCCESS;
    std::lock_guard<std::mutex> hold(m_eLoadLock);
    // Another thread may have finished loading while this one waited for the lock.
    if (m_eLoaded.load(std::memory_order_acquire))
        return E_SUCCESS;
    if (m_eSpecTableSize == 0 || HEADER_SIZE + uint64_t{m_eSpecTableSize} > m_totalSize)
        return E_INTERNAL_DATA_ERROR;
    std::vector<uint8_t> table(m_eSpecTableSize);
    {
        WorkContext work(*this);
        uint64_t read = 0;
        const Error e = ReadSection(HEADER_SIZE, m_eSpecTableSize, table.data(), kOptHeader, work.Get(), &read);
        const Span span{HEADER_SIZE, m_eSpecTableSize};
        if (e == E_DATA_ERROR || e == E_CANCEL) {
            VAXO_LOGA(LOG_ERROR, kCategory, "failed to load the E-Spec table, span=%s: %s", span, e);
            return e;
        }
        if (e != E_SUCCESS || read < m_eSpecTableSize) {
            VAXO_LOGA(LOG_ERROR, kCategory, "failed to load the E-Spec table, span=%s, read=%d, expected=%d: %s", span,
                      static_cast<unsigned long long>(read), m_eSpecTableSize, e);
            return E_FAILURE;
        }
    }
    // The zero at the end guarantees that each text stops inside the buffer, which the strlen in
    // GetESpec depends on.
    if (table.back() != 0 || table.front() == 0)
        return E_INTERNAL_DATA_ERROR;
    std::vector<const char*> texts;
    for (size_t i = 0; i < table.size(); ++i) {
        // A text starts at byte 0 or right after a zero. The bytes "ab", 0, "c", 0 give texts at 0
        // and 3; two zeros in a row would be an empty text and are refused.
        if (i == 0 || table[i - 1] == 0) {
            if (table[i] == 0)
                return E_INTERNAL_DATA_ERROR;
            texts.push_back(reinterpret_cast<const char*>(table.data() + i));
        }
    }
    PageIndex index;
    const Error e = LoadIndex(m_eIndexOffset, m_numEPages, m_eKeySize, &index, "E-Key/E-Spec page table");
    if (e != E_SUCCESS)
        return e;
    m_eSpecTable = std::move(table);
    // The texts point into the table's storage, which the move kept.
    m_eSpecs = std::move(texts);
    m_eIndex = std::move(index);
    // Has to come last, because readers use the tables without a lock as soon as they see it.
    m_eLoaded.store(true, std::memory_order_release);
    return E_SUCCESS;
}

Error EncodingTable::LoadOwnESpec()
{
    std::string text(m_ownESpecSize, '\0');
    if (m_ownESpecSize == 0) {
        m_eSpec.clear();
        return E_SUCCESS;
    }
    WorkContext work(*this);
    uint64_t read = 0;
    const Error e = ReadSection(m_end, m_ownESpecSize, reinterpret_cast<uint8_t*>(text.data()), kOptHeader,
                                work.Get(), &read);
    const Span span{m_end, m_ownESpecSize};
    if (e == E_DATA_ERROR || e == E_CANCEL) {
        VAXO_LOGA(LOG_ERROR, kCategory, "failed to load the E-Spec, span=%s: %s", span, e);
        return e;
    }
    if (e != E_SUCCESS || read < m_ownESpecSize) {
        VAXO_LOGA(LOG_ERROR, kCategory, "failed to load the E-Spec, span=%s, read=%d, expected=%d: %s", span,
                  static_cast<unsigned long long>(read), static_cast<unsigned long long>(m_ownESpecSize), e);
        return E_FAILURE;
    }
    // Cuts the text at its first zero byte, or keeps all of it if there is none.
    text.resize(std::strlen(text.c_str()));
    m_eSpec = std::move(text);
    return E_SUCCESS;
}

// Returns -1 for a key below the first page. With first keys 10, 20 and 30, key 25 gives page 1,
// the only page that can hold it.
int64_t EncodingTable::FindPage(const PageIndex& index, const Key& key) const
{
    // Last page whose first key is not above the key.
    uint32_t low = 0;
    uint32_t high = index.count;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (CompareKeys(index.keys.data() + size_t{mid} * index.keySize, index.keySize, key.data(), key.size()) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    return static_cast<int64_t>(low) - 1;
}

// Reuses the one page kept from an earlier lookup, or allocates a new one outside the lock; the
// result is null if that fails. Each spare is used with a single page size, so the size need not
// be stored with it.
std::unique_ptr<uint8_t[]> EncodingTable::TakeSpare(std::unique_ptr<uint8_t[]>& spare, std::mutex& lock, uint32_t size)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        if (spare)
            return std::move(spare);
    }
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// Keeps the page if the place is free. When two lookups ran at once, the second page is simply
// freed.
void EncodingTable::PutSpare(std::unique_ptr<uint8_t[]>& spare, std::mutex& lock, std::unique_ptr<uint8_t[]> page)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!spare)
        spare = std::move(page);
}

// Reads one page into the caller's buffer and checks it against the index. E_DATA_ERROR covers a
// checksum mismatch as well as the same error from the source.
Error EncodingTable::ReadPage(uint64_t offset, uint32_t pageSize, PageIndex& index, uint32_t pageIndex,
                              uint8_t* page, QueryContext* context)
{
    uint64_t read = 0;
    const Error e = ReadSection(offset, pageSize, page, kOptPage, context, &read);
    if (e == E_DATA_ERROR || e == E_CANCEL)
        return e;
    if (e != E_SUCCESS || read < pageSize)
        return E_FAILURE;
    // The table's bytes do not change while it is loaded: a page that matched
    // once needs no second hash.
    if (index.checked.IsChecked(pageIndex))
        return E_SUCCESS;
    const uint8_t* expected = index.sums.data() + size_t{pageIndex} * 16;
    uint8_t digest[16];
    // The hash covers the whole page, including the unused bytes after its last record.
    ovk::Md5Digest(digest, page, pageSize);
    if (std::memcmp(digest, expected, 16) == 0) {
        index.checked.MarkChecked(pageIndex);
        return E_SUCCESS;
    }
    const Span span{offset, pageSize};
    QueryParams drop;
    // A write query without data asks the source to drop the bad range. If this fails it is only
    // logged, and the caller gets E_DATA_ERROR either way.
    drop.kind = QUERY_WRITE;
    drop.key = m_cKey;
    drop.span = span;
    drop.options = kOptDrop;
    drop.context = context;
    const QueryResult r = m_source->Execute(drop);
    if (r.error != E_SUCCESS)
        VAXO_LOGA(LOG_ERROR, kCategory, "failed to invalidate bad page %s: %s", span, r.error);

    char record[4096];
    ovk::LogMessage message(ovk::LOG_LEVEL_INFO, kCategory, "|action=make_non_resident%s%s%s%s", record,
                            sizeof(record));
    ovk::WriteLogKeyValueHeader(message, kCategory, nullptr, 0);
    char keyHex[2 * Key::MAX_SIZE + 1];
    m_cKey.ToHex(keyHex);
    char spanText[64];
    FormatSpan(spanText, sizeof(spanText), span);
    char hash1[33];
    char hash2[33];
    Hex(expected, 16, hash1);
    Hex(digest, 16, hash2);
    // hash1 is the checksum from the index and hash2 the one computed from the page.
    const char* fields[4][2] = {{"key", keyHex}, {"span", spanText}, {"hash1", hash1}, {"hash2", hash2}};
    for (auto& f : fields) {
        ovk::LogMessage field(message);
        field.AppendString(f[0]);
        field.AppendString(f[1]);
        field.Finish();
    }
    message.SendAnalytic();
    return E_DATA_ERROR;
}

// Copies no more than maxEKeys keys but reports the full count, so a caller can tell that its
// array was too small.
bool EncodingTable::CacheLookup(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t maxEKeys, uint32_t* eKeyCount)
{
    std::lock_guard<std::mutex> hold(m_cacheLock);
    for (const CacheEntry& entry : m_cache) {
        if (entry.cKey.empty() || entry.cKey != cKey)
            continue;
        *cSize = entry.cSize;
        for (uint32_t i = 0; i < std::min(maxEKeys, entry.count); ++i)
            eKeys[i] = entry.eKeys[i];
        *eKeyCount = entry.count;
        return true;
    }
    return false;
}

void EncodingTable::CacheInsert(const Key& cKey, uint64_t cSize, const Key* eKeys, uint32_t count)
{
    // A key with more E-keys than an entry holds would answer a different count
    // from the cache, so it is never cached.
    if (count > 4)
        return;
    std::lock_guard<std::mutex> hold(m_cacheLock);
    ++m_cacheClock;
    CacheEntry* target = nullptr;
    for (CacheEntry& entry : m_cache) {
        // Two threads can miss the same key and both read the page; the second insert finds the
        // entry and leaves.
        if (!entry.cKey.empty() && entry.cKey == cKey)
            return;
        if (!target && entry.cKey.empty())
            target = &entry;
    }
    // With no free entry the one with the lowest stamp goes. Lookups do not renew stamps, so this
    // is the oldest insert, not the least used entry.
    if (!target) {
        target = &m_cache[0];
        for (CacheEntry& entry : m_cache)
            if (entry.stamp < target->stamp)
                target = &entry;
    }
    target->cKey = cKey;
    target->cSize = cSize;
    for (uint32_t i = 0; i < count; ++i)
        target->eKeys[i] = eKeys[i];
    target->count = count;
    target->stamp = m_cacheClock;
}

// Own entries are tried first, then the cache, then the page. *eKeyCount may exceed maxEKeys, in
// which case only the first maxEKeys keys were written.
Error EncodingTable::GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t maxEKeys, uint32_t* eKeyCount)
{
    if (maxEKeys > 0 && !eKeys) {
        VAXO_LOG(LOG_ERROR, kCategory, "Couldn't support the Null eKeys");
        return E_INVALID_ARGUMENT;
    }
    {
        std::lock_guard<std::mutex> hold(m_ownLock);
        for (uint32_t i = 0; i < m_ownCount; ++i) {
            if (m_own[i].cKey != cKey)
                continue;
            *eKeyCount = 1;
            if (maxEKeys > 0)
                eKeys[0] = m_own[i].eKey;
            *cSize = m_own[i].cSize;
            return E_SUCCESS;
        }
    }
    if (cKey.size() != m_cKeySize) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Key size is mismatched for getting eKeys: %d!=%d(CKey: %s)",
                  static_cast<unsigned long>(cKey.size()), m_cKeySize, cKey);
        return E_INVALID_ARGUMENT;
    }
    if (m_cKey.empty())
        return E_NOT_FOUND;
    if (CacheLookup(cKey, cSize, eKeys, maxEKeys, eKeyCount))
        return E_SUCCESS;
    const int64_t pageIndex = FindPage(m_ceIndex, cKey);
    // The key sorts before the first page, so no page needs to be read.
    if (pageIndex < 0) {
        *eKeyCount = 0;
        return E_NOT_FOUND;
    }
    std::unique_ptr<uint8_t[]> page = TakeSpare(m_ceSpare, m_ceSpareLock, m_cePageSize);
    if (!page)
        return E_INSUFFICIENT_CAPACITY;
    WorkContext work(*this);
    const uint64_t offset = m_cePagesOffset + uint64_t(pageIndex) * m_cePageSize;
    Error e = ReadPage(offset, m_cePageSize, m_ceIndex, uint32_t(pageIndex), page.get(), work.Get());
    if (e != E_SUCCESS) {
        PutSpare(m_ceSpare, m_ceSpareLock, std::move(page));
        return e;
    }
    bool found = false;
    uint32_t count = 0;
    Key cached[4];
    uint64_t size = 0;
    // A record is a count byte, a 5-byte size, the cKey and then its eKeys. With 16-byte keys and
    // two eKeys that is 6 + 16 + 32 = 54 bytes to the next record.
    for (uint32_t pos = 0; pos < m_cePageSize;) {
        const uint32_t n = page[pos];
        // A count of zero marks the unused rest of the page.
        if (n == 0)
            break;
        const uint32_t recordSize = 6 + m_cKeySize + n * m_eKeySize;
        // The record must end inside the page before its keys are compared or copied. pos is below
        // the page size here, so the subtraction cannot wrap.
        if (recordSize > m_cePageSize - pos) {
            e = E_INTERNAL_DATA_ERROR;
            break;
        }
        const uint8_t* record = page.get() + pos;
        if (std::memcmp(record + 6, cKey.data(), m_cKeySize) == 0) {
            found = true;
            count = n;
            size = internal::ReadBigEndian(record + 1, 5);
            // Runs to at least four keys, if the record has them, so the cache copy is filled
            // independently of the caller's limit.
            for (uint32_t i = 0; i < n && i < std::max<uint32_t>(maxEKeys, 4); ++i) {
                const Key k(record + 6 + m_cKeySize + i * m_eKeySize, m_eKeySize);
                if (i < maxEKeys)
                    eKeys[i] = k;
                if (i < 4)
                    cached[i] = k;
            }
            break;
        }
        pos += recordSize;
    }
    // The page goes back before the result is examined, so both the good and the bad outcome
    // return it.
    PutSpare(m_ceSpare, m_ceSpareLock, std::move(page));
    if (e != E_SUCCESS)
        return e;
    if (!found)
        return E_NOT_FOUND;
    *eKeyCount = count;
    *cSize = size;
    // Only answers that fitted the caller's array are cached; CacheInsert itself refuses more than
    // four keys.
    if (count <= maxEKeys)
        CacheInsert(cKey, size, cached, count);
    return E_SUCCESS;
}

// Returns the first eKey only and succeeds even if the cKey has several.
Error EncodingTable::GetEKey(const Key& cKey, Key* eKey)
{
    uint64_t cSize = 0;
    uint32_t count = 0;
    return GetEKeys(cKey, &cSize, eKey, 1, &count);
}

// Can be called with a null buffer of size 0 to learn the length: *length and *eSize are filled
// in, and the result is E_INSUFFICIENT_CAPACITY.
Error EncodingTable::GetESpec(const Key& eKey, char* buffer, uint32_t bufferSize, uint32_t* length, uint64_t* eSize)
{
    if (bufferSize > 0 && !buffer) {
        VAXO_LOG(LOG_ERROR, kCategory, "eSpec is Null");
        return E_INVALID_ARGUMENT;
    }
    if (m_eKeySize == 0)
        return E_NOT_AVAILABLE;
    if (eKey.size() != m_eKeySize) {
        VAXO_LOGA(LOG_ERROR, kCategory, "Key size is mismatched for getting eSpec - %d!=%d",
                  static_cast<unsigned long>(eKey.size()), m_eKeySize);
        return E_INVALID_ARGUMENT;
    }
    auto copyText = [&](const char* text) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(text));
        *length = n;
        // *length leaves out the terminator, so a text of 10 characters needs a buffer of 11.
        if (bufferSize < n + 1)
            return E_INSUFFICIENT_CAPACITY;
        std::memcpy(buffer, text, n + 1);
        return E_SUCCESS;
    };
    {
        std::lock_guard<std::mutex> hold(m_ownLock);
        for (uint32_t i = 0; i < m_ownCount; ++i) {
            if (m_own[i].eKey != eKey)
                continue;
            *eSize = m_own[i].eSize;
            // The size has already been given out, so even this error comes with a valid *eSize.
            if (!m_own[i].hasESpec)
                return E_NOT_AVAILABLE;
            return copyText(m_own[i].eSpec.c_str());
        }
    }
    if (m_cKey.empty())
        return E_NOT_FOUND;
    // Must come before m_eIndex and m_eSpecs are used, as they are empty until then.
    Error e = LoadETables();
    if (e != E_SUCCESS)
        return e;
    const int64_t pageIndex = FindPage(m_eIndex, eKey);
    if (pageIndex < 0)
        return E_NOT_FOUND;
    std::unique_ptr<uint8_t[]> page = TakeSpare(m_eSpare, m_eSpareLock, m_ePageSize);
    if (!page)
        return E_INSUFFICIENT_CAPACITY;
    WorkContext work(*this);
    const uint64_t offset = m_ePagesOffset + uint64_t(pageIndex) * m_ePageSize;
    e = ReadPage(offset, m_ePageSize, m_eIndex, uint32_t(pageIndex), page.get(), work.Get());
    if (e != E_SUCCESS) {
        PutSpare(m_eSpare, m_eSpareLock, std::move(page));
        return e;
    }
    // Records have a fixed length: the eKey, a 4-byte text number and a 5-byte size. With 16-byte
    // keys that is 25 bytes, and a page of 4096 holds 163.
    const uint32_t recordSize = m_eKeySize + 9;
    Error result = E_NOT_FOUND;
    for (uint32_t pos = 0; recordSize <= m_ePageSize - pos; pos += recordSize) {
        const uint8_t* record = page.get() + pos;
        const uint32_t specIndex = static_cast<uint32_t>(internal::ReadBigEndian(record + m_eKeySize, 4));
        // A text number of all ones marks the end of the used records, so it must be tested before
        // the range check.
        if (specIndex == 0xFFFFFFFFu)
            break;
        // A number beyond the loaded texts means bad data. The page is freed on this way out
        // instead of being kept as a spare.
        if (specIndex >= m_eSpecs.size())
            return E_INTERNAL_DATA_ERROR;
        if (std::memcmp(record, eKey.data(), m_eKeySize) == 0) {
            *eSize = internal::ReadBigEndian(record + m_eKeySize + 4, 5);
            result = copyText(m_eSpecs[specIndex]);
            break;
        }
    }
    PutSpare(m_eSpare, m_eSpareLock, std::move(page));
    return result;
}

Error EncodingTable::GetESize(const Key& eKey, uint64_t* eSize)
{
    *eSize = 0;
    uint32_t length = 0;
    const Error e = GetESpec(eKey, nullptr, 0, &length, eSize);
    // The call passes no buffer, so E_INSUFFICIENT_CAPACITY is the usual sign that the key was
    // found. E_NOT_AVAILABLE is accepted because an own entry without a text still has a size.
    if (e == E_SUCCESS || e == E_NOT_AVAILABLE || e == E_INSUFFICIENT_CAPACITY)
        return E_SUCCESS;
    return e;
}

}  // namespace vaxo

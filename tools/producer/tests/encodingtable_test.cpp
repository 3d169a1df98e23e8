#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <ovk/base/log.h>

#include "fixture.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/memorybufferhandler.h"
#include "producer/formats.h"

using namespace fixture;
using namespace vaxo;

namespace {

Key ToKey(const producer::Md5Key& k) { return Key(k.data(), k.size()); }

std::vector<producer::EncodingRecord> Records(uint32_t count)
{
    std::vector<producer::EncodingRecord> out;
    for (uint32_t i = 0; i < count; ++i) {
        producer::EncodingRecord r;
        r.cKey = KeyN("c", i);
        r.cSize = (uint64_t{1} << 33) + i;  // 40-bit sizes
        const uint32_t n = i % 7 == 0 ? 5 : 1 + i % 2;
        for (uint32_t k = 0; k < n; ++k) {
            r.eKeys.push_back(KeyN("e", i * 8 + k));
            r.eSizes.push_back(1000 + i * 8 + k);
            r.eSpecs.push_back(k ? "z" : "b:{256K*=z}");
        }
        out.push_back(r);
    }
    return out;
}

struct Table {
    IQueryHandler* handler = nullptr;
    EncodingTable* table = nullptr;
    Key cKey;
    Error created = E_SUCCESS;

    explicit Table(const Bytes& bytes, Key eKey = Key())
    {
        auto* copy = new uint8_t[bytes.size()];
        std::memcpy(copy, bytes.data(), bytes.size());
        handler = new MemoryBufferHandler(copy, bytes.size());
        handler->AddRef();
        cKey = ToKey(producer::Md5(bytes));
        created = EncodingTable::Create(&table, handler, cKey, eKey);
    }
    ~Table()
    {
        delete table;
        handler->Release();
    }
    uint8_t* Bytes() { return const_cast<uint8_t*>(static_cast<MemoryBufferHandler*>(handler)->Buffer()); }
};

TEST(EncodingTable, AnswersEveryKeyOfAManyPageTable)
{
    const auto records = Records(3000);
    Table t(producer::WriteEncodingTable(records, 4, 4, "own-spec"));
    ASSERT_EQ(t.created, E_SUCCESS);
    EXPECT_GT(t.table->CEPageCount(), 10u);
    EXPECT_STREQ(t.table->OwnESpec(), "own-spec");
    for (const auto& r : records) {
        Key eKeys[8];
        uint64_t cSize = 0;
        uint32_t count = 0;
        ASSERT_EQ(t.table->GetEKeys(ToKey(r.cKey), &cSize, eKeys, 8, &count), E_SUCCESS);
        ASSERT_EQ(count, r.eKeys.size());
        EXPECT_EQ(cSize, r.cSize);
        for (uint32_t k = 0; k < count; ++k) {
            EXPECT_EQ(eKeys[k], ToKey(r.eKeys[k]));
            char spec[32];
            uint32_t length = 0;
            uint64_t eSize = 0;
            ASSERT_EQ(t.table->GetESpec(eKeys[k], spec, sizeof(spec), &length, &eSize), E_SUCCESS);
            EXPECT_EQ(std::string(spec), r.eSpecs[k]);
            EXPECT_EQ(eSize, r.eSizes[k]);
        }
    }
    // Fewer keys than the record holds: the count still says how many exist,
    // and a repeated look-up (from the cache or not) says the same.
    const auto& five = records[7];
    for (int round = 0; round < 2; ++round) {
        Key one;
        uint64_t cSize = 0;
        uint32_t count = 0;
        ASSERT_EQ(t.table->GetEKeys(ToKey(five.cKey), &cSize, &one, 1, &count), E_SUCCESS);
        EXPECT_EQ(count, 5u);
        EXPECT_EQ(one, ToKey(five.eKeys[0]));
    }
    uint64_t cSize = 0;
    uint32_t count = 9;
    const uint8_t low[16] = {};
    EXPECT_EQ(t.table->GetEKeys(Key(low, 16), &cSize, nullptr, 0, &count), E_NOT_FOUND);
    EXPECT_EQ(t.table->GetEKeys(Key(low, 15), &cSize, nullptr, 0, &count), E_INVALID_ARGUMENT);
    uint64_t eSize = 1;
    EXPECT_EQ(t.table->GetESize(ToKey(records[3].eKeys[0]), &eSize), E_SUCCESS) << "text did not fit, size did";
    EXPECT_EQ(eSize, records[3].eSizes[0]);
}

// Header rules, ordering and ranges that do not hold are structural faults.
TEST(EncodingTable, BrokenStructureIsAnInternalDataError)
{
    const Bytes good = producer::WriteEncodingTable(Records(200), 4, 4, "");
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"magic", 0, 'X'},      {"version 2", 2, 2},        {"c-key size 0", 3, 0},
        {"c-key size 33", 3, 33}, {"key size 24 does not fit a key", 4, 24},
        {"page size 0", 5, 0},  {"page size 0 low", 6, 0},  {"flags", 17, 1},
        {"e-spec size 0", 21, 0}, {"pages past the end", 12, 0xff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        if (c.offset == 21)
            bad[18] = bad[19] = bad[20] = 0;
        if (c.offset == 5)
            bad[6] = 0;
        bad[c.offset] = c.value;
        Table t(bad);
        EXPECT_EQ(t.created, E_INTERNAL_DATA_ERROR);
        EXPECT_EQ(t.table, nullptr);
    }
    Table shortOne(Bytes(good.begin(), good.begin() + 10));
    EXPECT_EQ(shortOne.created, E_INTERNAL_DATA_ERROR);

    // Two index entries with equal first keys.
    Bytes bad = good;
    const uint32_t specSize = bad[18] << 24 | bad[19] << 16 | bad[20] << 8 | bad[21];
    const size_t index = 22 + specSize;
    std::memcpy(bad.data() + index + 32, bad.data() + index, 16);
    Table unordered(bad);
    EXPECT_EQ(unordered.created, E_INTERNAL_DATA_ERROR);
}

std::mutex g_recordsLock;
std::vector<std::string> g_records;

void CollectAnalytic(void*, uint32_t, const char* channel, const char* text)
{
    std::lock_guard<std::mutex> hold(g_recordsLock);
    if (channel && std::strcmp(channel, "analytic") == 0)
        g_records.push_back(text);
}

TEST(EncodingTable, ABadPageIsADataErrorWithOneRecordPerRead)
{
    const auto records = Records(500);
    Table t(producer::WriteEncodingTable(records, 4, 4, ""));
    ASSERT_EQ(t.created, E_SUCCESS);
    const uint32_t specSize = t.Bytes()[18] << 24 | t.Bytes()[19] << 16 | t.Bytes()[20] << 8 | t.Bytes()[21];
    const size_t pages = 22 + specSize + t.table->CEPageCount() * 32;
    t.Bytes()[pages + 3] ^= 0x55;  // first C/E page
    ovk::RegisterLogSink(&g_records, nullptr, CollectAnalytic);
    std::vector<producer::EncodingRecord> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.cKey < b.cKey; });
    for (int round = 0; round < 2; ++round) {
        Key eKey;
        EXPECT_EQ(t.table->GetEKey(ToKey(sorted[0].cKey), &eKey), E_DATA_ERROR);
    }
    Key eKey;
    EXPECT_EQ(t.table->GetEKey(ToKey(sorted.back().cKey), &eKey), E_SUCCESS) << "other pages still answer";
    ovk::UnregisterLogSink(&g_records, nullptr);
    std::lock_guard<std::mutex> hold(g_recordsLock);
    ASSERT_EQ(g_records.size(), 2u);
    const std::string expectedStart = "level=info|subsystem=EncodingTable|action=make_non_resident|key=" +
                                      t.cKey.ToString() + "|span={offset=" + std::to_string(pages) +
                                      ",size=4096}|hash1=";
    EXPECT_EQ(g_records[0].substr(0, expectedStart.size()), expectedStart) << g_records[0];
}

// A page's good check is remembered for later look-ups; a damaged page is
// never taken for checked, however often it is read and whatever good pages
// of either table are read in between.
TEST(EncodingTable, ADamagedPageStaysRefusedBetweenGoodLookUps)
{
    const auto records = Records(500);
    Table t(producer::WriteEncodingTable(records, 4, 4, ""));
    ASSERT_EQ(t.created, E_SUCCESS);
    const uint8_t* raw = t.Bytes();
    const uint32_t specSize = raw[18] << 24 | raw[19] << 16 | raw[20] << 8 | raw[21];
    const uint32_t ePageCount = raw[13] << 24 | raw[14] << 16 | raw[15] << 8 | raw[16];
    ASSERT_GT(ePageCount, 1u);
    // Header 22 bytes, the E-spec texts, then per C/E page 16 + 16 bytes of
    // index and 4096 of page, then per E page 16 + 16 of index.
    const size_t cePages = 22 + specSize + t.table->CEPageCount() * 32;
    const size_t ePages = cePages + size_t{t.table->CEPageCount()} * 4096 + size_t{ePageCount} * 32;
    t.Bytes()[cePages + 100] ^= 0x01;  // first C/E page
    t.Bytes()[ePages + 5] ^= 0x01;     // first E page
    std::vector<producer::EncodingRecord> sorted = records;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.cKey < b.cKey; });
    std::vector<std::pair<producer::Md5Key, uint64_t>> eKeys;
    for (const auto& r : records)
        for (size_t k = 0; k < r.eKeys.size(); ++k)
            eKeys.emplace_back(r.eKeys[k], r.eSizes[k]);
    std::sort(eKeys.begin(), eKeys.end());
    for (int round = 0; round < 4; ++round) {
        Key eKey;
        EXPECT_EQ(t.table->GetEKey(ToKey(sorted.back().cKey), &eKey), E_SUCCESS) << round;
        EXPECT_EQ(eKey, ToKey(sorted.back().eKeys[0]));
        EXPECT_EQ(t.table->GetEKey(ToKey(sorted[0].cKey), &eKey), E_DATA_ERROR) << round;
        EXPECT_EQ(t.table->GetEKey(ToKey(sorted[1].cKey), &eKey), E_DATA_ERROR) << round;
        uint64_t eSize = 0;
        EXPECT_EQ(t.table->GetESize(ToKey(eKeys.back().first), &eSize), E_SUCCESS) << round;
        EXPECT_EQ(eSize, eKeys.back().second);
        EXPECT_EQ(t.table->GetESize(ToKey(eKeys[0].first), &eSize), E_DATA_ERROR) << round;
        EXPECT_EQ(t.table->GetESize(ToKey(eKeys[1].first), &eSize), E_DATA_ERROR) << round;
    }
    // From several threads at once the same holds.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Key eKey;
                uint64_t eSize = 0;
                if (t.table->GetEKey(ToKey(sorted[0].cKey), &eKey) != E_DATA_ERROR
                    || t.table->GetEKey(ToKey(sorted.back().cKey), &eKey) != E_SUCCESS
                    || t.table->GetESize(ToKey(eKeys[0].first), &eSize) != E_DATA_ERROR
                    || t.table->GetESize(ToKey(eKeys.back().first), &eSize) != E_SUCCESS)
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(EncodingTable, OwnKeysAnswerWithoutReadingAPage)
{
    const Bytes bytes = producer::WriteEncodingTable(Records(50), 4, 4, "b:{*=z}");
    const uint8_t eKeyBytes[16] = {9, 9, 9};
    Table t(bytes, Key(eKeyBytes, 16));
    ASSERT_EQ(t.created, E_SUCCESS);
    Key eKey;
    uint64_t cSize = 0;
    uint32_t count = 0;
    ASSERT_EQ(t.table->GetEKeys(t.cKey, &cSize, &eKey, 1, &count), E_SUCCESS);
    EXPECT_EQ(eKey, Key(eKeyBytes, 16));
    EXPECT_EQ(cSize, bytes.size());
    char spec[16];
    uint32_t length = 0;
    uint64_t eSize = 0;
    ASSERT_EQ(t.table->GetESpec(eKey, spec, sizeof(spec), &length, &eSize), E_SUCCESS);
    EXPECT_STREQ(spec, "b:{*=z}");
}

TEST(EncodingTable, ConcurrentLookUpsAgree)
{
    const auto records = Records(2000);
    Table t(producer::WriteEncodingTable(records, 4, 4, ""));
    ASSERT_EQ(t.created, E_SUCCESS);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int th = 0; th < 6; ++th)
        threads.emplace_back([&, th] {
            for (size_t i = th; i < records.size(); i += 3) {
                Key eKey;
                if (t.table->GetEKey(ToKey(records[i].cKey), &eKey) != E_SUCCESS || eKey != ToKey(records[i].eKeys[0]))
                    ++wrong;
                uint64_t eSize = 0;
                if (t.table->GetESize(eKey, &eSize) != E_SUCCESS || eSize != records[i].eSizes[0])
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

// Many files with equal content (300 empty ones among others) give one record
// per content key, which the library accepts; a content encoded in two modes
// stays reachable by its content key under both encoded keys.
TEST(EncodingTable, EqualContentSharesOneRecord)
{
    std::vector<producer::EncodingRecord> records;
    const producer::Md5Key empty = producer::Md5("", 0);
    const producer::Md5Key emptyEKey = KeyN("empty-e", 0);
    for (int i = 0; i < 300; ++i)
        records.push_back({empty, 0, {emptyEKey}, {30}, {"n"}});
    for (uint32_t i = 0; i < 200; ++i)
        records.push_back({KeyN("c", i), 10 + i, {KeyN("e", i)}, {20 + i}, {"z"}});
    const producer::Md5Key twice = KeyN("c", 7);
    records.push_back({twice, 17, {KeyN("f", 7)}, {99}, {"4"}});
    Table t(producer::WriteEncodingTable(records, 1, 1, ""));
    ASSERT_EQ(t.created, E_SUCCESS);
    Key eKeys[4];
    uint64_t cSize = 9;
    uint32_t count = 0;
    ASSERT_EQ(t.table->GetEKeys(ToKey(empty), &cSize, eKeys, 4, &count), E_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(cSize, 0u);
    EXPECT_EQ(eKeys[0], ToKey(emptyEKey));
    ASSERT_EQ(t.table->GetEKeys(ToKey(twice), &cSize, eKeys, 4, &count), E_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(eKeys[0], ToKey(KeyN("e", 7)));
    EXPECT_EQ(eKeys[1], ToKey(KeyN("f", 7)));
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(t.table->GetEKeys(ToKey(KeyN("c", i)), &cSize, eKeys, 4, &count), E_SUCCESS) << i;
    uint64_t eSize = 0;
    EXPECT_EQ(t.table->GetESize(ToKey(KeyN("f", 7)), &eSize), E_SUCCESS);
    EXPECT_EQ(eSize, 99u);
}

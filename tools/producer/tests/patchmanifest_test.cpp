#include <gtest/gtest.h>

#include <cstring>

#include <ovk/base/md5.h>

#include "fixture.h"
#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/memorybufferhandler.h"
#include "producer/formats.h"

using namespace fixture;
using namespace vaxo;

namespace {

std::vector<producer::PatchRecord> Records(uint32_t count)
{
    std::vector<producer::PatchRecord> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back({KeyN("t", i), 100 + i, KeyN("s", i), 50 + i, KeyN("p", i), 10 + i});
    return out;
}

size_t CountSets(const ClientPatchManifest& m)
{
    size_t n = 0;
    for (auto it = m.begin(); !it.AtEnd(); it.Next())
        ++n;
    return n;
}

}  // namespace

// A last block whose record sets end exactly at the end of the data has no
// zero byte after them; its record sets are still read.
TEST(PatchManifest, ShortLastBlockEndingWithTheData)
{
    size_t header = 0;
    // Sets of one patch take 64 bytes: 64 fill a 4 KiB block exactly, 6 more make a short last block.
    Bytes pa = producer::WritePatchManifest(Records(70), 12, &header);
    ASSERT_EQ(pa.back(), 0);
    pa.pop_back();
    const uint16_t blocks = uint16_t(pa[7] << 8 | pa[8]);
    ASSERT_EQ(blocks, 2);
    uint8_t* entry = pa.data() + 10 + (blocks - 1) * 36;
    const uint32_t offset = uint32_t(entry[32]) << 24 | uint32_t(entry[33]) << 16 | uint32_t(entry[34]) << 8 | entry[35];
    ovk::Md5Digest(entry + 16, pa.data() + offset, pa.size() - offset);
    uint8_t key[16];
    ovk::Md5Digest(key, pa.data(), header);

    auto* copy = new uint8_t[pa.size()];
    std::memcpy(copy, pa.data(), pa.size());
    IQueryHandler* h = new MemoryBufferHandler(copy, pa.size());
    h->AddRef();
    auto m = ClientPatchManifest::Load(h, Key(key, 16));
    ASSERT_TRUE(m);
    EXPECT_EQ(CountSets(*m), 70u);
    ClientPatchManifest::PatchEntry found;
    EXPECT_TRUE(m->FindPatch(Key(KeyN("t", 69).data(), 16), Key(KeyN("s", 69).data(), 16), &found));
    m.reset();
    h->Release();
}

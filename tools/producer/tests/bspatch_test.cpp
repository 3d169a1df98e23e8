#include <gtest/gtest.h>

#include <cstring>

#include <ovk/base/md5.h>

#include "fixture.h"
#include "game/vaxo/bspatchfile.h"
#include "game/vaxo/filebufferhandler.h"
#include "game/vaxo/memorybufferhandler.h"
#include "producer/formats.h"

using namespace fixture;
using namespace vaxo;

namespace {

IQueryHandler* Memory(const Bytes& data, size_t room = 0)
{
    const size_t size = room ? room : data.size();
    auto* copy = new uint8_t[size ? size : 1]();
    if (!data.empty())
        std::memcpy(copy, data.data(), data.size());
    IQueryHandler* h = new MemoryBufferHandler(copy, size);
    h->AddRef();
    return h;
}

Key Md5Of(const Bytes& data)
{
    uint8_t d[16];
    ovk::Md5Digest(d, data.data(), data.size());
    return Key(d, 16);
}

Error Apply(const Bytes& base, const Bytes& patch, size_t newSize, Bytes* out, const Key* target = nullptr)
{
    IQueryHandler* b = Memory(base);
    IQueryHandler* p = Memory(patch);
    IQueryHandler* o = Memory({}, newSize);
    Error e;
    if (target) {
        e = ApplyPatchChecked(b, p, o, *target, newSize);
    } else {
        BsPatchInputFile bf(b, Key(), 0);
        BsPatchInputFile pf(p, Key(), 0);
        BsPatchOutputFile of(o, Key());
        e = BsPatch(bf, pf, of, 16384, 16384).error;
    }
    const auto* mem = static_cast<MemoryBufferHandler*>(o);
    out->assign(mem->Buffer(), mem->Buffer() + newSize);
    b->Release();
    p->Release();
    o->Release();
    return e;
}

// An old file and a new one made from it by inserts, deletes, moved blocks and
// scattered byte changes, as a new build of a program would be.
void MakeVersions(std::mt19937& rng, size_t size, Bytes* oldData, Bytes* newData)
{
    oldData->resize(size);
    for (auto& b : *oldData)
        b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
    *newData = *oldData;
    for (int i = 0; i < 40 && !newData->empty(); ++i) {
        const size_t at = rng() % newData->size();
        switch (rng() % 4) {
        case 0:
            newData->insert(newData->begin() + static_cast<long>(at), 1 + rng() % 3000, static_cast<uint8_t>(rng()));
            break;
        case 1:
            newData->erase(newData->begin() + static_cast<long>(at),
                           newData->begin() + static_cast<long>(std::min(newData->size(), at + 1 + rng() % 2000)));
            break;
        case 2:
            (*newData)[at] ^= 0x5a;
            break;
        default: {
            const size_t from = rng() % oldData->size();
            const size_t n = std::min<size_t>(4096, oldData->size() - from);
            newData->insert(newData->begin() + static_cast<long>(at), oldData->begin() + static_cast<long>(from),
                            oldData->begin() + static_cast<long>(from + n));
        }
        }
    }
}

TEST(BsPatch, PatchesFromRealVersionsGiveExactlyTheNewFile)
{
    std::mt19937 rng(11);
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{40000}, size_t{700000}}) {
        SCOPED_TRACE(size);
        Bytes oldData;
        Bytes newData;
        MakeVersions(rng, size, &oldData, &newData);
        const Bytes patch = producer::MakePatch(oldData, newData);
        if (size > 1000) {
            EXPECT_LT(patch.size(), newData.size() / 4) << "the differ found the shared runs";
        }
        Bytes out;
        const Key target = Md5Of(newData);
        ASSERT_EQ(Apply(oldData, patch, newData.size(), &out, &target), E_SUCCESS);
        EXPECT_EQ(out, newData);
    }
}

TEST(BsPatch, AResultThatDoesNotMatchTheTargetIsRefused)
{
    std::mt19937 rng(5);
    Bytes oldData;
    Bytes newData;
    MakeVersions(rng, 50000, &oldData, &newData);
    const Bytes patch = producer::MakePatch(oldData, newData);
    Bytes out;
    const Key target = Md5Of(newData);
    // The same patch over a different base still runs, but its output is not the target.
    Bytes otherBase = oldData;
    otherBase[100] ^= 1;
    EXPECT_EQ(Apply(otherBase, patch, newData.size(), &out, &target), E_DATA_ERROR);
    const Key wrong = Md5Of(oldData);
    EXPECT_EQ(Apply(oldData, patch, newData.size(), &out, &wrong), E_DATA_ERROR);
}

TEST(BsPatch, BadHeadersStreamsAndTripletsAreDataErrors)
{
    const Bytes oldData(5000, 'o');
    Bytes newData(6000, 'o');
    newData[10] = 'x';
    const Bytes patch = producer::MakePatch(oldData, newData);
    Bytes out;
    ASSERT_EQ(Apply(oldData, patch, newData.size(), &out), E_SUCCESS);

    Bytes badMagic = patch;
    badMagic[7] = '0';
    EXPECT_EQ(Apply(oldData, badMagic, newData.size(), &out), E_DATA_ERROR);
    EXPECT_EQ(Apply(oldData, Bytes(patch.begin(), patch.begin() + 20), newData.size(), &out), E_DATA_ERROR);
    Bytes negative = patch;
    negative[15] |= 0x80;  // control length < 0
    EXPECT_EQ(Apply(oldData, negative, newData.size(), &out), E_DATA_ERROR);
    Bytes corrupt = patch;
    corrupt[34] ^= 0xff;  // inside the control stream
    EXPECT_EQ(Apply(oldData, corrupt, newData.size(), &out), E_DATA_ERROR);
    Bytes truncated(patch.begin(), patch.begin() + static_cast<long>(patch.size() / 2));
    EXPECT_EQ(Apply(oldData, truncated, newData.size(), &out), E_DATA_ERROR);
    // A new size larger than the output can hold stops before any stream is read.
    Bytes bigger = patch;
    bigger[24] = static_cast<uint8_t>(bigger[24] + 1);
    EXPECT_EQ(Apply(oldData, bigger, newData.size(), &out), E_INSUFFICIENT_CAPACITY);
}

// Large files stream through bounded buffers into a file on disk.
TEST(BsPatch, AppliesIntoAFileHandler)
{
    TempDir dir;
    std::mt19937 rng(3);
    Bytes oldData;
    Bytes newData;
    MakeVersions(rng, 3 << 20, &oldData, &newData);
    const Bytes patch = producer::MakePatch(oldData, newData);
    IQueryHandler* b = Memory(oldData);
    IQueryHandler* p = Memory(patch);
    auto* o = new FileBufferHandler((dir.path() / "new.temp").string(), false, false);
    o->AddRef();
    EXPECT_EQ(ApplyPatchChecked(b, p, o, Md5Of(newData), newData.size()), E_SUCCESS);
    o->Close(false);
    EXPECT_EQ(Read(dir.path() / "new.temp"), newData);
    b->Release();
    p->Release();
    o->Release();
}

}  // namespace

namespace {

// The published format's rule, written out: new[i] = diff[i] + old[pos + i],
// where a base position outside [0, old size) adds 0.
Bytes ReferencePatch(const Bytes& oldData, const std::vector<producer::PatchTriplet>& triplets, const Bytes& diff,
                     const Bytes& extra)
{
    Bytes out;
    int64_t oldPos = 0;
    size_t d = 0;
    size_t x = 0;
    for (const auto& t : triplets) {
        for (int64_t i = 0; i < t.diffBytes; ++i, ++oldPos) {
            const uint8_t base = oldPos >= 0 && oldPos < int64_t(oldData.size()) ? oldData[size_t(oldPos)] : 0;
            out.push_back(static_cast<uint8_t>(diff[d++] + base));
        }
        for (int64_t i = 0; i < t.extraBytes; ++i)
            out.push_back(extra[x++]);
        oldPos += t.seek;
    }
    return out;
}

}  // namespace

// Triplets that step the base position before the start of the base and past
// its end, applied with chunks and windows of every relation to each other.
TEST(BsPatch, BaseOutsideItsBoundsAddsZero)
{
    Bytes oldData(3000);
    for (size_t i = 0; i < oldData.size(); ++i)
        oldData[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<producer::PatchTriplet> triplets = {
        {100, 5, -5000},   // 100 from the base start, then back far before it
        {6000, 0, 0},      // runs from -4900 through the whole base and past its end
        {50, 10, -100000}, // past the end, then before the start again
        {200000, 3, 0},    // a long stretch entirely before the start, then up to it
        {700, 0, 2900},    // from -... into the base again
    };
    uint64_t diffBytes = 0;
    uint64_t extraBytes = 0;
    for (const auto& t : triplets) {
        diffBytes += uint64_t(t.diffBytes);
        extraBytes += uint64_t(t.extraBytes);
    }
    Bytes diff(diffBytes);
    for (size_t i = 0; i < diff.size(); ++i)
        diff[i] = static_cast<uint8_t>(i % 251);
    Bytes extra(extraBytes, 'x');
    const Bytes want = ReferencePatch(oldData, triplets, diff, extra);
    const Bytes patch = producer::WritePatch(triplets, diff, extra, want.size());
    const struct {
        uint64_t chunk;
        uint64_t window;
    } sizes[] = {{16384, 16384}, {16384, 1 << 20}, {7, 1 << 20}, {512, 3}, {1, 1}, {100000, 64}, {4096, 300000}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << "chunk " << s.chunk << " window " << s.window);
        IQueryHandler* b = Memory(oldData);
        IQueryHandler* p = Memory(patch);
        IQueryHandler* o = Memory({}, want.size());
        BsPatchInputFile bf(b, Key(), 0);
        BsPatchInputFile pf(p, Key(), 0);
        BsPatchOutputFile of(o, Key());
        EXPECT_EQ(BsPatch(bf, pf, of, s.chunk, s.window).error, E_SUCCESS);
        const auto* mem = static_cast<MemoryBufferHandler*>(o);
        EXPECT_TRUE(Bytes(mem->Buffer(), mem->Buffer() + want.size()) == want);
        b->Release();
        p->Release();
        o->Release();
    }
}

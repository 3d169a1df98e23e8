/*
 * Runs patches built by patch_writer through the reader, the verifier and the appliers. One pair
 * of old and new texts, with one list of triples, feeds every wrapper and transform, so a good
 * patch has to give back the same target each time. The refusal tests start from good data and
 * damage one property at a time, to tie each failure to one rule. Make covers reading and ApplyTo
 * the whole path from patch bytes to target, while the binary difference test skips the wrappers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/file/file.h"
#include "base/patch/patch.h"
#include "patch_test_writer.h"

namespace Patch = Corvane::Patch;
using namespace patch_writer;

namespace {

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Bytes kOld = Text("The quick brown fox jumps over the lazy dog, again and again.");
const Bytes kNew = Text("The quick red fox leaps over the lazy dog, again and again and once more!");

// x = 10 from the start, 4 extra bytes, then skip ahead in the old data.
const std::vector<Triple> kTriples = {{10, 4, 6}, {20, 3, 3}, {29, 7, -20}};

// Patches are given back through Release, not delete. unique_ptr does not call the deleter for a
// null pointer, so a refused patch needs no special case.
struct PatchDeleter {
    void operator()(Patch::Patch* p) const { p->Release(); }
};
using PatchPtr = std::unique_ptr<Patch::Patch, PatchDeleter>;

PatchPtr Make(const Bytes& bytes, std::string* error = nullptr) {
    return PatchPtr(Patch::CreatePatch(bytes.data(), bytes.size(), error));
}

bool ApplyTo(const Bytes& patch, const Bytes& source, Bytes* target, std::size_t targetSize) {
    // The 0xEE filling shows afterwards whether a refused patch wrote anything. The size is the
    // caller's choice, so that it can disagree with the patch.
    target->assign(targetSize, 0xEE);
    return Patch::ApplyPatch(patch.data(), patch.size(), target->data(), target->size(), source.data(), source.size());
}

}  // namespace

TEST(Patches, EveryFormAndTransformRebuildsTheTarget) {
    // The x and y runs together must cover the new text exactly, here 73 bytes. In the old text
    // the runs start at 0, 16 and 39; the last is 29 long and ends at 68, past the 61 old bytes,
    // so the applier has to take missing old bytes as 0.
    ASSERT_EQ(kNew.size(), 10u + 4 + 20 + 3 + 29 + 7);
    const Bytes diff = Bsdiff(kOld, kNew, kTriples);
    struct Case {
        const char* name;
        Bytes patch;
        const char* typeName;
        std::uint32_t type;
    };
    // The two BSD0 rows differ in their size field: the legacy form stores the decoded size plus
    // 24, the v2 form the size itself.
    const Case cases[] = {
        {"legacy BSDP", Legacy(2, kOld, kNew.size(), diff), "legacy", Patch::kTypeBsdiff},
        {"legacy BSD0", Legacy(4, kOld, kNew.size(), Bsd0(diff, 24)), "legacy", Patch::kTypeBsdiffRle},
        {"legacy COPY", Legacy(1, kOld, kNew.size(), kNew), "legacy", Patch::kTypeCopy},
        {"legacy CPOG", Legacy(16, kOld, kNew.size(), kNew), "legacy", Patch::kTypeCopyOg},
        {"v2 BSDP", V2("BSDP", kOld, kNew, diff), "v2patch", Patch::kTypeBsdiff},
        {"v2 BSD0", V2("BSD0", kOld, kNew, Bsd0(diff, 0)), "v2patch", Patch::kTypeBsdiffRle},
    };
    for (const Case& c : cases) {
        std::string error;
        PatchPtr p = Make(c.patch, &error);
        ASSERT_TRUE(p) << c.name << ": " << error;
        EXPECT_STREQ(p->GetTypeName(), c.typeName) << c.name;
        EXPECT_EQ(p->GetTransformType(), c.type) << c.name;
        EXPECT_EQ(p->GetSourceSize(), kOld.size()) << c.name;
        EXPECT_EQ(p->GetTargetSize(), kNew.size()) << c.name;
        EXPECT_TRUE(p->Verify(kOld.data(), kOld.size(), &error)) << c.name;
        Bytes target;
        ASSERT_TRUE(ApplyTo(c.patch, kOld, &target, kNew.size())) << c.name;
        EXPECT_EQ(target, kNew) << c.name;
    }
    // v2 COPY keeps the source.
    Bytes target(kOld.size());
    // The transform carries no data, so the target bytes can only come from the source.
    const Bytes copy = V2("COPY", kOld, kOld, {});
    EXPECT_TRUE(Patch::ApplyPatch(copy.data(), copy.size(), target.data(), target.size(), kOld.data(), kOld.size()));
    EXPECT_EQ(target, kOld);
}

TEST(Patches, ReadersRefuseMalformedPatches) {
    const Bytes diff = Bsdiff(kOld, kNew, kTriples);
    // The total size is computed without the chunk, so the patch is consistent apart from the
    // missing MD5.
    Bytes v2NoMd5 = V2("BSDP", kOld, kNew, diff, false);
    Bytes v2CutTransform = V2("BSDP", kOld, kNew, diff);
    // The sizes in the header and in the XFRM chunk still count the removed byte, so the chunk now
    // runs past the end of the data.
    v2CutTransform.resize(v2CutTransform.size() - 1);
    struct Case {
        const char* name;
        Bytes patch;
        const char* error;
    };
    // The messages are compared in full, so rewording one in the reader means changing it here
    // too. In the last row the first byte is 0 where a legacy header has 24.
    const Case cases[] = {
        {"version 3", Legacy(2, kOld, kNew.size(), diff, 3), "Old style patch - version mismatch"},
        {"bad flag", Legacy(8, kOld, kNew.size(), diff), "Old style patch - Invalid flag for transform type"},
        {"header size", [] { Bytes b = Legacy(2, kOld, 1, {}); b[0] = 25; return b; }(),
         "Old style patch - header size mismatch"},
        {"short", Bytes{1, 2, 3}, "Failed to read old-style header - too short?"},
        {"no MD5 chunk", v2NoMd5, "New style patch - couldn't find MD5 chunk"},
        {"transform cut", v2CutTransform, "New style patch - couldn't find transform chunk"},
        {"unknown", Bytes(24, 0), "Old style patch - header size mismatch"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Make(c.patch, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    std::string error;
    EXPECT_FALSE(Make(Text("neither kind of patch here at all"), &error));
    // Data that is neither kind ends with the legacy reader's message, because its first bytes are
    // not the header size 24.
    EXPECT_EQ(error, "Old style patch - header size mismatch");
    Bytes empty;
    EXPECT_FALSE(Make(empty, &error));
}

TEST(Patches, ApplyRefusesWrongSourcesAndSizes) {
    const Bytes diff = Bsdiff(kOld, kNew, kTriples);
    const Bytes legacy = Legacy(2, kOld, kNew.size(), diff);
    Bytes target;
    Bytes longer = kOld;
    longer.push_back('x');
    Bytes changed = kOld;
    // One flipped bit leaves the size right, so only the checksum can tell this source from the
    // real one.
    changed[3] ^= 1;
    EXPECT_FALSE(ApplyTo(legacy, longer, &target, kNew.size()));
    EXPECT_EQ(target, Bytes(kNew.size(), 0xEE)) << "refused before any byte is written";
    EXPECT_FALSE(ApplyTo(legacy, changed, &target, kNew.size()));
    EXPECT_FALSE(ApplyTo(legacy, kOld, &target, kNew.size() - 1));
    // Reading needs no source, so this succeeds; a wrong source shows up only in Verify or on
    // applying.
    PatchPtr p = Make(legacy);
    std::string error;
    EXPECT_FALSE(p->Verify(changed.data(), changed.size(), &error));
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the checksum digits open.
    EXPECT_EQ(error.rfind("(CRC mismatch: expected 0x", 0), 0u);

    // A copy that does not fill the target is refused.
    EXPECT_FALSE(ApplyTo(Legacy(1, kOld, kNew.size(), Text("short")), kOld, &target, kNew.size()));
    // Decoded sizes the data cannot produce, or below the legacy bias.
    EXPECT_FALSE(ApplyTo(Legacy(4, kOld, kNew.size(), Bsd0(diff, 24 + 1000000000u)), kOld, &target, kNew.size()));
    // The decoded size is 4, less than the bias of 24; an unchecked 32-bit subtraction would wrap
    // to 4294967276.
    Bytes tiny = {4, 0, 0, 0, 0x80, 1};
    EXPECT_FALSE(ApplyTo(Legacy(4, kOld, kNew.size(), tiny), kOld, &target, kNew.size()));
    // A literal run that passes the end of the data.
    Bytes cutRun;
    Put32(&cutRun, 100);
    // 0x85 announces six literal bytes, but only one follows.
    cutRun.push_back(0x85);
    cutRun.push_back('a');
    EXPECT_FALSE(ApplyTo(V2("BSD0", kOld, kNew, cutRun), kOld, &target, kNew.size()));

    const Bytes v2 = V2("BSDP", kOld, kNew, diff);
    PatchPtr q = Make(v2);
    error.clear();
    EXPECT_FALSE(q->Verify(changed.data(), changed.size(), &error));
    EXPECT_EQ(error.rfind("(MD5 mismatch: expected 0x", 0), 0u);
    EXPECT_FALSE(ApplyTo(v2, longer, &target, kNew.size()));

    // An unknown transform sets the file error.
    Corvane::File::SetLastError(0);
    // The wrapper is well formed and only the transform tag is unknown, so the failure comes from
    // choosing the transform. The file error was set to 0 just before, so the code checked below
    // must come from this call.
    const Bytes unknown = V2("ZZZZ", kOld, kNew, diff);
    EXPECT_FALSE(ApplyTo(unknown, kOld, &target, kNew.size()));
    EXPECT_EQ(Corvane::File::GetLastError(), Patch::kErrorApplyPatch);
    EXPECT_NE(std::string(Corvane::File::GetLastErrorMessage()).find("Corvane::Patch::ApplyTransform - apply patch error"),
              std::string::npos);
    EXPECT_FALSE(ApplyTo(V2("COUP", kOld, kNew, diff), kOld, &target, kNew.size()));
    EXPECT_FALSE(ApplyTo(Legacy(32, kOld, kNew.size(), diff), kOld, &target, kNew.size()));
}

// Calls the applier without a wrapper, so no checksum can catch a bad stream first; the checks on
// lengths, signs and use of the blocks must do it alone.
TEST(Patches, BinaryDifferenceBlocksMustBeConsumedExactly) {
    Bytes target(kNew.size());
    auto apply = [&](const Bytes& stream, std::size_t size) {
        target.assign(size, 0);
        return Patch::ApplyBinaryDifference(stream.data(), stream.size(), target.data(), target.size(), kOld.data(),
                                            kOld.size());
    };
    Bytes good = Bsdiff(kOld, kNew, kTriples);
    // Proves the stream good before it is damaged, so each refusal below is due to its one change.
    ASSERT_TRUE(apply(good, kNew.size()));
    // A negative seek (0x80000005 is -5) moves back in the old data.
    const std::vector<Triple> back = {{20, 0, -5}, {53, 0, 0}};
    Bytes b = Bsdiff(kOld, kNew, back);
    // The header takes 32 bytes and x and y of the first triple 8 more; the fourth byte of z holds
    // the sign bit. After 20 bytes and a seek of -5, the second run reads the old text from 15.
    EXPECT_EQ(b[32 + 8 + 3], 0x80);
    EXPECT_TRUE(apply(b, kNew.size()));
    EXPECT_EQ(target, kNew);

    Bytes unusedExtra = good;
    unusedExtra.push_back('!');
    EXPECT_FALSE(apply(unusedExtra, kNew.size())) << "the target is full but the extra block is not used up";
    Bytes wrongMagic = good;
    wrongMagic[7] = '1';
    EXPECT_FALSE(apply(wrongMagic, kNew.size()));
    EXPECT_FALSE(apply(good, kNew.size() + 1));
    Bytes negativeX = good;
    // Sets the sign bit of the first x, turning 10 into -10; a run length must not be negative.
    negativeX[32 + 3] |= 0x80;
    EXPECT_FALSE(apply(negativeX, kNew.size()));
    Bytes hugeControl = good;
    // The control length of 36 becomes 65535, more than the whole stream of 141 bytes.
    hugeControl[8] = 0xFF;
    hugeControl[9] = 0xFF;
    EXPECT_FALSE(apply(hugeControl, kNew.size()));
    // Tries every shorter prefix, from no bytes at all to one byte missing, so a cut inside the
    // header or any of the three blocks is covered.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        Bytes shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(apply(shorter, kNew.size())) << cut;
    }
}

TEST(Patches, MemoryViewAndBitfield) {
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    Patch::MemoryView view{bytes, sizeof bytes};
    std::uint8_t out[4] = {};
    EXPECT_TRUE(view.Read(1, out, 3));
    EXPECT_EQ(out[2], 4);
    out[0] = 9;
    // Offset 2 plus 3 bytes passes the end of 4; a refused read must leave the output as it was.
    EXPECT_FALSE(view.Read(2, out, 3));
    EXPECT_EQ(out[0], 9);
    // The largest offset plus 2 wraps round to 1, so a bounds check that just adds the two would
    // let this through.
    EXPECT_FALSE(view.Read(~std::size_t{0}, out, 2));

    Corvane::Storage::Bitfield bits(16);
    bits.bytes = {0xFF, 0x03};
    // The index is included and bits count from the lowest, so this needs bits 0 to 9: a full
    // first byte and 0x03 in the second. With 0x01, bit 9 is missing.
    EXPECT_TRUE(bits.AllSetThrough(9));
    bits.bytes = {0xFF, 0x01};
    EXPECT_FALSE(bits.AllSetThrough(9));
    Corvane::Storage::Bitfield wide(200);
    for (int i = 0; i < 150; ++i) wide.Set(static_cast<std::uint64_t>(i));
    EXPECT_TRUE(wide.AllSetThrough(149));
    EXPECT_FALSE(wide.AllSetThrough(150));
    // An index beyond the 200 bits gives false and is not cut down to the last bit.
    EXPECT_FALSE(wide.AllSetThrough(500));
}

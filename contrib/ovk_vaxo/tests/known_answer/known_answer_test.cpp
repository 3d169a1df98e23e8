// Known answers for the content formats: every fixture is laid out byte by
// byte from the published layouts, with the offset of each part worked out
// beside it, and checksums taken with OpenSSL's MD5, so a misreading that
// our writer and reader share cannot pass. Numbers are chosen so that a
// little-endian or a shifted reading gives another value.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game/vaxo/clientpatchmanifest.h"
#include "game/vaxo/decoder.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/memorybufferhandler.h"
#include "game/vaxo/staticarchiveindex.h"
#include "util/vaxo/taggedmanifest.h"

using namespace vaxo;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Md5(const uint8_t* data, size_t size)
{
    Bytes digest(16);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr), 1);
    return digest;
}

Bytes Md5(const Bytes& data) { return Md5(data.data(), data.size()); }

void Put(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
void Put(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void Put(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A 16-byte key whose bytes all differ: k, k+1, ... k+15.
Bytes Key16(uint8_t first)
{
    Bytes key(16);
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(first + i);
    return key;
}

Key AsKey(const Bytes& bytes) { return Key(bytes.data(), bytes.size()); }

// Serves a copy of the bytes through the handler interface the readers use.
struct Handler {
    explicit Handler(const Bytes& bytes)
    {
        auto* copy = new uint8_t[bytes.size()];
        std::memcpy(copy, bytes.data(), bytes.size());
        handler = new MemoryBufferHandler(copy, bytes.size());
        handler->AddRef();
    }
    ~Handler() { handler->Release(); }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    IQueryHandler* handler;
};

// Archive index: 16-byte keys, 4-byte sizes, 5-byte offsets, 8-byte
// checksums, 1 KiB blocks. E = 16 + 4 + 5 = 25, P = 1024 / 25 = 40, so 41
// entries take N = 2 blocks: entries 0..39 and entry 40.
TEST(KnownAnswer, ArchiveIndex)
{
    const uint32_t B = 1024, E = 25, P = 40, N = 2, H = 8, count = 41;
    auto keyOf = [](uint32_t i) {
        Bytes key = Key16(0);
        key[0] = static_cast<uint8_t>(i * 5);  // ascending: 0, 5, ..., 200
        return key;
    };
    Bytes blocks(N * B, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = blocks.data() + (i / P) * B + (i % P) * E;
        const Bytes key = keyOf(i);
        std::memcpy(entry, key.data(), 16);
        // size 0x000100 + i at entry + 16 (4 bytes), offset 0x01_0203_0400 + i at entry + 20 (5 bytes).
        const uint8_t size[4] = {0x00, 0x00, 0x01, static_cast<uint8_t>(i)};
        const uint8_t offset[5] = {0x01, 0x02, 0x03, 0x04, static_cast<uint8_t>(i)};
        std::memcpy(entry + 16, size, 4);
        std::memcpy(entry + 20, offset, 5);
    }
    Bytes file = blocks;
    ASSERT_EQ(file.size(), 2048u);  // N x B
    Bytes toc;
    Put(toc, keyOf(39));  // last key of block 0
    Put(toc, keyOf(40));  // last key of block 1
    for (uint32_t b = 0; b < N; ++b) {
        const Bytes sum = Md5(blocks.data() + b * B, B);
        toc.insert(toc.end(), sum.begin(), sum.begin() + H);
    }
    Put(file, toc);
    ASSERT_EQ(file.size(), 2048u + 2 * 16 + 2 * 8);  // N x (B + keyBytes + H) = 2096
    const Bytes tocSum = Md5(toc);
    file.insert(file.end(), tocSum.begin(), tocSum.begin() + H);
    ASSERT_EQ(file.size(), 2104u);  // + H
    // Footer: version 1, two zero bytes, block KiB 1, offset 5, size 4, key 16,
    // checksum 8, element count 41 little-endian, then its own checksum.
    Bytes footer = {1, 0, 0, 1, 5, 4, 16, 8, 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes footerSum = Md5(footer);
    std::memcpy(footer.data() + 12, footerSum.data(), 8);
    Put(file, footer);
    ASSERT_EQ(file.size(), 2124u);  // 2104 + 20
    // The index key: MD5 of the last H + 20 = 28 bytes.
    const Bytes indexKey = Md5(file.data() + file.size() - 28, 28);

    StaticArchiveIndexPtr index(new StaticArchiveIndex());
    ASSERT_EQ(index->OpenFromMemory(std::make_shared<const Bytes>(file), AsKey(indexKey)), E_SUCCESS);
    EXPECT_EQ(index->Layout().numBlocks, N);
    EXPECT_EQ(index->Layout().entriesPerBlock, P);
    struct Case {
        uint32_t entry;
        size_t keyLength;  // a prefix of 9 to 16 bytes is enough
    } cases[] = {{0, 16}, {17, 9}, {39, 16}, {40, 12}};
    for (const auto& c : cases) {
        Span span;
        Key full;
        const Bytes key = keyOf(c.entry);
        ASSERT_EQ(index->Find(&span, Key(key.data(), c.keyLength), &full), E_SUCCESS) << c.entry;
        EXPECT_EQ(span.size, 0x100u + c.entry);
        EXPECT_EQ(span.offset, 0x0102030400u + c.entry);
        EXPECT_EQ(full, AsKey(key));
    }
    Span span;
    Bytes between = keyOf(3);
    between[0] = 16;  // between the keys of entries 3 (15) and 4 (20)
    EXPECT_EQ(index->Find(&span, AsKey(between)), E_NOT_FOUND);
    between[0] = 201;  // above the last key (200)
    EXPECT_EQ(index->Find(&span, AsKey(between)), E_NOT_FOUND);
}

// Encoding table: 16-byte C- and E-keys, one 1 KiB C/E page, one 1 KiB E page.
TEST(KnownAnswer, EncodingTable)
{
    const Bytes c1 = Key16(0x10), c2 = Key16(0x20);
    const Bytes e1 = Key16(0xA0), e2 = Key16(0xB0), e3 = Key16(0xC0);
    Bytes file;
    // Header, offsets 0..21: "EN", version 1, C-key 16, E-key 16, C/E page
    // 1 KiB, E page 1 KiB, one page of each, flags 0, E-spec table 6 bytes.
    Put(file, {'E', 'N', 1, 16, 16, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 6});
    ASSERT_EQ(file.size(), 22u);
    Put(file, std::string("n\0z:9\0", 6));  // texts 0 "n" and 1 "z:9"
    ASSERT_EQ(file.size(), 28u);  // 22 + 6: the C/E page index starts here

    Bytes cePage;
    // Record of c1: one E-key, C-size 0x01_0203_0405 (40-bit).
    Put(cePage, {1, 0x01, 0x02, 0x03, 0x04, 0x05});
    Put(cePage, c1);
    Put(cePage, e1);
    ASSERT_EQ(cePage.size(), 38u);  // 1 + 5 + 16 + 16
    // Record of c2: two E-keys, C-size 7.
    Put(cePage, {2, 0, 0, 0, 0, 7});
    Put(cePage, c2);
    Put(cePage, e2);
    Put(cePage, e3);
    ASSERT_EQ(cePage.size(), 92u);  // 38 + 1 + 5 + 16 + 2 x 16
    cePage.resize(1024, 0);  // a zero count byte ends the page
    Put(file, c1);           // first key of the page
    Put(file, Md5(cePage));
    ASSERT_EQ(file.size(), 60u);  // 28 + 16 + 16: the C/E pages start here
    Put(file, cePage);
    ASSERT_EQ(file.size(), 1084u);  // 60 + 1024: the E index starts here

    Bytes ePage;
    // Records of 16 + 4 + 5 = 25 bytes: E-key, E-spec index, E-size (40-bit).
    Put(ePage, e1);
    Put(ePage, {0, 0, 0, 1, 0x00, 0x00, 0x01, 0x02, 0x03});  // "z:9", 0x10203
    Put(ePage, e2);
    Put(ePage, {0, 0, 0, 0, 0x02, 0x00, 0x00, 0x00, 0x00});  // "n", 0x02_0000_0000
    Put(ePage, Bytes(16, 0));
    Put(ePage, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0});  // index all ones ends the page
    ASSERT_EQ(ePage.size(), 75u);  // 3 x 25
    ePage.resize(1024, 0);
    Put(file, e1);
    Put(file, Md5(ePage));
    ASSERT_EQ(file.size(), 1116u);  // 1084 + 32: the E pages start here
    Put(file, ePage);
    ASSERT_EQ(file.size(), 2140u);  // 1116 + 1024: the own E-spec starts here
    Put(file, std::string("n"));

    Handler source(file);
    EncodingTable* table = nullptr;
    ASSERT_EQ(EncodingTable::Create(&table, source.handler, AsKey(Key16(0x77)), Key()), E_SUCCESS);
    std::unique_ptr<EncodingTable> owned(table);

    uint64_t cSize = 0;
    Key eKeys[2];
    uint32_t eKeyCount = 0;
    ASSERT_EQ(table->GetEKeys(AsKey(c1), &cSize, eKeys, 2, &eKeyCount), E_SUCCESS);
    EXPECT_EQ(cSize, 0x0102030405u);
    ASSERT_EQ(eKeyCount, 1u);
    EXPECT_EQ(eKeys[0], AsKey(e1));
    ASSERT_EQ(table->GetEKeys(AsKey(c2), &cSize, eKeys, 2, &eKeyCount), E_SUCCESS);
    EXPECT_EQ(cSize, 7u);
    ASSERT_EQ(eKeyCount, 2u);
    EXPECT_EQ(eKeys[0], AsKey(e2));
    EXPECT_EQ(eKeys[1], AsKey(e3));
    EXPECT_NE(table->GetEKeys(AsKey(Key16(0x30)), &cSize, eKeys, 2, &eKeyCount), E_SUCCESS);

    char spec[16];
    uint32_t length = 0;
    uint64_t eSize = 0;
    ASSERT_EQ(table->GetESpec(AsKey(e1), spec, sizeof spec, &length, &eSize), E_SUCCESS);
    EXPECT_STREQ(spec, "z:9");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(eSize, 0x10203u);
    ASSERT_EQ(table->GetESpec(AsKey(e2), spec, sizeof spec, &length, &eSize), E_SUCCESS);
    EXPECT_STREQ(spec, "n");
    EXPECT_EQ(eSize, 0x0200000000u);
    EXPECT_NE(table->GetESize(AsKey(e3), &eSize), E_SUCCESS);  // in no E page
}

// Patch manifest: 16-byte C-, O- and patch keys, 4 KiB blocks (exponent 12),
// one block, no flags.
TEST(KnownAnswer, PatchManifest)
{
    const Bytes target = Key16(0x40), source = Key16(0x50), patch = Key16(0x60);
    Bytes block;
    // Record set: one patch, target C-key, target size 0x01_0203_0405 (40-bit).
    Put(block, {1});
    Put(block, target);
    Put(block, {0x01, 0x02, 0x03, 0x04, 0x05});
    ASSERT_EQ(block.size(), 22u);  // 1 + 16 + 5
    // Patch: source key, source size 0x0A0B (40-bit), patch key, patch size
    // 0x0C0D0E0F (32-bit), one extra byte 0x5A.
    Put(block, source);
    Put(block, {0, 0, 0, 0x0A, 0x0B});
    Put(block, patch);
    Put(block, {0x0C, 0x0D, 0x0E, 0x0F, 0x5A});
    ASSERT_EQ(block.size(), 64u);  // 22 + 16 + 5 + 16 + 4 + 1
    Put(block, {0});               // the sets do not fill the block: a zero ends them

    Bytes file;
    Put(file, {'P', 'A', 1, 16, 16, 16, 12, 0, 1, 0});
    ASSERT_EQ(file.size(), 10u);
    // Block table: first target key, MD5 of the 65 used bytes, offset 46.
    Put(file, target);
    Put(file, Md5(block));
    Put(file, {0, 0, 0, 46});
    ASSERT_EQ(file.size(), 46u);  // 10 + (16 + 20): the header, and the block's offset
    const Bytes manifestKey = Md5(file);
    Put(file, block);

    Handler handler(file);
    auto manifest = ClientPatchManifest::Load(handler.handler, AsKey(manifestKey));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->BlockCount(), 1u);
    EXPECT_FALSE(manifest->PlainData());
    ClientPatchManifest::PatchEntry entry;
    ASSERT_TRUE(manifest->FindPatch(AsKey(target), AsKey(source), &entry));
    EXPECT_EQ(entry.sourceSize, 0x0A0Bu);
    EXPECT_EQ(entry.patchKey, AsKey(patch));
    EXPECT_EQ(entry.patchSize, 0x0C0D0E0Fu);
    EXPECT_EQ(entry.extra, 0x5A);
    auto it = manifest->begin();
    ASSERT_FALSE(it.AtEnd());
    EXPECT_EQ(it.Current().targetSize, 0x0102030405u);
    it.Next();
    EXPECT_TRUE(it.AtEnd());
    EXPECT_FALSE(manifest->FindPatch(AsKey(target), AsKey(patch), &entry));
    // The key is the MD5 of exactly the 46 header bytes.
    EXPECT_FALSE(ClientPatchManifest::Load(handler.handler, AsKey(Md5(file.data(), 45))));
}

// A frame of two plain blocks ("N" mode byte, then the bytes as they are).
TEST(KnownAnswer, Frame)
{
    Bytes first, second;
    Put(first, std::string("Nhello"));
    Put(second, std::string("N, world"));
    Bytes frame;
    // "QRFM", header size 12 + 2 x 24 = 60, table format 0x0F, two blocks.
    Put(frame, {'Q', 'R', 'F', 'M', 0, 0, 0, 60, 0x0F, 0, 0, 2});
    ASSERT_EQ(frame.size(), 12u);
    Put(frame, {0, 0, 0, 6, 0, 0, 0, 5});  // encoded 6 ("N" + 5), decoded 5
    Put(frame, Md5(first));
    Put(frame, {0, 0, 0, 8, 0, 0, 0, 7});  // encoded 8, decoded 7
    Put(frame, Md5(second));
    ASSERT_EQ(frame.size(), 60u);  // 12 + 2 x 24
    const Bytes eKey = Md5(frame);  // the E-key of a framed object: MD5 of its header
    Put(frame, first);
    Put(frame, second);
    ASSERT_EQ(frame.size(), 74u);  // 60 + 6 + 8

    // A damaged block fails its own MD5 when it ends.
    for (const bool corrupt : {false, true}) {
        Bytes data = frame;
        if (corrupt)
            data[70] ^= 0x20;  // inside the second block: its MD5 no longer holds
        Decoder decoder(nullptr, 0);
        ASSERT_EQ(decoder.SetEKey(AsKey(eKey), data.size(), 12), E_SUCCESS);
        uint8_t out[64];
        size_t in = data.size(), produced = sizeof out;
        const Error e = decoder.Process(data.data(), &in, out, &produced, DECODE_FINAL | DECODE_VERIFY);
        if (corrupt) {
            EXPECT_EQ(e, E_DATA_ERROR);
        } else {
            ASSERT_EQ(e, E_SUCCESS);
            EXPECT_EQ(in, 74u);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), produced), "hello, world");
        }
    }
}

// Binary install manifest: 16-byte content keys, three tags in two groups,
// three entries.
TEST(KnownAnswer, InstallManifest)
{
    Bytes file;
    Put(file, {'I', 'N', 1, 16, 0, 3, 0, 0, 0, 3});
    ASSERT_EQ(file.size(), 10u);
    // Tags: name, zero, group (16-bit), bitmap of ceil(3 / 8) = 1 byte with
    // bit 0x80 >> i for entry i. The platform group 1 holds OSX and Windows,
    // the language group 2 holds enUS, which every entry carries.
    Put(file, std::string("OSX"));
    Put(file, {0, 0x00, 0x01, 0x20});  // entry 2
    Put(file, std::string("Windows"));
    Put(file, {0, 0x00, 0x01, 0x80 | 0x40});  // entries 0 and 1
    Put(file, std::string("enUS"));
    Put(file, {0, 0x00, 0x02, 0x80 | 0x40 | 0x20});
    ASSERT_EQ(file.size(), 36u);  // 10 + (3 + 1 + 2 + 1) + (7 + 1 + 2 + 1) + (4 + 1 + 2 + 1)
    // Entries: name, zero, content key, content size (32-bit).
    const char* names[] = {"a.exe", "data/b.bin", "c"};
    const uint8_t sizes[3][4] = {{0, 1, 2, 3}, {0xF0, 0, 0, 0}, {0, 0, 0, 0}};
    for (int i = 0; i < 3; ++i) {
        Put(file, std::string(names[i]));
        Put(file, {0});
        Put(file, Key16(static_cast<uint8_t>(0x11 * (i + 1))));
        file.insert(file.end(), sizes[i], sizes[i] + 4);
    }
    ASSERT_EQ(file.size(), 115u);  // 36 + (6 + 20) + (11 + 20) + (2 + 20)
    Put(file, std::string("trailing bytes are not read"));

    InstallManifest manifest;
    ASSERT_EQ(manifest.Parse(file.data(), file.size()), 115u);
    ASSERT_EQ(manifest.Entries().size(), 3u);
    const uint64_t expectedSizes[] = {0x010203, 0xF0000000, 0};
    for (uint32_t i = 0; i < 3; ++i) {
        const InstallEntry& e = manifest.Entries()[i];
        EXPECT_EQ(e.ordinal, i);
        EXPECT_EQ(e.name, names[i]);
        EXPECT_EQ(e.CKey, AsKey(Key16(static_cast<uint8_t>(0x11 * (i + 1)))));
        EXPECT_EQ(e.CSize, expectedSizes[i]);
    }
    std::vector<uint8_t> bits;
    ASSERT_TRUE(manifest.QueryEntries(bits, "Windows"));
    EXPECT_EQ(bits, std::vector<uint8_t>{0xC0});
    ASSERT_TRUE(manifest.QueryEntries(bits, "OSX enUS"));
    EXPECT_EQ(bits, std::vector<uint8_t>{0x20});
    // The complete language group is left out of the entry's tag text.
    EXPECT_EQ(manifest.GetEntryTagsText(manifest.Entries()[2]), "OSX");
}

}  // namespace

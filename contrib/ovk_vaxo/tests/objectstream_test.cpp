// An object decoded, hashed and written as its bytes arrive, whatever the
// sizes of the pieces the network hands over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "crv_testing/peers.h"
#include "encode_helpers.h"
#include "game/containerless/objectstream.h"
#include "game/vaxo/filebufferhandler.h"
#include "log_capture.h"

namespace {

using namespace testenc;
using vaxo::E_DATA_ERROR;
using vaxo::E_SUCCESS;
using vaxo::Error;
using vaxo::Key;

struct Object {
    Bytes encoded;
    Bytes decoded;
    Key eKey;
    Key cKey;
};

// Three blocks of different modes, larger together than one write step, so
// pieces cross block, header and write boundaries. A large one (over 4 MiB
// fetched) is hashed on a thread of its own while it is decoded.
Object MixedFrame(bool large = false)
{
    const Bytes a = Sample(200000, 3);
    const Bytes b = Sample(150000, 4);
    const Bytes c = Sample(large ? 4700000 : 9000, 5);
    const std::vector<Block> blocks = {{ZBlock(a), a.size()}, {LZ4Block(b), b.size()}, {NBlock(c), c.size()}};
    Object o;
    o.encoded = Frame(blocks);
    o.decoded = Cat(Cat(a, b), c);
    o.eKey = Key(Md5(FrameHeader(blocks)).data(), 16);
    o.cKey = Key(Md5(o.decoded).data(), 16);
    return o;
}

struct Outcome {
    Error error = E_SUCCESS;
    uint64_t produced = 0;
    Bytes file;
};

// Feeds the object in pieces of piece bytes (0: whole), stopping at the first failure.
Outcome Stream(const std::filesystem::path& path, const Object& o, const Bytes& encoded, size_t piece,
               uint64_t total, const Key& cKey)
{
    std::filesystem::remove(path);
    Outcome out;
    {
        vaxo::FileBufferHandler handler(path.string(), false, false);
        EXPECT_TRUE(handler.Open());
        vaxo::ObjectStream stream(handler, nullptr, nullptr, Key(), o.eKey, cKey, true);
        const size_t step = piece ? piece : encoded.size();
        for (size_t pos = 0; pos < encoded.size() && out.error == E_SUCCESS; pos += step) {
            const size_t n = std::min(step, encoded.size() - pos);
            out.error = stream.Feed(encoded.data() + pos, n, pos, total);
        }
        if (out.error == E_SUCCESS)
            out.error = stream.Finish(total, &out.produced);
        handler.Close(false);
    }
    std::ifstream in(path, std::ios::binary);
    out.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return out;
}

TEST(ObjectStream, EveryPieceSizeWritesTheDecodedObject)
{
    crv_testing::TempDir dir("objectstream");
    for (bool large : {false, true}) {
        const Object o = MixedFrame(large);
        ASSERT_EQ(o.encoded.size() > (4u << 20), large);
        for (size_t piece : {size_t(1), size_t(7), size_t(4095), size_t(65536), size_t(300001), size_t(0)}) {
            if (large && piece < 4095)
                continue;
            const Outcome r =
                Stream(std::filesystem::path(dir.File("out")), o, o.encoded, piece, o.encoded.size(), o.cKey);
            EXPECT_EQ(r.error, E_SUCCESS) << large << " " << piece;
            EXPECT_EQ(r.produced, o.decoded.size()) << large << " " << piece;
            EXPECT_TRUE(r.file == o.decoded) << large << " " << piece << ": " << r.file.size() << " bytes written";
        }
    }
}

// Each check holds whatever the pieces: a damaged block, a damaged header
// (its key), a wrong content key, and a download that ends early.
TEST(ObjectStream, DamageIsRefusedUnderEveryPieceSize)
{
    crv_testing::TempDir dir("objectstream");
    LogCapture log;
    for (bool large : {false, true}) {
        const Object o = MixedFrame(large);
        Bytes damagedBlock = o.encoded;
        damagedBlock.at(damagedBlock.size() - 100) ^= 0x01;
        Bytes damagedHeader = o.encoded;
        damagedHeader.at(20) ^= 0x01;
        const Key wrongContent(Md5(o.encoded).data(), 16);
        const Bytes cut(o.encoded.begin(), o.encoded.end() - 1);
        struct Case {
            const char* what;
            const Bytes* encoded;
            uint64_t total;
            Key cKey;
        };
        const Case cases[] = {
            {"damaged block", &damagedBlock, o.encoded.size(), o.cKey},
            {"damaged header", &damagedHeader, o.encoded.size(), o.cKey},
            {"wrong content key", &o.encoded, o.encoded.size(), wrongContent},
            {"ends early", &cut, o.encoded.size(), o.cKey},
        };
        for (const Case& c : cases) {
            for (size_t piece : {size_t(1), size_t(4096), size_t(0)}) {
                if (large && piece == 1)
                    continue;
                const Outcome r =
                    Stream(std::filesystem::path(dir.File("out")), o, *c.encoded, piece, c.total, c.cKey);
                EXPECT_EQ(r.error, E_DATA_ERROR) << c.what << " in pieces of " << piece << (large ? ", large" : "");
            }
        }
    }
}

}  // namespace

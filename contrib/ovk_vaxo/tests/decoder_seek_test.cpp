// Positioning gives exactly the decoded bytes from the target on, in every
// block mode, from a fresh decoder and from one already running.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "encode_helpers.h"
#include "game/vaxo/decoder.h"
#include "game/vaxo/keyservice.h"

using namespace vaxo;
using namespace testenc;

namespace {

// Knows the single name "k1" and returns 0 for others. The return value is the full key length,
// even if a smaller buffer cut the copy short.
class OneKey final : public IKeyService {
public:
    uint32_t GetKey(const uint8_t* name, uint32_t size, uint8_t* buffer, uint32_t bufferSize, uint32_t) override
    {
        if (Bytes(name, name + size) != Text("k1"))
            return 0;
        const Bytes key = Text("0123456789abcdef");
        std::memcpy(buffer, key.data(), std::min<size_t>(bufferSize, key.size()));
        return 16;
    }
};

// Feeds the encoded bytes from enc in pieces of 97 with 61 bytes of room until
// the end; returns what came out.
Bytes DecodeFrom(Decoder& d, const Bytes& data, uint64_t enc, Error* error)
{
    // Both sizes passed to Process work in two directions: room offered on entry, bytes used on
    // return. The position therefore advances by what was consumed, and unread input is offered
    // again.
    Bytes out;
    size_t pos = size_t(enc);
    *error = E_SUCCESS;
    // The bound ends a decoder that stops making progress. In that case the error stays E_SUCCESS,
    // so callers must compare the bytes as well.
    for (int guard = 0; guard < 100000; ++guard) {
        size_t in = std::min<size_t>(97, data.size() - pos);
        uint8_t room[61];
        size_t n = sizeof(room);
        // The final flag goes with each piece that reaches the end of the data, including the
        // empty pieces sent afterwards to drain held output.
        const uint32_t f = pos + in == data.size() ? uint32_t{DECODE_FINAL} : 0u;
        const Error e = d.Process(data.data() + pos, &in, room, &n, f);
        pos += in;
        // Bytes delivered together with an error are kept, so this comes before the error check.
        out.insert(out.end(), room, room + n);
        if (e != E_SUCCESS) {
            *error = e;
            break;
        }
        // Consuming the last input is not enough to stop: with 61 bytes of room the decoder may
        // still hold output, so the loop waits for a call that yields nothing.
        if (in == 0 && n == 0 && pos == data.size())
            break;
    }
    return out;
}

// One encoded frame, its full decoded content and the decoded offsets to seek to.
struct Case {
    const char* name;
    Bytes frame;
    Bytes plain;
    std::vector<uint64_t> targets;
};

std::vector<Case> Cases()
{
    const Bytes n = Sample(700, 31), z = Sample(9000, 32), l = Sample(70000, 33), e = Sample(900, 34);
    // The index 3 must equal this block's place in the list below, because the block index takes
    // part in the keystream.
    const Bytes eBlock = EBlock(Text("k1"), Text("ivivivi"), 'S', Text("0123456789abcdef"), 3, NBlock(e));
    const std::vector<Block> blocks = {
        {NBlock(n), n.size()}, {ZBlock(z), z.size()}, {LZ4Block(l, 12), l.size()}, {eBlock, e.size()}};
    const Bytes all = Cat(Cat(Cat(n, z), l), e);
    // Block starts, middles and last bytes of every block.
    std::vector<uint64_t> targets;
    // Running decoded offset of the current block. The second block starts at 700, so its targets
    // are 700, 5200 and 9699.
    uint64_t start = 0;
    for (const Block& b : blocks) {
        targets.push_back(start);
        targets.push_back(start + b.decodedSize / 2);
        targets.push_back(start + b.decodedSize - 1);
        start += b.decodedSize;
    }
    // The total size, 80600, is a valid target too; nothing is left to decode from there.
    targets.push_back(start);
    std::vector<Case> cases = {{"tabled", Frame(blocks), all, targets}};
    // An untabled frame holds a single block, so the encrypted one is made with index 0.
    const struct {
        const char* name;
        Bytes block;
        Bytes plain;
    } single[] = {{"untabled N", NBlock(n), n},
                  {"untabled Z", ZBlock(z), z},
                  {"untabled 4", LZ4Block(l, 12), l},
                  {"untabled E", EBlock(Text("k1"), Text("iv"), 'S', Text("0123456789abcdef"), 0, ZBlock(e)), e}};
    for (const auto& s : single) {
        const uint64_t size = s.plain.size();
        cases.push_back({s.name, UntabledFrame(s.block), s.plain, {0, 1, size / 2, size - 1}});
    }
    return cases;
}

}  // namespace

TEST(DecoderSeek, EveryModeFromFreshAndRunningDecoders)
{
    OneKey keys;
    for (const Case& c : Cases()) {
        for (uint64_t target : c.targets) {
            const Bytes want(c.plain.begin() + target, c.plain.end());
            // Pass 0 seeks before any input was seen, pass 1 after some decoding, when the header
            // and a block's mode are already known.
            for (int running = 0; running < 2; ++running) {
                Decoder d(&keys, 0);
                if (running) {
                    // Decode a first stretch, then position.
                    size_t in = std::min<size_t>(c.frame.size(), 3000);
                    // 500 bytes of room is less than the smallest content, 700 bytes, so this
                    // stretch stops before the end of the data.
                    uint8_t room[500];
                    size_t n = sizeof(room);
                    ASSERT_EQ(d.Process(c.frame.data(), &in, room, &n, 0), E_SUCCESS) << c.name;
                }
                uint64_t enc = 0;
                // Seek takes a decoded offset and returns the encoded offset to feed from next.
                // Feeding from anywhere else would give the decoder the wrong bytes.
                ASSERT_EQ(d.Seek(&enc, target, 0), E_SUCCESS) << c.name << " @" << target;
                Error e;
                const Bytes got = DecodeFrom(d, c.frame, enc, &e);
                EXPECT_EQ(e, E_SUCCESS) << c.name << " @" << target << " running " << running;
                EXPECT_EQ(got.size(), want.size()) << c.name << " @" << target << " running " << running;
                EXPECT_TRUE(got == want) << c.name << " @" << target << " running " << running;
            }
        }
    }
}

TEST(DecoderSeek, BackwardsAfterTheEnd)
{
    OneKey keys;
    for (const Case& c : Cases()) {
        Decoder d(&keys, 0);
        Error e;
        ASSERT_TRUE(DecodeFrom(d, c.frame, 0, &e) == c.plain) << c.name;
        // Walking the targets in reverse on one decoder makes each seek start from a finished
        // decode, the first of them being the end itself for the tabled frame.
        for (auto it = c.targets.rbegin(); it != c.targets.rend(); ++it) {
            uint64_t enc = 0;
            ASSERT_EQ(d.Seek(&enc, *it, 0), E_SUCCESS) << c.name << " @" << *it;
            const Bytes got = DecodeFrom(d, c.frame, enc, &e);
            EXPECT_TRUE(got == Bytes(c.plain.begin() + *it, c.plain.end())) << c.name << " back to " << *it;
        }
    }
}

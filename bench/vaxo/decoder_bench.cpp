// Decoding 256 MiB frames of "Z" and "4" blocks against zlib's inflate and
// liblz4 over the same streams (Salsa20 has its own program, bench/salsa20),
// and a streaming mode for measuring peak memory:
//   vaxo_bench --stream-gib=1 [--reference]
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "game/vaxo/decoder.h"
#include "ovk/base/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = 1 << 20;  // decoded bytes per frame block
// A multiple of four, so each of the four corpus streams fills 64 of the 256 blocks in a benchmark
// frame.
constexpr size_t kBlocks = 256;     // 256 MiB per frame

// Text-like content that compresses about 3:1.
Bytes Content(size_t size, uint32_t seed)
{
    // Thirteen entries, matching the rng() % 13 below that picks one; a change to the list has to
    // change that number too.
    static const char* words[] = {"archive ", "content ", "block ", "frame ", "stream ", "decoder ", "table ",
                                  "manifest ", "encoding ", "key ", "\n", "0123 ", "index "};
    // mt19937 yields the same sequence for the same seed everywhere, so runs decode identical data
    // and their figures can be compared.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        // About one draw in six puts a single random letter between the words, which breaks up the
        // repeats the compressors would otherwise find.
        if (rng() % 6 == 0) {
            out.push_back(static_cast<uint8_t>('a' + rng() % 26));
            continue;
        }
        // The size check inside the loop cuts the last word short, so the result is exactly size
        // bytes. The frame table depends on this, since it states kBlock as the decoded size.
        for (const char* p = words[rng() % 13]; *p && out.size() < size; ++p)
            out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

struct Stream {
    Bytes body;                  // block bytes after the mode byte
    // Empty for zlib streams. Raw LZ4 blocks carry no length of their own, so LZ4All needs these
    // sizes to find where each sub-block ends.
    std::vector<int> lz4Sizes;   // encoded size of each LZ4 sub-block
};

Stream ZlibStream(const Bytes& data)
{
    // n goes in as the worst-case capacity and comes back from compress2 as the real length, which
    // the second resize trims the body to.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Stream s;
    s.body.resize(n);
    compress2(s.body.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    s.body.resize(n);
    return s;
}

// Writes a 10-byte prefix and then the LZ4 sub-blocks back to back. With the mode byte put in
// front by GetCorpus that makes the 11 bytes LZ4All skips, so the prefix and that offset must
// change together.
Stream LZ4Stream(const Bytes& data)
{
    constexpr size_t sub = 65536;
    Stream s;
    s.body.push_back(1);
    // The decoded size as eight bytes, highest first: 1 MiB gives 00 00 00 00 00 10 00 00.
    for (int k = 7; k >= 0; --k)
        s.body.push_back(static_cast<uint8_t>(uint64_t{data.size()} >> (8 * k)));
    s.body.push_back(16);
    LZ4_stream_t* st = LZ4_createStream();
    // The compressor refers back to the previous 64 KiB of input, which must stay unchanged at its
    // address until the next call. Taking turns between two buffers keeps the last sub-block
    // intact while the next one is copied in; a single buffer would overwrite it.
    std::vector<char> in[2] = {std::vector<char>(sub), std::vector<char>(sub)};
    // At the worst-case bound, a sub-block that does not compress still fits.
    std::vector<char> dst(LZ4_compressBound(sub));
    int which = 0;
    // A 1 MiB block makes 16 sub-blocks. Only the last can be shorter than 64 KiB, and LZ4All
    // relies on that when it places its dictionary.
    for (size_t pos = 0; pos < data.size(); pos += sub) {
        const size_t n = std::min(sub, data.size() - pos);
        std::memcpy(in[which].data(), data.data() + pos, n);
        const int c = LZ4_compress_fast_continue(st, in[which].data(), dst.data(), static_cast<int>(n),
                                                 static_cast<int>(dst.size()), 1);
        s.body.insert(s.body.end(), dst.begin(), dst.begin() + c);
        s.lz4Sizes.push_back(c);
        which ^= 1;
    }
    LZ4_freeStream(st);
    return s;
}

// Four distinct block streams used in turn, so caches see real data.
struct Corpus {
    // The same index in all five vectors stands for the same content. Code that takes blocks in
    // turn uses i % 4 on each and would mismatch sizes and data if the order differed.
    std::vector<Bytes> plain;
    std::vector<Stream> z, lz4;
    std::vector<Bytes> zBlocks, lz4Blocks;  // with their mode byte
};

const Corpus& GetCorpus()
{
    // Built on the first call and kept until the program ends, so references into it stay valid.
    // The benchmarks make that first call before their timed loop, which keeps compression out of
    // the figures.
    static Corpus* c = [] {
        auto* corpus = new Corpus;
        for (uint32_t i = 0; i < 4; ++i) {
            corpus->plain.push_back(Content(kBlock, i + 1));
            corpus->z.push_back(ZlibStream(corpus->plain.back()));
            corpus->lz4.push_back(LZ4Stream(corpus->plain.back()));
            Bytes zb{'Z'};
            zb.insert(zb.end(), corpus->z.back().body.begin(), corpus->z.back().body.end());
            corpus->zBlocks.push_back(zb);
            Bytes lb{'4'};
            lb.insert(lb.end(), corpus->lz4.back().body.begin(), corpus->lz4.back().body.end());
            corpus->lz4Blocks.push_back(lb);
        }
        return corpus;
    }();
    return *c;
}

void Put32(Bytes& b, uint32_t v)
{
    // Highest byte first: 0x00100000 is written as 00 10 00 00.
    for (int k = 3; k >= 0; --k)
        b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The header of a tabled frame of count blocks taken in turn from the four streams.
Bytes FrameHeader(const std::vector<Bytes>& blocks, size_t count)
{
    // Twelve fixed bytes, then 24 per block: encoded size, decoded size and a 16-byte MD5. For 256
    // blocks the size field holds 12 + 24 * 256 = 6156.
    Bytes out = {'Q', 'R', 'F', 'M'};
    Put32(out, static_cast<uint32_t>(12 + 24 * count));
    out.push_back(0x0F);
    // The count has three bytes, so it can reach 16,777,215; 256 is written as 00 01 00.
    out.push_back(static_cast<uint8_t>(count >> 16));
    out.push_back(static_cast<uint8_t>(count >> 8));
    out.push_back(static_cast<uint8_t>(count));
    // Room for four digests, and the table below indexes with i % 4, so blocks must hold exactly
    // four entries. Each digest is computed once and repeated, and covers the encoded block with
    // its mode byte.
    uint8_t md5[4][16];
    for (size_t i = 0; i < blocks.size(); ++i)
        ovk::Md5Digest(md5[i], blocks[i].data(), blocks[i].size());
    for (size_t i = 0; i < count; ++i) {
        Put32(out, static_cast<uint32_t>(blocks[i % 4].size()));
        Put32(out, static_cast<uint32_t>(kBlock));
        out.insert(out.end(), md5[i % 4], md5[i % 4] + 16);
    }
    return out;
}

Bytes Frame(const std::vector<Bytes>& blocks, size_t count)
{
    Bytes out = FrameHeader(blocks, count);
    for (size_t i = 0; i < count; ++i)
        out.insert(out.end(), blocks[i % 4].begin(), blocks[i % 4].end());
    return out;
}

// Feeds the data in 256 KiB pieces into a 256 KiB output buffer.
bool DecodeStream(vaxo::Decoder& d, const uint8_t* data, size_t size, std::vector<uint8_t>& out, uint64_t* total)
{
    size_t pos = 0;
    for (;;) {
        // Process takes the offered input size and the output room in these two variables and
        // leaves the amounts consumed and produced in them, so both are set again each round.
        size_t in = std::min<size_t>(size - pos, 1 << 18);
        size_t room = out.size();
        // Also set once all input is consumed and in is 0, so the remaining output is drained by
        // further calls with the same flag.
        const uint32_t flags = pos + in == size ? vaxo::DECODE_FINAL : 0u;
        const vaxo::Error e = d.Process(data + pos, &in, out.data(), &room, flags);
        if (e != vaxo::E_SUCCESS)
            return false;
        // Output is only counted, and the next round overwrites it. The count adds to the caller's
        // total, which lets one total run over many frames.
        pos += in;
        *total += room;
        // A call that neither consumes nor produces ends the loop; it counts as success only if no
        // input is left over.
        if (in == 0 && room == 0)
            return pos == size;
    }
}

// The blocks of a frame as laid out in its buffer (mode byte included).
struct Layout {
    // Borrowed from the frame, which must outlive the layout and not be resized.
    const uint8_t* data;
    std::vector<size_t> offsets, sizes;
};

Layout BlocksOf(const Bytes& frame, const std::vector<Bytes>& blocks, size_t count)
{
    Layout l{frame.data(), {}, {}};
    // The header size from FrameHeader; with 256 blocks the first one starts at offset 6156.
    size_t pos = 12 + 24 * count;
    for (size_t i = 0; i < count; ++i) {
        l.offsets.push_back(pos);
        l.sizes.push_back(blocks[i % 4].size());
        pos += blocks[i % 4].size();
    }
    return l;
}

void InflateAll(const Layout& layout, std::vector<uint8_t>& out, uint64_t* total, bool md5)
{
    for (size_t i = 0; i < layout.offsets.size(); ++i) {
        const uint8_t* block = layout.data + layout.offsets[i];
        // Hashes the same bytes as the table's MD5, mode byte included, to add the cost of
        // verifying. The digest is not compared, so DoNotOptimize keeps the work from being
        // removed.
        if (md5) {
            uint8_t digest[16];
            ovk::Md5Digest(digest, block, layout.sizes[i]);
            benchmark::DoNotOptimize(digest);
        }
        z_stream z{};
        inflateInit(&z);
        // Steps over the mode byte to the zlib stream. The cast is for zlib's non-const field;
        // inflate does not write to its input.
        z.next_in = const_cast<Bytef*>(block + 1);
        z.avail_in = static_cast<uInt>(layout.sizes[i] - 1);
        int r;
        // With a 256 KiB buffer a 1 MiB block takes at least four rounds. An error ends the loop
        // just as the stream end does, and then shows up as a short total in the caller.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            r = inflate(&z, Z_NO_FLUSH);
            *total += out.size() - z.avail_out;
        } while (r == Z_OK);
        inflateEnd(&z);
    }
}

void LZ4All(const Layout& layout, const std::vector<Stream>& streams, std::vector<uint8_t>& out, uint64_t* total,
            bool md5)
{
    // Linked blocks decode into one contiguous buffer, the previous block as dictionary.
    for (size_t i = 0; i < layout.offsets.size(); ++i) {
        // Sizes come from streams but bytes from layout, so both must follow the same order of
        // four.
        const Stream& s = streams[i % 4];
        const uint8_t* block = layout.data + layout.offsets[i];
        if (md5) {
            uint8_t digest[16];
            ovk::Md5Digest(digest, block, layout.sizes[i]);
            benchmark::DoNotOptimize(digest);
        }
        const char* src = reinterpret_cast<const char*>(block) + 11;
        char* dst = reinterpret_cast<char*>(out.data());
        size_t produced = 0;
        for (int c : s.lz4Sizes) {
            // The first sub-block has no dictionary; each later one uses the 64 KiB just before
            // its output. For the second, produced is 65536 and dict is the start of the buffer.
            const char* dict = produced ? dst + produced - 65536 : nullptr;
            const int n = LZ4_decompress_safe_usingDict(src, dst + produced, c, 65536, dict, produced ? 65536 : 0);
            if (n < 0)
                std::abort();
            src += c;
            produced += static_cast<size_t>(n);
        }
        *total += produced;
    }
}

void BM_FrameZ_Verified(benchmark::State& state)
{
    const Bytes frame = Frame(GetCorpus().zBlocks, kBlocks);
    std::vector<uint8_t> out(1 << 18);
    for (auto _ : state) {
        vaxo::Decoder d(nullptr, 0);
        uint64_t total = 0;
        // The total is checked as well, so a decode that stops early without an error still fails.
        if (!DecodeStream(d, frame.data(), frame.size(), out, &total) || total != kBlock * kBlocks)
            state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

// The same streams without block MD5s: one untabled frame per stream.
void BM_FrameZ_Unverified(benchmark::State& state)
{
    // Untabled frames, one per stream, back to back in one buffer.
    Bytes all;
    std::vector<size_t> starts;
    for (size_t i = 0; i < kBlocks; ++i) {
        starts.push_back(all.size());
        const Bytes& b = GetCorpus().zBlocks[i % 4];
        // A zero header size and no table: the block follows directly after these eight bytes.
        const uint8_t head[] = {'Q', 'R', 'F', 'M', 0, 0, 0, 0};
        all.insert(all.end(), head, head + 8);
        all.insert(all.end(), b.begin(), b.end());
    }
    // An end mark, so the length of the last frame is also starts[i + 1] - starts[i].
    starts.push_back(all.size());
    std::vector<uint8_t> out(1 << 18);
    for (auto _ : state) {
        uint64_t total = 0;
        for (size_t i = 0; i < kBlocks; ++i) {
            // Each frame gets its own decoder, so this figure includes 256 set-ups per iteration
            // against one in the verified run.
            vaxo::Decoder d(nullptr, 0);
            if (!DecodeStream(d, all.data() + starts[i], starts[i + 1] - starts[i], out, &total))
                state.SkipWithError("decode failed");
        }
        if (total != kBlock * kBlocks)
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

void BM_Inflate(benchmark::State& state)
{
    const Bytes frame = Frame(GetCorpus().zBlocks, kBlocks);
    const Layout layout = BlocksOf(frame, GetCorpus().zBlocks, kBlocks);
    std::vector<uint8_t> out(1 << 18);
    for (auto _ : state) {
        uint64_t total = 0;
        // Argument 0 inflates only, to set beside the unverified frames; 1 adds the MD5, to set
        // beside the verified ones.
        InflateAll(layout, out, &total, state.range(0) != 0);
        if (total != kBlock * kBlocks)
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

void BM_Frame4_Verified(benchmark::State& state)
{
    const Bytes frame = Frame(GetCorpus().lz4Blocks, kBlocks);
    std::vector<uint8_t> out(1 << 18);
    for (auto _ : state) {
        vaxo::Decoder d(nullptr, 0);
        uint64_t total = 0;
        if (!DecodeStream(d, frame.data(), frame.size(), out, &total) || total != kBlock * kBlocks)
            state.SkipWithError("decode failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

void BM_Frame4_Unverified(benchmark::State& state)
{
    // Untabled frames, one per stream, back to back in one buffer.
    Bytes all;
    std::vector<size_t> starts;
    for (size_t i = 0; i < kBlocks; ++i) {
        starts.push_back(all.size());
        const Bytes& b = GetCorpus().lz4Blocks[i % 4];
        const uint8_t head[] = {'Q', 'R', 'F', 'M', 0, 0, 0, 0};
        all.insert(all.end(), head, head + 8);
        all.insert(all.end(), b.begin(), b.end());
    }
    starts.push_back(all.size());
    std::vector<uint8_t> out(1 << 18);
    for (auto _ : state) {
        uint64_t total = 0;
        for (size_t i = 0; i < kBlocks; ++i) {
            vaxo::Decoder d(nullptr, 0);
            if (!DecodeStream(d, all.data() + starts[i], starts[i + 1] - starts[i], out, &total))
                state.SkipWithError("decode failed");
        }
        if (total != kBlock * kBlocks)
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

void BM_LZ4DecompressSafe(benchmark::State& state)
{
    const Bytes frame = Frame(GetCorpus().lz4Blocks, kBlocks);
    const Layout layout = BlocksOf(frame, GetCorpus().lz4Blocks, kBlocks);
    // A whole block, not 256 KiB as elsewhere, because linked sub-blocks need their predecessor's
    // output in place.
    std::vector<uint8_t> out(kBlock);
    for (auto _ : state) {
        uint64_t total = 0;
        LZ4All(layout, GetCorpus().lz4, out, &total, state.range(0) != 0);
        if (total != kBlock * kBlocks)
            state.SkipWithError("short output");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

BENCHMARK(BM_FrameZ_Unverified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameZ_Verified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame4_Unverified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frame4_Verified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LZ4DecompressSafe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decodes a frame of gib GiB that is produced piece by piece, never held whole.
int StreamMode(size_t gib, bool reference)
{
    const Corpus& c = GetCorpus();
    // Blocks are 1 MiB, so 1 GiB is 1024 of them and the header takes 12 + 24 * 1024 = 24588
    // bytes.
    const size_t count = gib * 1024;
    std::vector<uint8_t> out(1 << 18);
    uint64_t total = 0;
    if (reference) {
        // The same blocks inflated one by one from their own buffers.
        for (size_t i = 0; i < count; ++i) {
            const Bytes& b = c.zBlocks[i % 4];
            // A layout of one block at offset 0 of its corpus buffer, hashed as well so the work
            // resembles the tabled frame's.
            Layout one{b.data(), {0}, {b.size()}};
            InflateAll(one, out, &total, true);
        }
    } else {
        // Header first, then the blocks fed straight from the four streams.
        const Bytes header = FrameHeader(c.zBlocks, count);
        vaxo::Decoder d(nullptr, 0);
        auto feed = [&](const Bytes& piece, bool last) {
            size_t pos = 0;
            // An ordinary piece is done once consumed, and output still held back comes with later
            // calls. The last piece keeps calling until nothing moves, or the tail would be
            // missing from total.
            while (pos < piece.size() || last) {
                size_t in = std::min<size_t>(piece.size() - pos, 1 << 18);
                size_t room = out.size();
                const uint32_t flags = last && pos + in == piece.size() ? vaxo::DECODE_FINAL : 0u;
                if (d.Process(piece.data() + pos, &in, out.data(), &room, flags) != vaxo::E_SUCCESS)
                    return false;
                pos += in;
                total += room;
                if (in == 0 && room == 0)
                    break;
            }
            return true;
        };
        if (!feed(header, false))
            return 1;
        for (size_t i = 0; i < count; ++i)
            if (!feed(c.zBlocks[i % 4], i + 1 == count))
                return 1;
    }
    std::printf("decoded %llu bytes\n", static_cast<unsigned long long>(total));
    return total == uint64_t{count} * kBlock ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--stream-gib=", 13) == 0) {
            // Recognised only directly after the size argument.
            const bool reference = i + 1 < argc && std::strcmp(argv[i + 1], "--reference") == 0;
            return StreamMode(static_cast<size_t>(std::atoi(argv[i] + 13)), reference);
        }
    }
    // Reached only without the streaming option, so that mode's peak memory contains no benchmark
    // frames.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

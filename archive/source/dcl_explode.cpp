// Decoder of the DCL implode stream: fixed canonical Huffman codes stored
// bit-inverted, a 1-4 KiB dictionary and a 4 KiB output window.

#include <array>
#include <cstring>

#include "archive/scomp.h"

namespace Corvane::Rikkal {
namespace {

constexpr std::uint8_t kLengthBits[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
// Symbol 1 is length 2 and symbol 0 is length 3, so the bases do not rise from the start. Extra
// bits are added on top: symbol 8 covers 10 and 11.
constexpr std::uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr std::uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::uint8_t kDistanceBits[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
constexpr std::uint8_t kLiteralBits[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8, 7, 12, 12, 7, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,
    4, 10, 8, 12, 10, 12, 10, 8, 7, 7, 8, 9, 7, 6, 7, 8,
    7, 6, 7, 7, 7, 7, 8, 7, 7, 8, 8, 12, 11, 7, 9, 11,
    12, 6, 7, 6, 6, 5, 7, 8, 8, 6, 11, 9, 6, 7, 6, 6,
    7, 11, 6, 6, 6, 7, 9, 8, 9, 9, 11, 8, 11, 9, 12, 8,
    12, 5, 6, 6, 6, 5, 6, 6, 6, 5, 11, 7, 5, 6, 5, 5,
    6, 10, 5, 5, 5, 5, 8, 7, 8, 8, 10, 11, 11, 12, 12, 12,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
};

// Longest code in the three tables; it sizes the count array and limits the decoding loop.
constexpr int kMaxBits = 13;

// count holds the number of codes of each length, symbol the symbols sorted by code length and
// then by value. Decode needs no more than these two.
template <std::size_t N>
struct Huffman {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::array<std::uint16_t, N> symbol{};
};

// Counts the lengths, turns the counts into start offsets and drops each symbol into the next
// place of its group. For kLengthBits, symbol 0 comes first with 2 bits, then 1, 2 and 3 with 3
// bits.
template <std::size_t N>
constexpr Huffman<N> MakeHuffman(const std::uint8_t (&lengths)[N])
{
    Huffman<N> h;
    for (std::size_t s = 0; s < N; ++s) ++h.count[lengths[s]];
    std::array<std::uint16_t, kMaxBits + 2> offset{};
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + h.count[len];
    for (std::size_t s = 0; s < N; ++s) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
    h.count[0] = 0;
    return h;
}

constexpr auto kLengthCode = MakeHuffman(kLengthBits);
constexpr auto kDistanceCode = MakeHuffman(kDistanceBits);
constexpr auto kLiteralCode = MakeHuffman(kLiteralBits);

class State {
public:
    State(DclInputFn in, void* inCtx, DclOutputFn out, void* outCtx) : in_(in), inCtx_(inCtx), out_(out), outCtx_(outCtx)
    {
    }

    // n bits, least significant first; -1 when the input ran out.
    int Bits(int n)
    {
        // Fewer than n bits are held when a byte is added, and n is at most 8 here, so 32 bits are
        // plenty. Unused bits stay for the next call.
        while (bitCount_ < n) {
            if (left_ == 0) {
                left_ = in_(inCtx_, &next_);
                if (left_ == 0 || next_ == nullptr) {
                    left_ = 0;
                    return -1;
                }
            }
            bitBuffer_ |= static_cast<std::uint32_t>(*next_++) << bitCount_;
            --left_;
            bitCount_ += 8;
        }
        const int value = static_cast<int>(bitBuffer_ & ((1u << n) - 1));
        bitBuffer_ >>= n;
        bitCount_ -= n;
        return value;
    }

    // Walks the code lengths upwards, with first as the lowest code of the current length and
    // index as where its symbols begin. Input bits 1, 1 give code 00, which in kLengthCode is
    // symbol 0; bits 1, 0, 1 give 010, the first 3-bit code, symbol 1.
    template <std::size_t N>
    int Decode(const Huffman<N>& h)
    {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            const int bit = Bits(1);
            if (bit < 0) return -1;
            // The stream stores code bits inverted, so each is flipped back.
            code |= bit ^ 1;
            const int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return -9;  // no code of up to 13 bits: cannot happen with complete tables
    }

    // The window is both output buffer and history. A full one is handed out and then overwritten
    // from the start, but its old bytes stay readable for copies until replaced.
    int Put(std::uint8_t byte)
    {
        window_[fill_++] = byte;
        if (fill_ == kWindow) {
            if (out_(outCtx_, window_, kWindow)) return 1;
            fill_ = 0;
            wrapped_ = true;
        }
        return 0;
    }

    // Returns 0 at the end mark, 1 when the output function refuses data, 2 when input runs out or
    // a code fails, and -1, -2 or -3 for a bad literal mode, dictionary size or distance.
    int Run()
    {
        const int literalMode = Bits(8);
        if (literalMode < 0) return 2;
        const int dictionary = Bits(8);
        if (dictionary < 0) return 2;
        if (literalMode > 1) return -1;
        if (dictionary < 4 || dictionary > 6) return -2;
        for (;;) {
            const int flag = Bits(1);
            if (flag < 0) return 2;
            if (flag) {
                const int symbol = Decode(kLengthCode);
                if (symbol < 0) return 2;
                int len = kLengthBase[symbol];
                if (kLengthExtra[symbol]) {
                    const int extra = Bits(kLengthExtra[symbol]);
                    if (extra < 0) return 2;
                    len += extra;
                }
                // Symbol 15 with all 8 extra bits set, 264 + 255, marks the end. It has no
                // distance, so the test comes before one is read.
                if (len == 519) break;
                // Pairs of two bytes use 2 low distance bits and reach back 256 bytes at most.
                // With a dictionary value of 6 the reach is 63 * 64 + 63 + 1 = 4096, exactly the
                // window.
                const int shift = len == 2 ? 2 : dictionary;
                const int high = Decode(kDistanceCode);
                if (high < 0) return 2;
                const int low = Bits(shift);
                if (low < 0) return 2;
                const std::uint32_t distance = (static_cast<std::uint32_t>(high) << shift) + static_cast<std::uint32_t>(low) + 1;
                // Before the first wrap only fill_ bytes have been produced; afterwards the whole
                // window is history.
                if (!wrapped_ && distance > fill_) return -3;
                // Copies byte by byte because source and target may overlap: distance 1 repeats
                // the last byte len times. Adding kWindow keeps the index from going below zero.
                for (; len > 0; --len) {
                    const std::uint32_t from = (fill_ + kWindow - distance) % kWindow;
                    if (Put(window_[from])) return 1;
                }
            } else {
                const int literal = literalMode ? Decode(kLiteralCode) : Bits(8);
                if (literal < 0) return 2;
                if (Put(static_cast<std::uint8_t>(literal))) return 1;
            }
        }
        // Hands out the last partial window. Error returns skip this, so up to 4095 decoded bytes
        // are then not delivered.
        if (fill_ && out_(outCtx_, window_, fill_)) return 1;
        return 0;
    }

private:
    static constexpr std::uint32_t kWindow = 4096;
    DclInputFn in_;
    void* inCtx_;
    DclOutputFn out_;
    void* outCtx_;
    const std::uint8_t* next_ = nullptr;
    std::uint32_t left_ = 0;
    std::uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    std::uint8_t window_[kWindow] = {};
    std::uint32_t fill_ = 0;
    bool wrapped_ = false;
};

struct BufferInput {
    const std::uint8_t* data;
    std::uint32_t size;
    bool given;
};

struct BufferOutput {
    std::uint8_t* data;
    std::uint32_t capacity;
    std::uint32_t used;
};

// Gives the whole buffer on the first call and 0 afterwards, which Bits takes as the end of input.
std::uint32_t ReadOnce(void* context, const std::uint8_t** data)
{
    auto* in = static_cast<BufferInput*>(context);
    if (in->given) return 0;
    in->given = true;
    *data = in->data;
    return in->size;
}

// used stays within capacity, so the subtraction cannot wrap. A block that does not fit is refused
// whole.
int Append(void* context, const std::uint8_t* data, std::uint32_t count)
{
    auto* out = static_cast<BufferOutput*>(context);
    if (count > out->capacity - out->used) return 1;
    std::memcpy(out->data + out->used, data, count);
    out->used += count;
    return 0;
}

}  // namespace

int DclExplode(DclInputFn input, void* inputContext, DclOutputFn output, void* outputContext)
{
    State state(input, inputContext, output, outputContext);
    return state.Run();
}

// capacity is the room on entry and the bytes written on return, also on failure. Output arrives
// in windows of 4096 bytes, so a failed call reports only those already delivered.
bool ExplodeBuffer(void* destination, std::uint32_t* capacity, const void* source, std::uint32_t sourceSize)
{
    BufferInput in{static_cast<const std::uint8_t*>(source), sourceSize, false};
    BufferOutput out{static_cast<std::uint8_t*>(destination), *capacity, 0};
    const int result = DclExplode(ReadOnce, &in, Append, &out);
    *capacity = out.used;
    return result == 0;
}

}  // namespace Corvane::Rikkal

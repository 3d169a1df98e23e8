/*
 * Builds a binary patch in the ZBSDIFF1 layout. MakePatch finds stretches of the new data that
 * also occur in the old data, using a hash table of old windows and a rolling hash over the new
 * ones. It then turns the matches into control triplets, a block of byte differences and a block
 * of literal bytes. WritePatch compresses these three parts and puts the header before them; it
 * takes the parts as given, so callers can also use it with triplets of their own.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "producer/formats.h"

namespace producer {

namespace {

constexpr size_t kWindow = 32;
constexpr uint64_t kPrime = 1099511628211ull;

// Writes sign and magnitude, not two's complement: the low 63 bits hold the absolute value, lowest
// byte first, and the top bit marks a negative number. So -2 becomes 02, six zero bytes and 80.
void PutNumber(Bytes& out, int64_t value)
{
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    if (value < 0)
        magnitude |= uint64_t{1} << 63;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(magnitude >> (8 * i)));
}

Bytes Deflate(const Bytes& data)
{
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    Bytes out(bound);
    if (compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(bound);
    return out;
}

uint64_t HashAt(const uint8_t* p)
{
    // A polynomial modulo 2^64, the first byte having the highest power. MakePatch relies on this
    // form to slide the window without hashing it again.
    uint64_t h = 0;
    for (size_t i = 0; i < kWindow; ++i)
        h = h * kPrime + p[i];
    return h;
}

struct Match {
    size_t newStart;
    size_t oldStart;
    size_t length;
};

}  // namespace

Bytes MakePatch(const Bytes& oldData, const Bytes& newData)
{
    // Old windows at every kWindow-th offset, sorted by hash.
    std::vector<std::pair<uint64_t, uint32_t>> table;
    // Old data shorter than one window leaves the table empty; the search is then skipped and all
    // new data becomes literal bytes.
    if (oldData.size() >= kWindow) {
        table.reserve(oldData.size() / kWindow + 1);
        for (size_t o = 0; o + kWindow <= oldData.size(); o += kWindow)
            table.emplace_back(HashAt(oldData.data() + o), static_cast<uint32_t>(o));
        std::sort(table.begin(), table.end());
    }
    // kPrime to the power kWindow, the weight a byte has once it has left the window.
    uint64_t power = 1;
    for (size_t i = 0; i < kWindow; ++i)
        power *= kPrime;

    std::vector<Match> matches;
    size_t pos = 0;
    uint64_t h = newData.size() >= kWindow ? HashAt(newData.data()) : 0;
    while (!table.empty() && pos + kWindow <= newData.size()) {
        // Offset 0 sorts before any other with the same hash, so the walk starts at the lowest old
        // offset. Equal hashes do not prove equal bytes, hence the comparison below.
        auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(h, uint32_t{0}));
        bool found = false;
        for (; it != table.end() && it->first == h; ++it) {
            const size_t o = it->second;
            if (std::memcmp(oldData.data() + o, newData.data() + pos, kWindow) != 0)
                continue;
            size_t start = pos;
            size_t oldStart = o;
            // Growing backwards must stop at the end of the previous match, or two matches would
            // produce the same new bytes twice.
            const size_t floor = matches.empty() ? 0 : matches.back().newStart + matches.back().length;
            while (start > floor && oldStart > 0 && newData[start - 1] == oldData[oldStart - 1]) {
                --start;
                --oldStart;
            }
            size_t end = pos + kWindow;
            size_t oldEnd = o + kWindow;
            // Extend over runs that mostly match: differing bytes go to the diff.
            for (;;) {
                while (end < newData.size() && oldEnd < oldData.size() && newData[end] == oldData[oldEnd]) {
                    ++end;
                    ++oldEnd;
                }
                // Looks at the next 16 bytes and takes them all if at least 8 agree. With fewer
                // than 16 left on either side the match ends here.
                const size_t look = std::min<size_t>({16, newData.size() - end, oldData.size() - oldEnd});
                if (look < 16)
                    break;
                size_t same = 0;
                for (size_t i = 0; i < look; ++i)
                    same += newData[end + i] == oldData[oldEnd + i];
                if (same < 8)
                    break;
                end += look;
                oldEnd += look;
            }
            matches.push_back({start, oldStart, end - start});
            pos = end;
            found = true;
            break;
        }
        if (found) {
            // The position jumped, so the rolling hash no longer fits and is computed afresh.
            if (pos + kWindow <= newData.size())
                h = HashAt(newData.data() + pos);
            continue;
        }
        // No byte is left to roll in; the step below would read past the end.
        if (pos + kWindow >= newData.size())
            break;
        h = h * kPrime + newData[pos + kWindow] - power * newData[pos];
        ++pos;
    }

    Bytes diff;
    Bytes extra;
    std::vector<PatchTriplet> triplets;
    auto triplet = [&](size_t x, size_t y, int64_t z) {
        triplets.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y), z});
    };
    if (matches.empty()) {
        if (!newData.empty())
            triplet(0, newData.size(), 0);
        Append(extra, newData);
    } else {
        // Triplets add before they seek, so an opening one without diff bytes emits the literals
        // before the first match and moves the old position from 0 to its start.
        triplet(0, matches[0].newStart, static_cast<int64_t>(matches[0].oldStart));
        Append(extra, newData.data(), matches[0].newStart);
        for (size_t k = 0; k < matches.size(); ++k) {
            const Match& m = matches[k];
            for (size_t i = 0; i < m.length; ++i)
                diff.push_back(static_cast<uint8_t>(newData[m.newStart + i] - oldData[m.oldStart + i]));
            // The literals run up to the next match. Example: a match at new 10, old 64, length
            // 40, followed by one at new 60, old 0, gives the triplet 40, 10, -104.
            const size_t litEnd = k + 1 < matches.size() ? matches[k + 1].newStart : newData.size();
            const size_t lit = litEnd - (m.newStart + m.length);
            Append(extra, newData.data() + m.newStart + m.length, lit);
            const int64_t nextOld = k + 1 < matches.size() ? static_cast<int64_t>(matches[k + 1].oldStart)
                                                           : static_cast<int64_t>(m.oldStart + m.length);
            triplet(m.length, lit, nextOld - static_cast<int64_t>(m.oldStart + m.length));
        }
    }
    return WritePatch(triplets, diff, extra, newData.size());
}

Bytes WritePatch(const std::vector<PatchTriplet>& triplets, const Bytes& diff, const Bytes& extra, uint64_t newSize)
{
    Bytes control;
    for (const PatchTriplet& t : triplets) {
        PutNumber(control, t.diffBytes);
        PutNumber(control, t.extraBytes);
        PutNumber(control, t.seek);
    }
    const Bytes c = Deflate(control);
    const Bytes d = Deflate(diff);
    const Bytes e = Deflate(extra);
    Bytes out;
    Append(out, "ZBSDIFF1", 8);
    // The header stores the compressed lengths of control and diff; the extra block needs none, as
    // it runs to the end.
    PutNumber(out, static_cast<int64_t>(c.size()));
    PutNumber(out, static_cast<int64_t>(d.size()));
    PutNumber(out, static_cast<int64_t>(newSize));
    Append(out, c);
    Append(out, d);
    Append(out, e);
    return out;
}

}  // namespace producer

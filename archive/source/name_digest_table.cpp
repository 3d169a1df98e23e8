// The archive's table from file names to expected digests.

#include <cctype>
#include <cstring>

#include "archive/archive.h"
#include "base/hash/hash.h"

namespace Corvane::Rikkal {

// Letter case does not matter, since the name is lowered before hashing. The OR keeps a key from
// ever being 0, which marks an empty slot.
std::uint64_t NameDigestTable::Key(const char* name)
{
    char lower[260];
    std::size_t n = 0;
    for (; name[n] && n < 259; ++n) lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[n])));
    return Hash::Lookup3Hash64(lower, n) | 0x3F;
}

void NameDigestTable::Reserve(std::uint32_t count)
{
    // The capacity is a power of two, so size - 1 works as an index mask, and at least twice the
    // count, so probes meet an empty slot. A count of 9 gives 32.
    std::uint64_t capacity = 16;
    while (capacity < std::uint64_t{count} * 2) capacity *= 2;
    if (capacity <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    used_ = 0;
    for (const Slot& s : old) {
        if (!s.key) continue;
        std::uint64_t i = s.key & (slots_.size() - 1);
        while (slots_[i].key) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = s;
        ++used_;
    }
}

bool NameDigestTable::Insert(const char* name, const std::uint8_t value[16])
{
    if (!name) return false;
    // Room is made before the index is worked out, because growing moves the slots. A name already
    // present gets its value replaced.
    Reserve(used_ + 1);
    const std::uint64_t key = Key(name);
    std::uint64_t i = key & (slots_.size() - 1);
    while (slots_[i].key && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    if (!slots_[i].key) ++used_;
    slots_[i].key = key;
    std::memcpy(slots_[i].value, value, 16);
    return true;
}

bool NameDigestTable::Lookup(const char* name, std::uint8_t value[16]) const
{
    if (!name || slots_.empty()) return false;
    const std::uint64_t key = Key(name);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint64_t n = 0, i = key & mask; n < slots_.size(); ++n, i = (i + 1) & mask) {
        // Insert fills the first free slot on its path, so an empty one proves the name absent;
        // value is then left untouched.
        if (!slots_[i].key) return false;
        if (slots_[i].key == key) {
            std::memcpy(value, slots_[i].value, 16);
            return true;
        }
    }
    return false;
}

}  // namespace Corvane::Rikkal

#include "streaming/bitfield_factory.h"

#include <new>

namespace Corvane::Storage {

Bitfield* LocalBitfieldFactory::CreateBitfield(std::uint64_t bitCount) {
    // Bit counts come from file sizes; refuse what cannot be held rather than throw.
    if (bitCount > (std::uint64_t{1} << 40)) return nullptr;
    try {
        return new Bitfield(bitCount);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void LocalBitfieldFactory::ReleaseBitfield(Bitfield* bits) { delete bits; }

IBitfieldFactory& GetBitfieldFactory() {
    static LocalBitfieldFactory factory;
    return factory;
}

}  // namespace Corvane::Storage

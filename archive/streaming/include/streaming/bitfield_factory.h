#pragma once
// Makes and releases the in-memory bit sets of partial cache files.
#include <cstdint>

#include "base/patch/patch.h"

namespace Corvane::Storage {

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    virtual Bitfield* Adopt(Bitfield* bits) { return bits; }
    // Null when the bit count cannot be held.
    virtual Bitfield* CreateBitfield(std::uint64_t bitCount) = 0;
    virtual void ReleaseBitfield(Bitfield* bits) = 0;
};

class LocalBitfieldFactory final : public IBitfieldFactory {
public:
    Bitfield* CreateBitfield(std::uint64_t bitCount) override;
    void ReleaseBitfield(Bitfield* bits) override;
};

// The process-wide factory.
IBitfieldFactory& GetBitfieldFactory();

}  // namespace Corvane::Storage

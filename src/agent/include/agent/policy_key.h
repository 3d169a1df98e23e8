#pragma once
// The key policies and resources are filed under: the case-insensitive
// 64-bit FNV-1a of a text, ordered by the hash taken as signed.

#include <cstdint>
#include <string>

namespace Agent {

struct PolicyKey {
    std::uint64_t hash = 0;
    std::string text;
    bool flag = false;

    PolicyKey() = default;
    explicit PolicyKey(const std::string& keyText);
    bool IsBuilt() const { return hash != 0; }
    bool operator<(const PolicyKey& other) const {
        return static_cast<std::int64_t>(hash) < static_cast<std::int64_t>(other.hash);
    }
    bool operator==(const PolicyKey& other) const { return hash == other.hash; }
};

}  // namespace Agent

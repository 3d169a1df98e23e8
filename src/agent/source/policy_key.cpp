/*
 * Pairs a key's text with its case-insensitive 64-bit FNV-1a hash.
 */
#include "agent/policy_key.h"

#include "base/hash/hash.h"

namespace Agent {

PolicyKey::PolicyKey(const std::string& keyText)
    : hash(Corvane::Hash::FNV1a64NoCase(keyText.data(), keyText.size())), text(keyText) {}

}  // namespace Agent

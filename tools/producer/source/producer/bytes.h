/*
 * Declares the byte buffer and MD5 key types and the hashing, hex, big-endian and file helpers
 * built on them. Md5Key is a std::array, so it compares by value and can serve as a map key.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace producer {

using Bytes = std::vector<uint8_t>;
using Md5Key = std::array<uint8_t, 16>;

Md5Key Md5(const void* data, size_t size);
inline Md5Key Md5(const Bytes& data) { return Md5(data.data(), data.size()); }
std::string Hex(const uint8_t* data, size_t size);
inline std::string Hex(const Md5Key& key) { return Hex(key.data(), key.size()); }
// Decodes hex text; false for odd length or a non-hex digit.
bool FromHex(const std::string& text, Bytes* out);

void PutBE(Bytes& out, uint64_t value, int width);
// Writes exactly width bytes into existing storage, whereas PutBE grows the buffer.
void PutBEAt(uint8_t* out, uint64_t value, int width);
void Append(Bytes& out, const void* data, size_t size);
inline void Append(Bytes& out, const Bytes& data) { out.insert(out.end(), data.begin(), data.end()); }

bool ReadFile(const std::string& path, Bytes* out);
// Creates parent folders as needed.
bool WriteFile(const std::string& path, const Bytes& data);
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace producer

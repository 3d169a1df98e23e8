/*
 * Supplies the byte-level helpers of the producer: MD5, hex text, big-endian integers, appending
 * to buffers, and whole-file reading and writing. File and hex functions report failure by
 * returning false, leaving the message to the caller.
 */
#include "producer/bytes.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

namespace producer {

Md5Key Md5(const void* data, size_t size)
{
    Md5Key key{};
    unsigned int n = 0;
    EVP_Digest(data, size, key.data(), &n, EVP_md5(), nullptr);
    return key;
}

std::string Hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

// Empty text succeeds with an empty result, so callers check the length they need. After a bad
// digit, out keeps the bytes decoded so far.
bool FromHex(const std::string& text, Bytes* out)
{
    if (text.size() % 2)
        return false;
    out->clear();
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Appends the lowest width bytes, highest first: 0x1234 with width 3 gives 00 12 34. Widths above
// 8 are padded with leading zeros, as shifting a 64-bit value by 64 or more is undefined.
void PutBE(Bytes& out, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
}

// Same layout as PutBE, but overwrites width bytes that must already exist, filling them from the
// last one back.
void PutBEAt(uint8_t* out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out[width - 1 - i] = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
}

// The data must not lie inside out, which may reallocate while inserting.
void Append(Bytes& out, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

bool ReadFile(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0);
    out->resize(static_cast<size_t>(size));
    if (size > 0)
        in.read(reinterpret_cast<char*>(out->data()), size);
    // An empty file skips the read and counts as success.
    return static_cast<bool>(in) || size == 0;
}

bool WriteFile(const std::string& path, const Bytes& data)
{
    std::error_code ec;
    const std::filesystem::path p(path);
    // An error here is not reported on its own; opening the file then fails and gives the result.
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool WriteFile(const std::string& path, const std::string& text)
{
    return WriteFile(path, Bytes(text.begin(), text.end()));
}

}  // namespace producer

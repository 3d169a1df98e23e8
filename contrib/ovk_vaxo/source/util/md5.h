#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo::internal {

// The MD5 the library hashes with (keys, block and stream verification).
class Md5 {
public:
    Md5() { Init(); }
    void Init();
    void Update(const void* data, size_t size);
    void Final(uint8_t digest[16]);
    static void Digest(const void* data, size_t size, uint8_t digest[16]);

private:
    alignas(8) unsigned char m_state[128];
};

}  // namespace vaxo::internal

#pragma once

#include <cstddef>
#include <cstdint>

#include <ovk/base/md5.h>

namespace vaxo::internal {

// The MD5 the library hashes with (keys, block and stream verification).
class Md5 {
public:
    Md5() { Init(); }
    void Init() { ovk::Md5Init(&m_context); }
    void Update(const void* data, size_t size)
    {
        if (size)
            ovk::Md5Update(&m_context, data, size);
    }
    void Final(uint8_t digest[16]) { ovk::Md5Final(&m_context, digest); }
    static void Digest(const void* data, size_t size, uint8_t digest[16]) { ovk::Md5Digest(digest, data, size); }

private:
    ovk::Md5Context m_context;
};

}  // namespace vaxo::internal

#include "util/md5.h"

#include <openssl/md5.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vaxo::internal {

static_assert(sizeof(MD5_CTX) <= 128, "MD5 state fits");

void Md5::Init()
{
    MD5_Init(reinterpret_cast<MD5_CTX*>(m_state));
}

void Md5::Update(const void* data, size_t size)
{
    if (size)
        MD5_Update(reinterpret_cast<MD5_CTX*>(m_state), data, size);
}

void Md5::Final(uint8_t digest[16])
{
    MD5_Final(digest, reinterpret_cast<MD5_CTX*>(m_state));
}

void Md5::Digest(const void* data, size_t size, uint8_t digest[16])
{
    Md5 md5;
    md5.Update(data, size);
    md5.Final(digest);
}

}  // namespace vaxo::internal

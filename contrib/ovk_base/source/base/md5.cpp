/*
 * Computes MD5 digests, in one call or in pieces through a context that is initialized, updated
 * any number of times and then finished.
 */
#include <ovk/base/md5.h>

#include <base/hash/md5_block.h>

#include <cstring>

namespace ovk {

void Md5Init(Md5Context* c) {
    c->bitCount = 0;
    std::memcpy(c->state, Corvane::Hash::kMd5InitialState, sizeof c->state);
}

void Md5Update(Md5Context* c, const void* data, std::size_t count) {
    if (!count) return;
    // Md5Feed takes the byte count from before this piece, so bitCount may only grow afterwards.
    Corvane::Hash::Md5Feed(c->state, c->buffer, c->bitCount >> 3, data, count);
    c->bitCount += static_cast<std::uint64_t>(count) << 3;
}

void Md5Final(Md5Context* c, std::uint8_t digest[16]) {
    Corvane::Hash::Md5Finish(c->state, c->buffer, c->bitCount, digest);
}

void Md5Digest(std::uint8_t digest[16], const void* data, std::size_t count) {
    Md5Context c;
    Md5Init(&c);
    Md5Update(&c, data, count);
    Md5Final(&c, digest);
}

void Md5DigestOfString(std::uint8_t digest[16], const char* text) {
    Md5Digest(digest, text, text ? std::strlen(text) : 0);
}

}  // namespace ovk

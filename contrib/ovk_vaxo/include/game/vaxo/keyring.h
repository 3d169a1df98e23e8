#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "game/vaxo/error.h"
#include "game/vaxo/key.h"
#include "game/vaxo/keyservice.h"

namespace vaxo {

// Keys of encrypted blocks, filled from key-ring text ("key-<hex id> = <hex value>").
class KeyRing final : public IKeyService {
public:
    KeyRing() = default;
    ~KeyRing() override;
    KeyRing(const KeyRing&) = delete;
    KeyRing& operator=(const KeyRing&) = delete;

    Error Load(const char* text, size_t length);
    bool AddKey(const Key& id, const Key& value);
    uint32_t GetKey(const uint8_t* name, uint32_t nameSize, uint8_t* buffer, uint32_t bufferSize,
                    uint32_t keyContext) override;
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        Key id;
        Key value;
    };
    std::vector<Entry> m_entries;
};

// The user key of the Kestrel scheme, read from "<folder>/<name>.kk".
struct KestrelKey {
    uint8_t bytes[32] = {};
    uint32_t size = 0;

    static bool IsValidSize(uint32_t size) { return size == 0 || size == 16 || size == 32; }
    // Key names are plain words ([A-Za-z0-9_-]); anything else could leave the folder.
    Error Load(const char* name, const char* folder);
    void Wipe();
};

// Decrypts whole objects with Salsa20 keyed by the Kestrel key; the nonce is
// the last 8 bytes of the object's key.
class KestrelCoder {
public:
    explicit KestrelCoder(const KestrelKey& key);
    ~KestrelCoder();
    KestrelCoder(const KestrelCoder&) = delete;
    KestrelCoder& operator=(const KestrelCoder&) = delete;

    void Crypt(uint8_t* data, const Key& fileKey, uint64_t position, size_t size) const;

private:
    KestrelKey m_userKey;
};

namespace MD5Util {
// 0 on success, 1 on failure, 2 when *cancel was set (checked after each chunk;
// the digest of the part read is still written).
int GetFileMD5(uint8_t digest[16], const char* path, size_t chunkSize, const std::atomic<bool>* cancel);
// The same over an open descriptor, read from where it stands; path only names it in the log.
int GetDescriptorMD5(uint8_t digest[16], int fd, const char* path, size_t chunkSize, const std::atomic<bool>* cancel);
int GetFileKey(Key* key, const char* path);
}  // namespace MD5Util

}  // namespace vaxo

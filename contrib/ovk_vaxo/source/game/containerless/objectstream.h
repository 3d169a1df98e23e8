#pragma once
// One object's bytes decrypted, decoded, hashed and written as they arrive,
// straight into the file's one temporary in large writes: nothing is read
// back and no second file is made.
#include <cstdint>
#include <memory>
#include <vector>

#include "game/vaxo/decoder.h"
#include "game/vaxo/error.h"
#include "game/vaxo/key.h"
#include "util/md5.h"

namespace vaxo {

class ContentHasher;
class FileBufferHandler;
class IKeyService;
class KestrelCoder;
class WriteBehind;

// Where a download's bytes go as they arrive.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The next bytes of a download of total bytes; resourceOffset is the
    // position of data in the fetched resource.
    virtual Error Feed(const uint8_t* data, size_t size, uint64_t resourceOffset, uint64_t total) = 0;
};

class ObjectStream final : public ByteStream {
public:
    // eKey: the MD5 the encoded bytes must have (empty: not checked);
    // contentKey: that of the result (empty: not checked).
    // Each few MiB written, and then the rest at the end, go to writeBehind
    // (when set), whose own thread starts writing them to disk: started on
    // the fetching thread, that would wait behind the disk's queue, and the
    // network thread feeding the fetch would wait with it.
    ObjectStream(FileBufferHandler& out, IKeyService* keys, const KestrelCoder* kestrel, const Key& objectKey,
                 const Key& eKey, const Key& contentKey, bool decode, const WriteBehind* writeBehind = nullptr);
    ~ObjectStream() override;
    ObjectStream(const ObjectStream&) = delete;
    ObjectStream& operator=(const ObjectStream&) = delete;

    // resourceOffset keys the decryption.
    Error Feed(const uint8_t* data, size_t size, uint64_t resourceOffset, uint64_t total) override;
    // After the last byte: the rest written and the result checked against
    // the content key; *produced is the size of the result.
    Error Finish(uint64_t total, uint64_t* produced);

private:
    Error Start(uint64_t total);
    Error Decode(const uint8_t* data, size_t size, bool final);
    Error Flush();
    // Hands the bytes written since the last time to the write-behind, once
    // there are at least step of them.
    void HandOn(uint64_t step);

    FileBufferHandler& m_out;
    IKeyService* m_keys;
    const KestrelCoder* m_kestrel;
    Key m_objectKey;
    Key m_eKey;
    Key m_contentKey;
    bool m_decode;
    const WriteBehind* m_writeBehind;
    bool m_started = false;
    bool m_sawFinal = false;
    std::unique_ptr<Decoder> m_decoder;
    internal::Md5 m_md5;
    uint64_t m_fed = 0;
    uint64_t m_written = 0;
    // Of those, the bytes handed to the write-behind.
    uint64_t m_handedOn = 0;
    // Input the decoder left for more to come.
    std::vector<uint8_t> m_carry;
    std::vector<uint8_t> m_plain;
    std::unique_ptr<uint8_t[]> m_output;
    // Where decoded bytes go next: m_output, or a buffer of the hasher.
    uint8_t* m_buffer = nullptr;
    std::unique_ptr<ContentHasher> m_hasher;
    size_t m_outputSize = 0;
    size_t m_outputFill = 0;
};

}  // namespace vaxo

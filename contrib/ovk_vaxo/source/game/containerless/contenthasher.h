#pragma once
// The MD5 of a large file's decoded bytes, taken on a thread of its own while
// the fetching thread decodes and writes the next ones: the two halves of the
// work on one file overlap. Buffers pass in order and come back once hashed.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/md5.h"

namespace vaxo {

class ContentHasher {
public:
    // buffers of bufferSize bytes each; null from Make when a thread or the
    // memory cannot be had (the caller hashes on its own thread then).
    static std::unique_ptr<ContentHasher> Make(size_t buffers, size_t bufferSize);
    // Stops hashing and joins the thread.
    ~ContentHasher();
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;

    // A free buffer, once one is back from hashing.
    uint8_t* Take();
    // The next size bytes of the content, in buf (from Take); buf is not
    // touched by the caller again until Take hands it out anew.
    void Hash(uint8_t* buf, size_t size);
    // Once every buffer handed over is hashed: the digest.
    void Final(uint8_t digest[16]);

private:
    ContentHasher() = default;
    void Loop();

    std::vector<std::unique_ptr<uint8_t[]>> m_storage;
    std::vector<uint8_t*> m_free;
    std::deque<std::pair<uint8_t*, size_t>> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    internal::Md5 m_md5;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_returned;
    std::thread m_thread;
};

}  // namespace vaxo

/*
 * Feeds queued buffers to an MD5 on one background thread. The caller fills a buffer from Take and
 * passes it to Hash; Take blocks while none is free, which bounds the memory in use. One mutex
 * guards the free list, the queue and the flags, but the digest is updated outside it.
 */
#include "contenthasher.h"

#include <new>
#include <system_error>

namespace vaxo {

std::unique_ptr<ContentHasher> ContentHasher::Make(size_t buffers, size_t bufferSize)
{
    std::unique_ptr<ContentHasher> h(new (std::nothrow) ContentHasher);
    if (!h)
        return nullptr;
    try {
        for (size_t i = 0; i < buffers; ++i) {
            h->m_storage.emplace_back(new uint8_t[bufferSize]);
            h->m_free.push_back(h->m_storage.back().get());
        }
        h->m_thread = std::thread([p = h.get()] { p->Loop(); });
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
    return h;
}

ContentHasher::~ContentHasher()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Loop tests this before the queue, so buffers still waiting are dropped unhashed.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

uint8_t* ContentHasher::Take()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_returned.wait(lock, [this] { return !m_free.empty(); });
    uint8_t* buf = m_free.back();
    m_free.pop_back();
    return buf;
}

void ContentHasher::Hash(uint8_t* buf, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.emplace_back(buf, size);
    }
    m_wake.notify_one();
}

void ContentHasher::Final(uint8_t digest[16])
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // An empty queue is not enough: the last buffer leaves it before it is hashed, and m_busy
    // covers that time.
    m_returned.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    m_md5.Final(digest);
}

void ContentHasher::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        const auto [buf, size] = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        // Unlocked, so that the caller can queue and take buffers during the hashing.
        lock.unlock();
        m_md5.Update(buf, size);
        lock.lock();
        m_busy = false;
        m_free.push_back(buf);
        m_returned.notify_all();
    }
}

}  // namespace vaxo

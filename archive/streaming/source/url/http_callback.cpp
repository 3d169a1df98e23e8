/*
 * Collects a response in memory and lets another thread wait for its end; a moving average and a
 * per-thread random generator sit beside it. HttpCallback trims incoming data to the requested
 * range, passes it to its buffer and signals completion. Reset must come between two uses of the
 * same callback.
 */
#include <algorithm>

#include "streaming/url_client.h"

namespace Corvane::URL {

void StringBuffer_T::Reserve(std::uint64_t expected) {
    // An announced length is the server's word: never reserve past the ceiling.
    m_text.reserve(static_cast<std::size_t>(std::min(expected, m_limit)));
}

// A chunk that would pass the limit is refused whole, not cut.
bool StringBuffer_T::Write(const void* data, std::uint32_t size) {
    if (m_text.size() + size > m_limit) return false;
    m_text.append(static_cast<const char*>(data), size);
    return true;
}

HttpCallback::HttpCallback(std::shared_ptr<IDownloadBuffer> buffer, std::uint32_t timeoutMs)
    : m_timeoutMs(timeoutMs), m_buffer(std::move(buffer)) {}

// The result is stored before the completed flag, so a waiter that sees the flag also sees the
// result.
void HttpCallback::OnComplete(std::int32_t result) {
    m_result.store(result);
    m_completed.store(true);
    m_done.Signal();
}

void HttpCallback::OnContentLength(std::uint64_t length) {
    if (!m_buffer) return;
    if (m_range.first >= 0 && m_range.last >= m_range.first) {
        length = std::min<std::uint64_t>(length, static_cast<std::uint64_t>(m_range.last - m_range.first + 1));
    }
    m_buffer->Reserve(length);
}

bool HttpCallback::OnData(const void* data, std::uint32_t size) {
    if (m_satisfied.load() || m_completed.load()) return true;
    if (!m_buffer) return false;
    if (m_range.first >= 0 && m_range.last >= m_range.first) {
        const auto wanted = static_cast<std::uint64_t>(m_range.last - m_range.first + 1);
        const std::uint64_t missing = wanted > m_stored ? wanted - m_stored : 0;
        // With range 0 to 99 and 60 bytes stored, a chunk of 50 is cut to 40 and the request
        // counts as satisfied.
        if (size > missing) {
            size = static_cast<std::uint32_t>(missing);
            m_satisfied.store(true);
        }
    }
    m_stored += size;
    return size == 0 || m_buffer->Write(data, size);
}

void HttpCallback::Wait() {
    while (!m_completed.load()) m_done.Wait(100);
}

// The range is kept. A stale m_stored would make the next attempt discard its data as surplus.
void HttpCallback::Reset() {
    m_status.store(0);
    m_result.store(0);
    m_satisfied.store(false);
    m_completed.store(false);
    m_done.Reset();
    m_stored = 0;
    if (m_buffer) m_buffer->Clear();
}

std::shared_ptr<HttpCallback> MakeHttpRequest(std::shared_ptr<IDownloadBuffer> buffer, std::uint32_t timeoutMs) {
    return std::make_shared<HttpCallback>(std::move(buffer), timeoutMs);
}

void ResetHttpRequest(HttpCallback& request) { request.Reset(); }

MovingAverage::MovingAverage(std::int32_t window) : m_samples(static_cast<std::size_t>(std::max(window, 1)), 0.0) {}

// With a window of 3, adding 1, 2, 3, 10 overwrites the first slot and averages 10, 2, 3 to 5.
void MovingAverage::Add(double x) {
    const auto window = static_cast<std::int32_t>(m_samples.size());
    m_samples[static_cast<std::size_t>(m_count % window)] = x;
    ++m_count;
    const std::int32_t n = std::min(m_count, window);
    double sum = 0;
    for (std::int32_t i = 0; i < n; ++i) sum += m_samples[static_cast<std::size_t>(i)];
    m_average = sum / n;
}

namespace RuntimeRandom {
namespace {
thread_local std::uint32_t t_state = 1;
}
void Seed(std::uint32_t seed) { t_state = seed; }
std::uint32_t Next() {
    // The state wraps at 32 bits. From state 1 it becomes 2745024, whose upper bits give 41.
    t_state = t_state * 214013u + 2531011u;
    return (t_state >> 16) & 0x7fff;
}
}  // namespace RuntimeRandom

}  // namespace Corvane::URL

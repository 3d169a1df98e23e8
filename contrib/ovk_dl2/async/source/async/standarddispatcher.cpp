/*
 * Queues actions under a mutex and runs them, one per Step, on the thread that calls Poll or
 * RunOne. Shutdown drops the queue and refuses new posts; the next Step confirms the stop, which
 * ShutdownAndWait waits for.
 */
#include <chrono>

#include "async/dispatcher.h"

namespace ovk {

namespace {
uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
} // namespace

StandardDispatcher::~StandardDispatcher()
{
    // Declared outside the locked block, so the actions are destroyed after the mutex is released.
    std::deque<Action> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_queue);
    }
}

bool StandardDispatcher::Post(Action&& action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_shutdown)
        return false;
    bool wasEmpty = m_queue.empty();
    m_queue.push_back(std::move(action));
    // RunOne sleeps only while the queue is empty, so later pushes need not wake anyone.
    if (wasEmpty)
        m_cond.notify_all();
    return true;
}

bool StandardDispatcher::Poll() { return Step(false); }
bool StandardDispatcher::RunOne() { return Step(true); }

bool StandardDispatcher::Step(bool wait)
{
    // Lives outside the lock, so the action may post to this dispatcher while it runs or is
    // destroyed.
    Action action;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (wait)
            m_cond.wait(lock, [this] { return !m_queue.empty() || m_shutdown; });
        if (m_shutdown) {
            OVK_ASSERT(m_queue.empty());
            if (!m_stopped) {
                m_stopped = true;
                m_cond.notify_all();
            }
            return false;
        }
        if (m_queue.empty())
            return false;
        action = std::move(m_queue.front());
        m_queue.pop_front();
    }
    uint64_t start = NowNs();
    action();
    uint64_t elapsed = NowNs() - start;
    // 250 ms in nanoseconds.
    if (elapsed > 250000000ull) {
        char text[kDurationTextSize];
        OVK_LOG(LOG_LEVEL_WARNING, "Async", "dispatched action took %s to complete", FormatDuration(elapsed, text));
    }
    return true;
}

void StandardDispatcher::Shutdown()
{
    // Dropped actions are destroyed outside the lock: their captures may post.
    std::deque<Action> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
        dropped.swap(m_queue);
        m_cond.notify_all();
    }
}

void StandardDispatcher::ShutdownAndWait()
{
    Shutdown();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Another thread has to keep calling Poll or RunOne; with no further Step, m_stopped stays
    // false and this waits for ever.
    m_cond.wait(lock, [this] { return m_stopped; });
}

} // namespace ovk

#pragma once
// A queue that any thread may push to; its consumer takes everything queued
// in one locked swap and runs it without the lock.

#include <cassert>
#include <deque>
#include <functional>
#include <mutex>

namespace Corvane::Util {

template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;
    virtual ~ThreadSafeQueue() = default;

    virtual void Push(const T& item) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        items_.push_back(item);
    }

    // The queue must not be empty.
    virtual T& Front() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        assert(!items_.empty());
        return items_.front();
    }

    virtual bool Pop() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (items_.empty()) return false;
        items_.pop_front();
        return true;
    }

    virtual bool TryPop(T& out) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // Exchanges the whole content with the caller's container.
    void SwapContents(std::deque<T>& other) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        items_.swap(other);
    }

private:
    std::recursive_mutex mutex_;
    std::deque<T> items_;
};

}  // namespace Corvane::Util

namespace ui {

using TaskQueue = Corvane::Util::ThreadSafeQueue<std::function<void()>>;

// Runs every task queued so far, in order, with no lock held; empty tasks are
// skipped. Tasks pushed meanwhile wait for the next call.
inline void RunQueuedTasks(TaskQueue& queue, std::deque<std::function<void()>>& running) {
    queue.SwapContents(running);
    for (auto& task : running)
        if (task) task();
    running.clear();
}

}  // namespace ui

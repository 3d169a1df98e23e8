#pragma once
// The UI task queue: any thread pushes functions, the UI tick takes everything
// queued in one locked swap and runs it without the lock.

#include <deque>
#include <functional>
#include <mutex>

#include "base/queue/queue.h"

namespace ui {

class TaskQueue : public Corvane::Util::ThreadSafeQueue<std::function<void()>> {
public:
    // Exchanges the whole content with the caller's deque; the producers never
    // wait for the tasks to run.
    void SwapContents(std::deque<std::function<void()>>& other) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.swap(other);
    }
};

// Runs every task queued so far, in order, with no lock held; empty tasks are
// skipped. Tasks pushed meanwhile wait for the next call.
inline void RunQueuedTasks(TaskQueue& queue, std::deque<std::function<void()>>& running) {
    queue.SwapContents(running);
    for (auto& task : running)
        if (task) task();
    running.clear();
}

}  // namespace ui

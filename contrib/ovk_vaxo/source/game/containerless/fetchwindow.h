#pragma once
// A few threads that run the fetches of the next files while the install loop
// places the earlier ones; the loop takes each result in the order it handed
// the work out, so what it reports and ends on stays in entry order.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "game/vaxo/error.h"

namespace vaxo {

class FetchWindow {
public:
    explicit FetchWindow(size_t threads);
    // Stops what is left (see Stop) and joins the threads.
    ~FetchWindow();
    FetchWindow(const FetchWindow&) = delete;
    FetchWindow& operator=(const FetchWindow&) = delete;

    // Returns the job's ticket; jobs start in ticket order.
    size_t Submit(std::function<Error()> job);
    // The job's result once it has run; E_CANCEL for a job stopped before it started.
    Error Wait(size_t ticket);
    // Raises the stop flag, drops the jobs not yet started and waits for the
    // running ones, which see the flag and end early.
    void Stop();
    const std::atomic<bool>* StopFlag() const { return &m_stop; }

private:
    struct Job {
        std::function<Error()> run;
        Error result = E_SUCCESS;
        bool done = false;
    };
    void Loop();

    size_t m_threadLimit;
    std::vector<std::thread> m_threads;
    std::vector<std::unique_ptr<Job>> m_jobs;
    std::deque<size_t> m_queue;
    size_t m_running = 0;
    bool m_quit = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
};

}  // namespace vaxo

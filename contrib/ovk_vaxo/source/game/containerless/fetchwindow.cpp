/*
 * Runs submitted jobs on threads started on demand and keeps each result under its ticket, the
 * job's index in m_jobs. One mutex guards jobs, queue and counters; a job itself runs unlocked.
 * Stop ends the work but not the threads, which the destructor then releases through m_quit.
 */
#include "fetchwindow.h"

namespace vaxo {

FetchWindow::FetchWindow(size_t threads) : m_threadLimit(threads ? threads : 1) {}

FetchWindow::~FetchWindow()
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

size_t FetchWindow::Submit(std::function<Error()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t ticket = m_jobs.size();
    m_jobs.push_back(std::make_unique<Job>());
    m_jobs.back()->run = std::move(job);
    if (m_stop.load()) {
        m_jobs.back()->result = E_CANCEL;
        m_jobs.back()->done = true;
        return ticket;
    }
    // Queued before the count below. With two threads, one job running and one queued, two is not
    // below two and no thread is added; another queued job makes three and starts one, if the
    // limit allows.
    m_queue.push_back(ticket);
    // Threads are started as work comes, up to the limit.
    if (m_threads.size() < m_threadLimit && m_threads.size() < m_running + m_queue.size())
        m_threads.emplace_back([this] { Loop(); });
    m_wake.notify_one();
    return ticket;
}

Error FetchWindow::Wait(size_t ticket)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ticket >= m_jobs.size())
        return E_INVALID_ARGUMENT;
    // The reference stays valid while m_jobs grows during the wait, because the vector holds
    // pointers.
    Job& job = *m_jobs[ticket];
    m_finished.wait(lock, [&] { return job.done; });
    return job.result;
}

void FetchWindow::Stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stop.store(true);
    for (size_t ticket : m_queue) {
        m_jobs[ticket]->result = E_CANCEL;
        m_jobs[ticket]->done = true;
    }
    m_queue.clear();
    m_finished.notify_all();
    m_finished.wait(lock, [this] { return m_running == 0; });
}

void FetchWindow::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        const size_t ticket = m_queue.front();
        m_queue.pop_front();
        ++m_running;
        std::function<Error()> run = std::move(m_jobs[ticket]->run);
        lock.unlock();
        const Error result = run();
        // Frees what the job captured before it is marked done, so none of it is still held here
        // when Wait returns.
        run = nullptr;
        lock.lock();
        m_jobs[ticket]->result = result;
        m_jobs[ticket]->done = true;
        --m_running;
        m_finished.notify_all();
    }
}

}  // namespace vaxo

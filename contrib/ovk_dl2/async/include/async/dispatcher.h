#pragma once
// Dispatchers: queues of one-shot actions run in posting order by whichever
// thread drives them.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "async/action.h"

namespace ovk {

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    virtual ~Dispatcher() = default;
    virtual bool Poll() = 0;
    virtual bool RunOne() = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
    // On refusal the action stays with the caller.
    virtual bool Post(Action&& action) = 0;
};

class StandardDispatcher : public Dispatcher {
public:
    StandardDispatcher() = default;
    ~StandardDispatcher() override;
    bool Poll() override;
    bool RunOne() override;
    void Shutdown() override;
    void ShutdownAndWait() override;
    bool Post(Action&& action) override;

private:
    bool Step(bool wait);

    std::deque<Action> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_shutdown = false;
    bool m_stopped = false;
};

} // namespace ovk

#pragma once
// Periodic work of the policy thread: each policy is a message with an
// interval, filed under a key; the handler says which are due and how long
// the thread may sleep.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "agent/policy_key.h"
#include "base/misc/refcount.h"
#include "base/thread/sync.h"

namespace Agent {

class BaseMessage;

// The microsecond clock the policies use; tests replace it.
using MicrosecondClock = std::int64_t (*)();
void SetPolicyClock(MicrosecondClock clock);
std::uint64_t PolicyNow();

class Policy : public Corvane::Lock::RefCounted {
public:
    Policy(BaseMessage* message, std::uint32_t intervalMs);
    ~Policy() override;

    static void Trigger(Policy& policy);
    static bool TriggerIfIdle(Policy& policy, std::uint32_t ms);
    static bool RunsBefore(const Policy& a, const Policy& b);

    bool running = false;
    bool triggered = true;
    std::uint64_t lastRun;
    std::uint64_t interval;
    Corvane::Lock::RefPtr<BaseMessage> message;
};

class PolicyHandler : public Corvane::Lock::RefCounted {
public:
    void AddPolicy(const PolicyKey& key, Policy* policy);
    Corvane::Lock::RefPtr<Policy>* FindPolicy(const PolicyKey& key);
    void SetInterval(const PolicyKey& key, std::uint32_t ms);
    void TriggerNow(const PolicyKey& key);
    void CollectDuePolicies(std::vector<Corvane::Lock::RefPtr<Policy>>& out);
    // Marks a policy's run finished (under the handler's lock).
    void FinishRun(Policy& policy);
    std::uint32_t WaitMs();
    // Drops every policy: messages hold their owners, and their owners the handler.
    void Clear();

    Corvane::Thread::Event& WakeEvent() { return wakeEvent_; }
    std::recursive_mutex& Lock() { return lock_; }

private:
    std::uint32_t waitMs_ = 100;
    std::map<PolicyKey, Corvane::Lock::RefPtr<Policy>> policies_;
    Corvane::Thread::Event wakeEvent_;
    std::recursive_mutex lock_;
};

}  // namespace Agent

/*
 * Schedules recurring work: policies sit in a locked map, and a caller periodically collects those
 * that are due, runs them and reports back through FinishRun. Collecting marks a policy as
 * running, which keeps it from being handed out again until FinishRun restarts its interval. Each
 * collection also computes how long the caller may wait, and the wake event cuts that wait short
 * when something changes.
 */
#include "agent/policy.h"

#include <algorithm>
#include <atomic>

#include "agent/messages.h"
#include "base/time/time.h"

namespace Agent {

namespace {
std::atomic<MicrosecondClock> g_clock{&Corvane::Time::GetMicrosecondCounter};

// Intervals below 100 ms are raised to 100, so 50 gives 100000 microseconds.
std::uint64_t IntervalUs(std::uint32_t ms) { return static_cast<std::uint64_t>(std::max<std::uint32_t>(ms, 100)) * 1000u; }
}  // namespace

void SetPolicyClock(MicrosecondClock clock) { g_clock = clock ? clock : &Corvane::Time::GetMicrosecondCounter; }
std::uint64_t PolicyNow() { return static_cast<std::uint64_t>(g_clock.load()()); }

Policy::Policy(BaseMessage* msg, std::uint32_t intervalMs) : lastRun(PolicyNow()), interval(IntervalUs(intervalMs)), message(msg) {}
Policy::~Policy() = default;

void Policy::Trigger(Policy& policy) {
    policy.triggered = true;
    const std::uint64_t now = PolicyNow();
    // Backdates the last run by a full interval. Clamping to 0 prevents unsigned wraparound while
    // the clock is still below the interval.
    policy.lastRun = now < policy.interval ? 0 : std::min(policy.lastRun, now - policy.interval);
}

bool Policy::TriggerIfIdle(Policy& policy, std::uint32_t ms) {
    // True means the policy was left alone, false that it has just been triggered.
    if (policy.running || PolicyNow() - policy.lastRun <= static_cast<std::uint64_t>(ms) * 1000u) return true;
    Trigger(policy);
    return false;
}

bool Policy::RunsBefore(const Policy& a, const Policy& b) { return a.lastRun + a.interval < b.lastRun + b.interval; }

void PolicyHandler::AddPolicy(const PolicyKey& key, Policy* policy) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        policies_[key].Assign(policy);
    }
    wakeEvent_.Signal();
}

Corvane::Lock::RefPtr<Policy>* PolicyHandler::FindPolicy(const PolicyKey& key) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Indexing creates an empty slot for an unknown key, hence the null tests in callers and in
    // the collection loop.
    return &policies_[key];
}

void PolicyHandler::SetInterval(const PolicyKey& key, std::uint32_t ms) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // FindPolicy takes the same lock again, which works because the mutex is recursive.
    auto* slot = FindPolicy(key);
    if (!*slot) return;
    Policy& policy = *slot->Get();
    const std::uint32_t m = std::max<std::uint32_t>(ms, 100);
    const std::uint64_t next = IntervalUs(m);
    if (policy.interval > next) Policy::TriggerIfIdle(policy, m);
    policy.interval = next;
    if (policy.interval < static_cast<std::uint64_t>(waitMs_) * 1000u) wakeEvent_.Signal();
}

void PolicyHandler::TriggerNow(const PolicyKey& key) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto* slot = FindPolicy(key);
    if (!*slot) return;
    Policy::Trigger(*slot->Get());
    wakeEvent_.Signal();
}

void PolicyHandler::CollectDuePolicies(std::vector<Corvane::Lock::RefPtr<Policy>>& out) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    waitMs_ = 0xFFFFFFFFu;
    const std::uint64_t now = PolicyNow();
    for (auto& [key, slot] : policies_) {
        if (!slot) continue;
        Policy& policy = *slot.Get();
        std::uint64_t candidate = policy.interval / 1000u;
        if (!policy.running) {
            const std::uint64_t elapsed = now - policy.lastRun;
            if (policy.triggered || elapsed > policy.interval) {
                policy.running = true;
                out.push_back(slot);
            } else {
                // Remaining time: an interval of 5000000 with 2000000 elapsed gives 3000 ms.
                candidate = (policy.interval - elapsed) / 1000u;
            }
        }
        waitMs_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(waitMs_, candidate));
    }
}

void PolicyHandler::FinishRun(Policy& policy) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    policy.lastRun = PolicyNow();
    policy.running = false;
    policy.triggered = false;
}

void PolicyHandler::Clear() {
    // Declared outside the locked scope so that the references are released after the mutex is.
    std::map<PolicyKey, Corvane::Lock::RefPtr<Policy>> dropped;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        dropped.swap(policies_);
    }
}

std::uint32_t PolicyHandler::WaitMs() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return waitMs_;
}

}  // namespace Agent

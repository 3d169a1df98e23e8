#pragma once
// A host's error penalty, which keeps it out of host selection for a while
// that doubles with each further error; and the throughput meter of a host or
// a server set.
#include <cstdint>

namespace ovk {

// Durations in nanoseconds of the monotonic clock.
struct PenaltyParams {
    int64_t penaltyBase = 5000000000ll;
    int64_t penaltyMax = 120000000000ll;
    int64_t penaltyResetTime = 900000000000ll;
};

struct HostPenalty {
    // Penalised while now is before this.
    int64_t until = 0;
    // Penalties since the last reset.
    uint32_t count = 0;
    // Time of the last penalty, or of the last reset.
    int64_t since = 0;

    // May forget a penalty older than penaltyResetTime.
    bool IsPenalized(const PenaltyParams& params, const int64_t& now);
    // The multiplier applies after the cap.
    void Apply(const PenaltyParams& params, const int64_t& now, double multiplier);
};

class ThroughputMeter {
public:
    static constexpr int64_t WARM_UP_TIME = 2000000000ll;
    static constexpr int64_t HALF_LIFE = 5000000000ll;

    ThroughputMeter();
    explicit ThroughputMeter(int64_t now) : lastUpdate(now) {}

    void Add(uint64_t bytes, int64_t elapsed, int64_t now);
    // Bytes per second over all counted time; 0 until a millisecond counted.
    double AverageRate() const;
    double CurrentRate() const { return rate; }

    uint64_t totalBytes = 0;
    int64_t totalTime = 0;
    double rate = 0.0;
    int64_t lastUpdate = 0;
};

} // namespace ovk

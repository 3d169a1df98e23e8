/*
 * Keeps a failing host out of use for a time that doubles with each further failure, and measures
 * throughput in bytes per second. Apply records a failure and sets the end of the penalty;
 * IsPenalized answers from that end and forgets the failures once the reset time has passed since
 * the last one. Callers pass in the current time, in nanoseconds.
 */
#include "downloader/hostpenalty.h"

#include <cmath>

#include "net/network.h"

namespace ovk {

bool HostPenalty::IsPenalized(const PenaltyParams& params, const int64_t& now)
{
    if (count > 0 && now - since >= params.penaltyResetTime) {
        count = 0;
        since = now;
        until = now;
        return false;
    }
    return now < until;
}

namespace {
// Truncated toward zero; values beyond the signed range give the fallback.
int64_t ToNanoseconds(double value, int64_t fallback)
{
    if (!(value > -9.2e18 && value < 9.2e18))
        return fallback;
    return static_cast<int64_t>(value);
}
} // namespace

void HostPenalty::Apply(const PenaltyParams& params, const int64_t& now, double multiplier)
{
    if (count > 0 && now - since >= params.penaltyResetTime)
        count = 0;
    double factor = 1.0;
    // The bound on the factor ends the loop early for a huge count, before the double could
    // overflow. With three earlier failures the factor is 8, so a base of 1 s gives 8 s, unless
    // the maximum is lower.
    for (uint32_t i = 0; i < count && factor < 1e300; ++i)
        factor *= 2.0;
    const double product = static_cast<double>(params.penaltyBase) * factor;
    int64_t length = ToNanoseconds(product, params.penaltyMax);
    if (length >= params.penaltyMax)
        length = params.penaltyMax;
    ++count;
    since = now;
    const int64_t scaled = ToNanoseconds(static_cast<double>(length) * multiplier, INT64_MAX - now);
    // Saturates at the largest time instead of wrapping into the past, which would end the penalty
    // at once.
    until = scaled > INT64_MAX - now ? INT64_MAX : now + scaled;
}

ThroughputMeter::ThroughputMeter() : lastUpdate(NetworkNow()) {}

void ThroughputMeter::Add(uint64_t bytes, int64_t elapsed, int64_t now)
{
    totalBytes += bytes;
    // During warm-up the rate is the plain average so far; a moving average would lean too much on
    // the first samples.
    if (totalTime < WARM_UP_TIME) {
        totalTime += elapsed;
        rate = 0.0;
        const int64_t ms = totalTime / 1000000;
        if (ms != 0)
            rate = static_cast<double>(totalBytes) / static_cast<double>(ms) * 1000.0;
    } else {
        const int64_t us = elapsed / 1000;
        if (us >= 50) {
            const double s = static_cast<double>(us) / 1000000.0;
            // The old rate loses half its weight for every 5 s the sample spans: a 5 s sample
            // counts as much as all before it, a 10 s one three times as much.
            const double w = 1.0 / std::pow(2.0, s / 5.0);
            rate = (static_cast<double>(bytes) / s) * (1.0 - w) + w * rate;
        }
        totalTime += elapsed;
    }
    lastUpdate = now;
}

double ThroughputMeter::AverageRate() const
{
    const int64_t us = totalTime / 1000;
    if (us <= 1000 || totalBytes == 0)
        return 0.0;
    return static_cast<double>(totalBytes) / static_cast<double>(us) * 1000000.0;
}

} // namespace ovk

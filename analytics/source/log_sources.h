/*
 * Defines the source names under which the analytics code logs, shared as inline constants.
 */
#pragma once
#include "base/log/log.h"

namespace osa::analytics {

inline constexpr ostr::log::Source kAnalyticsLog{"Analytics"};
inline constexpr ostr::log::Source kAnalyticsMPLog{"Analytics_MP"};
inline constexpr ostr::log::Source kProcessorLog{"AnalyticsEventProcessor"};

}  // namespace osa::analytics

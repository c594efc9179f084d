/*
 * Accumulates units and elapsed wall-clock milliseconds; each checkpoint_end leaves its own time
 * as the next start, so repeated ends measure adjoining intervals without another
 * checkpoint_start.
 */
#include "requests/filerestore/RateTimer.h"

namespace larkspan { namespace common { namespace filerestore {

namespace {

struct timespec utcNow() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

rate_timer::rate_timer() { checkpoint_start(); }

void rate_timer::checkpoint_start() {
    if (m_running) return;
    m_start = utcNow();
    m_running = true;
}

void rate_timer::checkpoint_end(unsigned long units) {
    const struct timespec now = utcNow();
    // A clock set back meanwhile counts as no time, not as a negative one.
    const int64_t elapsed = xtimeDiffInMsec(now, m_start);
    if (elapsed > 0) m_msecs += static_cast<uint64_t>(elapsed);
    m_units += units;
    m_start = now;
    m_running = false;
}

int64_t rate_timer::xtimeDiffInMsec(const struct timespec& later, const struct timespec& earlier) {
    // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s gives 1000
    // + (-800) = 200 ms.
    return (static_cast<int64_t>(later.tv_sec) - static_cast<int64_t>(earlier.tv_sec)) * 1000 +
           (static_cast<int64_t>(later.tv_nsec) - static_cast<int64_t>(earlier.tv_nsec)) / 1000000;
}

}}}  // namespace larkspan::common::filerestore

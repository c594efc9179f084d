// The rate throttle's bookkeeping cost, for bench/throttle_bench.sh.
//
//   throttle_bench [SECONDS]      (default 8)
//
// Runs request/complete pairs as fast as it can, with growing tokens as the disk reader gives
// them, for SECONDS per leg: once with a limit set high enough that no request ever sleeps (so
// every operation is recorded and the window fills up), once with no limit (nothing recorded:
// the baseline). With a window of 5 s, the figure that counts is the rate once the window is
// full: it prints the operations per second over the time after the first 5.5 s of each leg,
// and over the whole leg.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pipeline/RateThrottle.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Rates {
    double whole;
    double full_window;
};

Rates Leg(double rate, double seconds) {
    util::rate_throttle throttle(std::chrono::seconds(5), rate);
    const auto t0 = clock_type::now();
    const auto settled_at = t0 + std::chrono::milliseconds(5500);
    const auto end = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    uint64_t ops = 0, settled_ops = 0;
    clock_type::time_point settled;
    for (uint64_t token = 0;; token += 16) {
        throttle.request(token);
        throttle.complete(token, 65536);
        ++ops;
        if ((ops & 63) != 0) continue;
        const auto now = clock_type::now();
        if (settled == clock_type::time_point() && now >= settled_at) {
            settled = now;
            settled_ops = ops;
        }
        if (now >= end) {
            const double whole = std::chrono::duration<double>(now - t0).count();
            const double tail =
                settled == clock_type::time_point() ? 0 : std::chrono::duration<double>(now - settled).count();
            return Rates{ops / whole, tail > 0 ? (ops - settled_ops) / tail : 0};
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    // 1e15 bytes/s: 64 KiB per operation never makes a request wait.
    const Rates limited = Leg(1e15, seconds);
    const Rates unlimited = Leg(0, seconds);
    std::printf("%-34s %16s %16s\n", "", "ops/s, window", "ops/s, whole");
    std::printf("%-34s %16.0f %16.0f\n", "limit set (1e15 bytes/s, 5 s)", limited.full_window, limited.whole);
    std::printf("%-34s %16.0f %16.0f\n", "no limit (baseline)", unlimited.full_window, unlimited.whole);
    std::printf("ratio limit set / no limit (window full): %.3g\n",
                unlimited.full_window > 0 ? limited.full_window / unlimited.full_window : 0.0);
    return 0;
}

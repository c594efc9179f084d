#include "pipeline/RateThrottle.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "pipeline/AsyncBackup.h"
#include "pipeline/Verify.h"

namespace util {

namespace {

const int64_t kSliceMs = 100;

}  // namespace

rate_throttle::rate_throttle(clock::duration window, double rate, std::function<void()> check_shutdown)
    : window_(window), rate_(rate), unlimited_(std::fabs(rate) < 0.05), check_shutdown_(std::move(check_shutdown)) {}

int64_t rate_throttle::required_wait_ms() const {
    if (unlimited_ || entries_.empty()) return 0;
    const double per_ms = rate_ / 1000.0;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - entries_.front().start).count();
    const double wait = (static_cast<double>(bytes_) - static_cast<double>(elapsed) * per_ms) / per_ms;
    if (!(wait >= 1.0)) return 0;  // also NaN
    return wait > 1e15 ? int64_t(1e15) : static_cast<int64_t>(wait);
}

void rate_throttle::sleep_for_ms(int64_t ms) {
    const auto until = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (check_shutdown_)
            check_shutdown_();
        else if (async_backup::pfn_check_shutdown)
            async_backup::pfn_check_shutdown();
        const auto now = clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<clock::duration>(until - now, std::chrono::milliseconds(kSliceMs)));
    }
}

void rate_throttle::request(uint64_t token) {
    if (unlimited_) return;
    const int64_t wait = required_wait_ms();
    if (wait >= 1) sleep_for_ms(wait);
    entries_.push_back(entry{token, clock::now()});
}

void rate_throttle::complete(uint64_t token, uint64_t bytes) {
    if (unlimited_) return;
    // Tokens need not grow (batches reach the network writer in the order their encodings
    // finish), so the whole list is searched: the oldest open entry with the token counts.
    for (entry& e : entries_) {
        if (e.token != token || e.completed_) continue;
        e.completed_ = true;
        e.amount = bytes;
        bytes_ += bytes;
        break;
    }
    remove_expired_items(clock::now());
}

void rate_throttle::remove_expired_items(clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->start > window_) {
            if (it->completed_) bytes_ -= it->amount;
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace util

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
    const uint64_t seq = first_seq_ + entries_.size();
    entries_.push_back(entry{token, clock::now()});
    const auto found = open_.find(token);
    if (found == open_.end()) {
        open_.emplace(token, open_chain{seq, seq});
    } else {
        at(found->second.tail).next_open = seq;
        found->second.tail = seq;
    }
}

uint64_t rate_throttle::take_open(uint64_t token) {
    const auto found = open_.find(token);
    if (found == open_.end()) return kNone;
    const uint64_t seq = found->second.head;
    const uint64_t next = at(seq).next_open;
    if (next == kNone)
        open_.erase(found);
    else
        found->second.head = next;
    return seq;
}

void rate_throttle::complete(uint64_t token, uint64_t bytes) {
    if (unlimited_) return;
    // Tokens need not grow (batches reach the network writer in the order their encodings
    // finish): the oldest open entry with the token counts, wherever it is in the window.
    const uint64_t seq = take_open(token);
    if (seq != kNone) {
        entry& e = at(seq);
        KYT_VERIFY(!e.completed_);
        e.completed_ = true;
        e.amount = bytes;
        bytes_ += bytes;
    }
    remove_expired_items(clock::now());
}

void rate_throttle::remove_expired_items(clock::time_point now) {
    // Entries start in request order, so the expired ones are a prefix of the list.
    while (!entries_.empty() && now - entries_.front().start > window_) {
        const entry& e = entries_.front();
        if (e.completed_) {
            bytes_ -= e.amount;
        } else {
            // The oldest entry of all is the oldest open one of its token.
            const uint64_t seq = take_open(e.token);
            KYT_VERIFY(seq == first_seq_);
        }
        entries_.pop_front();
        ++first_seq_;
    }
}

}  // namespace util

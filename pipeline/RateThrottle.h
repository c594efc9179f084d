// util::rate_throttle keeps a stream of asynchronous operations under a byte rate: before an
// operation its owner calls request(), which sleeps as long as the bytes completed within a
// sliding window require; afterwards complete() reports the bytes moved. The sleep is cut
// into slices of at most 100 ms with a shutdown check between them. Requests and completions
// cost constant time (amortized), however many operations the window holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>

namespace util {

class rate_throttle {
public:
    typedef std::chrono::steady_clock clock;

    // A rate whose magnitude is below 0.05 byte/s means no limit (nothing is recorded then).
    // `check_shutdown` is called between sleep slices (the pipeline's shutdown hook when empty).
    rate_throttle(clock::duration window, double rate, std::function<void()> check_shutdown = nullptr);

    void request(uint64_t token);
    void complete(uint64_t token, uint64_t bytes);

    bool unlimited() const { return unlimited_; }
    // The wait request() would make now, in whole milliseconds (0 when none).
    int64_t required_wait_ms() const;
    uint64_t bytes_in_window() const { return bytes_; }
    std::size_t entries() const { return entries_.size(); }

private:
    static constexpr uint64_t kNone = ~uint64_t(0);

    struct entry {
        uint64_t token;
        clock::time_point start;
        uint64_t amount = 0;
        bool completed_ = false;
        uint64_t next_open = kNone;  // sequence number of the next open entry with this token
    };
    // The open (not completed) entries of one token, oldest first, by sequence number.
    struct open_chain {
        uint64_t head;
        uint64_t tail;
    };

    entry& at(uint64_t seq) { return entries_[static_cast<std::size_t>(seq - first_seq_)]; }
    // Takes the oldest open entry of `token` off its chain; kNone when there is none.
    uint64_t take_open(uint64_t token);
    void remove_expired_items(clock::time_point now);
    void sleep_for_ms(int64_t ms);

    clock::duration window_;
    double rate_;
    bool unlimited_;
    std::function<void()> check_shutdown_;
    std::deque<entry> entries_;  // in request order, so also in order of start
    uint64_t first_seq_ = 0;     // sequence number of entries_.front()
    std::unordered_map<uint64_t, open_chain> open_;
    uint64_t bytes_ = 0;
};

}  // namespace util

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "pipeline/RateThrottle.h"

namespace {

using util::rate_throttle;
using namespace std::chrono;

milliseconds Timed(const std::function<void()>& f) {
    const auto t0 = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - t0);
}

TEST(RateThrottleTest, UnlimitedRatesNeverWaitAndKeepNothing) {
    for (double rate : {0.0, 0.04, -0.04}) {
        rate_throttle t(seconds(5), rate);
        EXPECT_TRUE(t.unlimited());
        for (uint64_t i = 0; i < 100; ++i) {
            t.request(i);
            t.complete(i, 1 << 30);
        }
        EXPECT_EQ(t.entries(), 0u);
        EXPECT_EQ(t.required_wait_ms(), 0);
    }
}

TEST(RateThrottleTest, WaitsForTheBytesCompletedInTheWindow) {
    rate_throttle t(seconds(5), 1000000.0);  // 1 MB/s
    EXPECT_LT(Timed([&] { t.request(1); }).count(), 50);  // the first request never waits
    t.complete(1, 200000);                                 // 0.2 s worth
    const int64_t wait = t.required_wait_ms();
    EXPECT_GT(wait, 150);
    EXPECT_LE(wait, 200);
    const milliseconds slept = Timed([&] { t.request(2); });
    EXPECT_GE(slept.count(), 150);
    EXPECT_LT(slept.count(), 1000);
}

TEST(RateThrottleTest, CompletionsOutOfTokenOrderStillCount) {
    // Batches reach the network writer in the order their encodings finish.
    rate_throttle t(seconds(5), 1e9);
    t.request(10);
    t.request(20);
    t.request(30);
    t.complete(30, 100);
    t.complete(10, 1);
    t.complete(20, 10);
    t.complete(99, 1000);  // unknown token: nothing
    EXPECT_EQ(t.bytes_in_window(), 111u);
}

TEST(RateThrottleTest, RepeatedTokensCountAgainstTheOldestOpenRequest) {
    // Random requests and completions over a few tokens, beside a plain list that searches
    // from the oldest entry; the window is long enough that nothing expires.
    struct Entry {
        uint64_t token;
        bool completed;
    };
    std::mt19937 random(19);
    for (int round = 0; round < 20; ++round) {
        rate_throttle t(hours(1), 1e12);
        std::vector<Entry> model;
        uint64_t bytes = 0;
        for (int op = 0; op < 400; ++op) {
            const uint64_t token = random() % 6;
            if (random() % 2) {
                t.request(token);
                model.push_back(Entry{token, false});
            } else {
                const uint64_t amount = 1 + random() % 1000;
                t.complete(token, amount);
                for (Entry& e : model) {
                    if (e.token != token || e.completed) continue;
                    e.completed = true;
                    bytes += amount;
                    break;
                }
            }
            ASSERT_EQ(t.bytes_in_window(), bytes) << "round " << round << " op " << op;
        }
        EXPECT_EQ(t.entries(), model.size());
    }
}

TEST(RateThrottleTest, AnOpenRequestThatExpiresNoLongerTakesACompletion) {
    rate_throttle t(milliseconds(200), 1e9);
    t.request(1);
    t.request(1);
    t.request(2);
    std::this_thread::sleep_for(milliseconds(250));
    t.complete(1, 7);  // the oldest request of token 1: counted, then it expires with the rest
    EXPECT_EQ(t.bytes_in_window(), 0u);
    EXPECT_EQ(t.entries(), 0u);
    t.request(1);
    t.complete(1, 9);  // the new request, not the expired second one
    t.complete(2, 5);  // expired: nothing
    EXPECT_EQ(t.bytes_in_window(), 9u);
    EXPECT_EQ(t.entries(), 1u);
}

TEST(RateThrottleTest, EntriesOlderThanTheWindowExpire) {
    rate_throttle t(milliseconds(50), 1e9);
    t.request(1);
    t.request(2);
    std::this_thread::sleep_for(milliseconds(80));
    t.complete(1, 500);  // counted, then expired at once with the others
    EXPECT_EQ(t.bytes_in_window(), 0u);
    EXPECT_EQ(t.entries(), 0u);
}

TEST(RateThrottleTest, ALongWaitEndsAtShutdown) {
    std::atomic<bool> shutting{false};
    rate_throttle t(seconds(5), 1.0, [&] {
        if (shutting) throw std::runtime_error("shutdown");
    });
    t.request(1);
    t.complete(1, 65536);  // 65536 s at 1 byte/s
    std::thread trigger([&] {
        std::this_thread::sleep_for(milliseconds(150));
        shutting = true;
    });
    const milliseconds took = Timed([&] { EXPECT_THROW(t.request(2), std::runtime_error); });
    trigger.join();
    EXPECT_LT(took.count(), 1000);
}

}  // namespace

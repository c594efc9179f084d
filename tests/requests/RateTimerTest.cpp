// The throughput timer of the file restore and its text.
#include <chrono>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>

#include "requests/filerestore/RateTimer.h"

using namespace larkspan::common::filerestore;

namespace {

struct FixedTimer {
    uint64_t units, msecs;
    uint64_t totalUnits() const { return units; }
    uint64_t totalMsecs() const { return msecs; }
};

const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};

std::string Text(uint64_t units, uint64_t msecs, const std::string& label = "Total Throughput") {
    const FixedTimer timer{units, msecs};
    std::ostringstream out;
    out << rate_time_formatter(timer, label, kUnits, 5, 1024) << "|" << 0.5;
    return out.str();
}

}  // namespace

TEST(RateTimer, Text) {
    struct Case {
        uint64_t units, msecs;
        std::string text;
    };
    const Case cases[] = {
        {3000, 2000, "Total Throughput: [3000 B, 2000 ms] - 1.46 KB/sec"},
        {300, 2000, "Total Throughput: [300 B, 2000 ms] - 150 B/sec"},
        {600, 1000, "Total Throughput: [600 B, 1000 ms] - 0.59 KB/sec"},  // scaling starts at half the base
        {511, 1000, "Total Throughput: [511 B, 1000 ms] - 511 B/sec"},
        {3ull << 40, 1000, "Total Throughput: [3298534883328 B, 1000 ms] - 3.00 TB/sec"},
        {10, 0, "Total Throughput: [10 B, 0 ms] - inf TB/sec"},  // no time: an infinite rate, last unit
    };
    for (const auto& c : cases) {
        // The stream's own format is left as it was (0.5 after the text).
        EXPECT_EQ(c.text + "|0.5", Text(c.units, c.msecs));
    }
    // Nothing counted: a rate that is not a number, unscaled.
    const std::string none = Text(0, 0, "Socket Throughput");
    EXPECT_EQ(0u, none.rfind("Socket Throughput: [0 B, 0 ms] - ", 0)) << none;
    EXPECT_NE(std::string::npos, none.find("nan B/sec|0.5")) << none;
}

TEST(RateTimer, MillisecondDifference) {
    struct Case {
        timespec later, earlier;
        int64_t msecs;
    };
    const Case cases[] = {
        {{2, 0}, {1, 0}, 1000},
        {{2, 100}, {1, 900000000}, 101},       // 1000 + (100 - 900000000) / 1000000, truncated toward 0
        {{1, 999999}, {1, 0}, 0},
        {{1, 0}, {2, 500000000}, -1500},
    };
    for (const auto& c : cases) EXPECT_EQ(c.msecs, rate_timer::xtimeDiffInMsec(c.later, c.earlier));
}

TEST(RateTimer, Checkpoints) {
    rate_timer timer;  // running from its construction
    EXPECT_EQ(0u, timer.totalUnits());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    timer.checkpoint_start();  // already running: the earlier start stays
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    timer.checkpoint_end(100);
    EXPECT_EQ(100u, timer.totalUnits());
    EXPECT_GE(timer.totalMsecs(), 60u);
    const uint64_t first = timer.totalMsecs();
    // Not running: the next period starts at the previous end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer.checkpoint_end(5);
    EXPECT_EQ(105u, timer.totalUnits());
    EXPECT_GE(timer.totalMsecs(), first + 20);
}

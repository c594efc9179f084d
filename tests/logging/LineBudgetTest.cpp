#include <thread>
#include <gtest/gtest.h>

#include "logging/LineBudget.h"
#include "logging/LogStreams.h"

namespace {

using std::chrono::seconds;
using Clock = LineBudget::Clock;

struct Recorder : ILogTarget {
    std::vector<std::string> lines;
    void Sync(const std::string& text, LogSeverity) override { lines.push_back(text); }
};

}  // namespace

// A burst, then one line a second; each address on its own; what was left out is told once
// the first line left out is old enough (at once when all are asked for), then counted afresh.
TEST(LineBudget, BurstRefillAndReportPerAddress) {
    LineBudget budget(3, seconds(1), seconds(60));
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Admit("a", t0)) << i;
    EXPECT_FALSE(budget.Admit("a", t0));
    EXPECT_TRUE(budget.Admit("b", t0)) << "another address has its own budget";
    EXPECT_FALSE(budget.Admit("a", t0 + std::chrono::milliseconds(900)));
    EXPECT_TRUE(budget.Admit("a", t0 + seconds(2)));  // two seconds refilled two lines
    EXPECT_TRUE(budget.Admit("a", t0 + seconds(2)));
    EXPECT_FALSE(budget.Admit("a", t0 + seconds(2)));

    EXPECT_TRUE(budget.TakeDue(false, t0 + seconds(59)).empty());
    const auto due = budget.TakeDue(false, t0 + seconds(60));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], std::make_pair(std::string("a"), uint64_t(3)));
    EXPECT_TRUE(budget.TakeDue(true, t0 + seconds(61)).empty()) << "told once";

    // The budget is whole again after a quiet spell; a new run of left-out lines is told on request.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Admit("a", t0 + seconds(100))) << i;
    EXPECT_FALSE(budget.Admit("a", t0 + seconds(100)));
    const auto all = budget.TakeDue(true, t0 + seconds(100));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].second, 1u);
}

// Inside a scope every line of the thread counts against the address; other threads and the
// thread after the scope's end write as before.
TEST(LineBudget, ScopeGatesTheLinesOfItsThreadOnly) {
    multitarget_logstream stream(LogInfo);
    Recorder r;
    stream.add_target(&r);
    LineBudget budget(2, seconds(1000), seconds(60));
    {
        LineBudget::Scope scope(budget, "a");
        for (int i = 0; i < 5; ++i) LogLine(stream) << "unauthenticated " << i;
        std::thread([&] { LogLine(stream) << "other thread"; }).join();
        scope.End();
        LogLine(stream) << "authenticated";
    }
    LogLine(stream) << "after";
    EXPECT_EQ(r.lines, (std::vector<std::string>{"unauthenticated 0\n", "unauthenticated 1\n", "other thread\n",
                                                 "authenticated\n", "after\n"}));
    const auto due = budget.TakeDue(true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second, 3u);
}

#include <ctime>
#include <set>
#include <thread>
#include <gtest/gtest.h>

#include "logging/LineBudget.h"
#include "logging/LogStreams.h"
#include "logging/LogTargets.h"
#include "tests/support/TestSupport.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LineBudget::Clock;
using Lines = std::vector<std::string>;

// Keeps each line with its time and the date a dated target gives it.
struct Recorder : ILogTarget {
    Lines lines;
    std::vector<std::time_t> times;
    Lines dates;
    void Sync(const std::string& text, LogSeverity) override {
        lines.push_back(text);
        times.push_back(LineTime());
        dates.push_back(cur_date_time_local());
    }
};

// Also receives the lines of the process-wide info stream.
Recorder& InfoLines() {
    static Recorder* r = [] {
        auto* recorder = new Recorder();
        loginfoXXX.add_target(recorder);
        return recorder;
    }();
    return *r;
}

const LineBudget::Rate kPlenty{1000, seconds(1)};

}  // namespace

// A line is admitted only when its source's budget, its /48's (IPv6) and the total all admit
// it; a line left out takes nothing from the others and is counted against its source. A known
// source is charged to its own budget alone.
TEST(LineBudget, ALineNeedsEveryBudgetItBelongsTo) {
    const Clock::time_point t0 = Clock::now();
    {  // the source's budget: a burst, then one line a second; each source on its own
        LineBudget budget({3, seconds(1)}, kPlenty, kPlenty, seconds(60));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Admit("a", t0)) << i;
        EXPECT_FALSE(budget.Admit("a", t0));
        EXPECT_TRUE(budget.Admit("b", t0));
        EXPECT_FALSE(budget.Admit("a", t0 + milliseconds(900)));
        EXPECT_TRUE(budget.Admit("a", t0 + seconds(2)));
        EXPECT_TRUE(budget.Admit("a", t0 + seconds(2)));
        EXPECT_FALSE(budget.Admit("a", t0 + seconds(2)));
        EXPECT_EQ(budget.TakeReport(true, t0 + seconds(2)),
                  Lines{"Left out 3 log lines about connections from a that had not authenticated"});
    }
    {  // the total across sources: two lines a second once its burst is spent
        LineBudget budget(kPlenty, kPlenty, {5, milliseconds(500)}, seconds(60));
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.Admit("10.0.0." + std::to_string(i), t0)) << i;
        EXPECT_FALSE(budget.Admit("10.0.0.9", t0));
        EXPECT_TRUE(budget.Admit("10.0.0.9", t0 + milliseconds(500)));
        EXPECT_FALSE(budget.Admit("10.0.0.8", t0 + milliseconds(500)));
        EXPECT_EQ(budget.TakeReport(true, t0 + seconds(1)),
                  (Lines{"Left out 1 log lines about connections from 10.0.0.8 that had not authenticated",
                         "Left out 1 log lines about connections from 10.0.0.9 that had not authenticated"}));
    }
    {  // the /48 of IPv6 sources: /64s taken in turn from one /48 share its budget
        LineBudget budget(kPlenty, {3, seconds(1)}, kPlenty, seconds(60));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Admit("fd00:1:2:" + std::to_string(i) + "::/64", t0)) << i;
        EXPECT_FALSE(budget.Admit("fd00:1:2:ff::/64", t0));
        EXPECT_TRUE(budget.Admit("fd00:1:3::/64", t0)) << "another /48";
        EXPECT_TRUE(budget.Admit("10.0.0.1", t0)) << "IPv4 has no /48";
        EXPECT_EQ(LineBudget::Block48("2001:db8:1:ff00::/64"), "2001:db8:1::/48");
        EXPECT_EQ(LineBudget::Block48("10.0.0.1"), "");
    }
    {  // a line left out by one budget takes nothing from the others
        LineBudget budget({2, seconds(1000)}, {3, seconds(1000)}, {4, seconds(1000)}, seconds(60));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(budget.Admit("fd00:1:2:1::/64", t0));
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget.Admit("fd00:1:2:1::/64", t0));
        EXPECT_TRUE(budget.Admit("fd00:1:2:2::/64", t0)) << "the /48 still had one line";
        EXPECT_TRUE(budget.Admit("10.0.0.1", t0)) << "the total still had one line";
        EXPECT_FALSE(budget.Admit("10.0.0.2", t0));
    }
    {  // a known source: its own budget only, never the total nor its /48
        const std::set<std::string> known = {"10.9.9.9", "fd00:1:2:9::/64"};
        LineBudget spent({3, seconds(1000)}, {2, seconds(1000)}, {2, seconds(1000)}, seconds(60));
        spent.SetKnownSources([&known](const std::string& s) { return known.count(s) > 0; });
        EXPECT_TRUE(spent.Admit("10.0.0.1", t0));
        EXPECT_TRUE(spent.Admit("10.0.0.2", t0));
        EXPECT_FALSE(spent.Admit("10.0.0.3", t0)) << "the total is spent";
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(spent.Admit("10.9.9.9", t0)) << i;
        EXPECT_FALSE(spent.Admit("10.9.9.9", t0)) << "its own budget holds";
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(spent.Admit("fd00:1:2:9::/64", t0)) << i;

        LineBudget whole({3, seconds(1000)}, {2, seconds(1000)}, {2, seconds(1000)}, seconds(60));
        whole.SetKnownSources([&known](const std::string& s) { return known.count(s) > 0; });
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(whole.Admit("fd00:1:2:9::/64", t0)) << i;
        EXPECT_TRUE(whole.Admit("fd00:1:2:1::/64", t0));
        EXPECT_TRUE(whole.Admit("fd00:1:2:2::/64", t0)) << "the /48 and the total were untouched";
        EXPECT_FALSE(whole.Admit("fd00:1:2:3::/64", t0));
    }
    {  // beyond the sources tracked one by one, lines go by the total and are counted together
        LineBudget budget({1, seconds(1000)}, kPlenty, {4, seconds(1000)}, seconds(60), 2);
        EXPECT_TRUE(budget.Admit("a", t0));
        EXPECT_TRUE(budget.Admit("b", t0));
        EXPECT_TRUE(budget.Admit("c", t0));
        EXPECT_TRUE(budget.Admit("d", t0));
        EXPECT_FALSE(budget.Admit("e", t0)) << "the total is spent";
        EXPECT_FALSE(budget.Admit("a", t0));
        EXPECT_EQ(budget.TakeReport(true, t0),
                  (Lines{"Left out 1 log lines about connections from a that had not authenticated",
                         "Left out 1 log lines about connections from at least 1 other addresses that had not "
                         "authenticated"}));
    }
}

// The report is due a period after the first count and then starts afresh; it names the
// known sources and those with the most left out, at most 20 in all, folds the rest into one
// line, and gives each source's connections closed for newcomers and pushed out.
TEST(LineBudget, ReportNamesTheWorstAndTheKnownAndFoldsTheRest) {
    LineBudget budget({0, seconds(1000)}, kPlenty, kPlenty, seconds(60));
    budget.SetKnownSources([](const std::string& s) { return s == "known"; });
    const Clock::time_point t0 = Clock::now();
    for (int s = 1; s <= 25; ++s)
        for (int i = 0; i < s; ++i) EXPECT_FALSE(budget.Admit("s" + std::to_string(s), t0 + seconds(1)));
    budget.CountClosedForNewcomer("known");
    budget.CountClosedForNewcomer("s25");
    budget.CountClosedForNewcomer("s25");
    budget.CountPushedOut("s25");
    budget.CountPushedOut("s1");

    EXPECT_TRUE(budget.TakeReport(false, t0 + seconds(60)).empty()) << "not yet a period after the first count";
    const Lines report = budget.TakeReport(false, t0 + seconds(61));
    ASSERT_EQ(report.size(), 21u);
    EXPECT_EQ(report[0],
              "Left out 0 log lines about connections from known that had not authenticated; closed 1 of its "
              "connections for newcomers and pushed out 0 of its held ones");
    EXPECT_EQ(report[1],
              "Left out 25 log lines about connections from s25 that had not authenticated; closed 2 of its "
              "connections for newcomers and pushed out 1 of its held ones");
    for (int named = 2; named < 20; ++named)
        EXPECT_EQ(report[named], "Left out " + std::to_string(26 - named) + " log lines about connections from s" +
                                     std::to_string(26 - named) + " that had not authenticated")
            << named;
    EXPECT_EQ(report[20],
              "Left out 21 log lines about connections from 6 other addresses that had not authenticated; closed 0 "
              "of their connections for newcomers and pushed out 1 of their held ones");

    EXPECT_TRUE(budget.TakeReport(true, t0 + seconds(62)).empty()) << "told once";
    // A report at close within the period of the last one names no more than that period
    // allows; once a period has passed, sources are named again.
    budget.CountPushedOut("s3");
    EXPECT_EQ(budget.TakeReport(true, t0 + seconds(62)),
              Lines{"Left out 0 log lines about connections from 1 other address that had not authenticated; closed "
                    "0 of their connections for newcomers and pushed out 1 of their held ones"});
    budget.CountPushedOut("s3");
    EXPECT_EQ(budget.TakeReport(true, t0 + seconds(121)),
              Lines{"Left out 0 log lines about connections from s3 that had not authenticated; closed 0 of its "
                    "connections for newcomers and pushed out 1 of its held ones"});
}

// The lines of a connection that goes on to authenticate are held, then written uncharged, in
// order, each with the time it was made; those of one that fails go through the budget, and the
// source's budget is whole for them however many connections authenticated before.
TEST(LineBudget, HeldLinesOfAConnectionThatAuthenticatesAreNeverCharged) {
    multitarget_logstream info(LogInfo), debug(LogDebug);
    Recorder r;
    info.add_target(&r);
    debug.add_target(&r);
    LineBudget budget({3, seconds(1000)}, kPlenty, {3, seconds(1000)}, seconds(60));

    std::time_t made = 0;
    for (int connection = 0; connection < 200; ++connection) {
        LineBudget::Pending pending(budget, "127.0.0.1");
        LogLine(debug) << "handshake " << connection;
        LogLine(info) << "step " << std::hex << 255;
        LogLine(debug) << "step " << 255 << " in decimal";
        if (connection == 0) {
            EXPECT_TRUE(r.lines.empty()) << "held until the handshake ends";
            made = std::time(nullptr);
            ASSERT_TRUE(kyt::test::WaitFor([&] { return std::time(nullptr) > made; }, 5000));
        }
        pending.Authenticated();
        LogLine(info) << "serving " << connection;
    }
    ASSERT_EQ(r.lines.size(), 800u);
    EXPECT_EQ(Lines(r.lines.begin(), r.lines.begin() + 4),
              (Lines{"handshake 0\n", "step ff\n", "step 255 in decimal\n", "serving 0\n"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(r.times[i], made) << "held lines keep their times";
        EXPECT_EQ(r.dates[i], date_time_local(r.times[i]));
    }
    EXPECT_GT(r.times[3], made);

    r.lines.clear();
    {
        LineBudget::Pending pending(budget, "127.0.0.1");
        for (int i = 0; i < 5; ++i) LogLine(info) << "refused " << i;
        EXPECT_TRUE(r.lines.empty());
    }
    EXPECT_EQ(r.lines, (Lines{"refused 0\n", "refused 1\n", "refused 2\n"})) << "the budget was whole";
    EXPECT_EQ(budget.TakeReport(true),
              Lines{"Left out 2 log lines about connections from 127.0.0.1 that had not authenticated"});
}

// A connection holds a bounded number of lines: the rest are counted, as left out when it
// fails and in one line of its own when it authenticates. The thread's earlier gate is back
// after either.
TEST(LineBudget, AConnectionHoldsABoundedNumberOfLines) {
    multitarget_logstream info(LogInfo);
    Recorder r;
    info.add_target(&r);
    LineBudget budget(kPlenty, kPlenty, kPlenty, seconds(60));
    LineBudget outer(kPlenty, kPlenty, {1, seconds(1000)}, seconds(60));
    InfoLines();
    LineBudget::Scope scope(outer, "outer");
    const std::size_t held = LineBudget::kHeldLines;
    {
        LineBudget::Pending pending(budget, "10.0.0.1");
        for (std::size_t i = 0; i < held + 8; ++i) LogLine(info) << "line " << i;
        pending.Ended();
        EXPECT_EQ(r.lines.size(), held);
        EXPECT_EQ(r.lines.back(), "line " + std::to_string(held - 1) + "\n");
    }
    EXPECT_EQ(budget.TakeReport(true),
              Lines{"Left out 8 log lines about connections from 10.0.0.1 that had not authenticated"});
    r.lines.clear();
    {
        LineBudget::Pending pending(budget, "10.0.0.2");
        for (std::size_t i = 0; i < held + 3; ++i) LogLine(info) << "line " << i;
        pending.Authenticated();
    }
    EXPECT_EQ(r.lines.size(), held);
    EXPECT_EQ(InfoLines().lines.back(),
              "Left out 3 log lines about the connection from 10.0.0.2 before it authenticated\n");
    r.lines.clear();
    LogLine(info) << "outer 1";
    LogLine(info) << "outer 2";
    EXPECT_EQ(r.lines, Lines{"outer 1\n"}) << "the scope around them gates the thread again";
}

// A line about a file on this host is written whatever the thread's gate says, once a minute
// per file and text.
TEST(LineBudget, LinesAboutHostFilesPassEveryGateOnceAMinute) {
    multitarget_logstream error(LogError);
    Recorder r;
    error.add_target(&r);
    LineBudget budget({0, seconds(1000)}, kPlenty, {0, seconds(1000)}, seconds(60));
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
    const std::string fileA = "/conf/server.allow/a" + tag, fileB = "/conf/server.allow/b" + tag;
    {
        LineBudget::Scope spent(budget, "10.0.0.1");
        LogLine(error) << "about the peer";
        for (int i = 0; i < 3; ++i) LogLine(error, AboutHostFile{fileA}) << "Refusing allow list entry " << fileA;
        LogLine(error, AboutHostFile{fileB}) << "Refusing allow list entry " << fileA;
    }
    {
        LineBudget::Pending pending(budget, "10.0.0.2");
        LogLine(error, AboutHostFile{fileA}) << "Refusing allow list entry " << fileA;
        LogLine(error, AboutHostFile{fileA}) << "error opening " << fileA;
        EXPECT_EQ(r.lines.size(), 3u) << "written at once, not held";
    }
    EXPECT_EQ(r.lines, (Lines{"Refusing allow list entry " + fileA + "\n", "Refusing allow list entry " + fileA + "\n",
                              "error opening " + fileA + "\n"}));

    OncePerMinute once;
    const Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(once.Admit("k", t0));
    EXPECT_FALSE(once.Admit("k", t0 + seconds(59)));
    EXPECT_TRUE(once.Admit("other", t0 + seconds(59)));
    EXPECT_TRUE(once.Admit("k", t0 + seconds(60)));
    EXPECT_FALSE(once.Admit("k", t0 + seconds(61)));
}

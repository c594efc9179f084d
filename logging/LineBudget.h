// Budgets of log lines about connections that have not authenticated. A line is written only
// when every budget it belongs to admits it: its source's (an IPv4 address, or an IPv6 /64 as
// "<address>/64"), for an IPv6 source its /48's, and one total for all sources. A known source
// (one the listener has seen authenticate lately) is charged to its own budget only. Each budget
// is a burst of lines, refilled at a steady rate. What was left out, and how many connections of
// each source were closed for newcomers or pushed out of the held list, Report() tells once a
// period: at most kNamedPerReport sources by name, the rest folded into one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <boost/optional.hpp>
#include <boost/thread/mutex.hpp>

#include "logging/LogStreams.h"

class LineBudget {
public:
    using Clock = std::chrono::steady_clock;
    // `burst` lines at once, one more every `refill`.
    struct Rate {
        unsigned burst;
        std::chrono::milliseconds refill;
    };
    // Sources named at most in one report period (the reports at close included), besides
    // known ones (which are always named).
    static constexpr std::size_t kNamedPerReport = 20;
    // Lines a connection holds until it authenticates or ends; further ones are counted.
    static constexpr std::size_t kHeldLines = 32;

    // A report is due `reportEvery` after the first count since the last one. At most
    // `maxTracked` sources (and as many /48s) are tracked one by one; lines of further sources
    // go by the total alone and are counted together.
    LineBudget(Rate perSource, Rate perBlock, Rate total, std::chrono::milliseconds reportEvery,
               std::size_t maxTracked = 16384);

    // Which sources are known. Set before any line is charged; called without the budget's lock.
    void SetKnownSources(std::function<bool(const std::string& source)> isKnown);

    // Charges one line to the source's budgets; false when one of them is spent (the line is
    // then counted as left out, and nothing is taken from the others).
    bool Admit(const std::string& source, Clock::time_point now = Clock::now());
    // Lines about the source left out without being offered.
    void CountLeftOut(const std::string& source, uint64_t lines);
    // A connection from the source was closed to make room for a newcomer.
    void CountClosedForNewcomer(const std::string& source);
    // A held connection from the source was pushed out of the held list.
    void CountPushedOut(const std::string& source);

    // The report's lines when one is due (at once when `all`), the counts then starting afresh.
    // Forgets the budgets that are whole again.
    std::vector<std::string> TakeReport(bool all, Clock::time_point now = Clock::now());
    // Writes TakeReport's lines as info lines. Not from a thread that has a gate of this budget.
    void Report(bool all = false);

    // The /48 of an IPv6 source ("<address>/48"); empty for any other.
    static std::string Block48(const std::string& source);

    // While it lives, every log line of the calling thread is charged at once to the source.
    class Scope : public LineGate {
    public:
        Scope(LineBudget& budget, std::string source);
        ~Scope() override { End(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Verdict Judge() override { return m_budget.Admit(m_source) ? Write : Drop; }
        // The thread's lines are written as before the scope from here on.
        void End();

    private:
        LineBudget& m_budget;
        const std::string m_source;
        LineGate* m_previous;
        bool m_ended = false;
    };

    // The lines of a connection that has not authenticated yet, on its own thread: held (the
    // first kHeldLines, the rest counted) until it authenticates, when they are written as they
    // are, or it ends, when they pass through the budget. Each keeps the time it was made.
    class Pending : public LineGate {
    public:
        Pending(LineBudget& budget, std::string source);
        ~Pending() override;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        Verdict Judge() override;
        void Keep(multitarget_logstream& stream, std::string text, std::time_t made) override;
        // The connection authenticated: the held lines are written, uncharged, and the thread's
        // lines from now on as before.
        void Authenticated();
        // The connection ended without: the held lines pass through the budget (at the latest
        // when this object goes).
        void Ended();

    private:
        struct Line {
            multitarget_logstream* stream;
            std::string text;
            std::time_t made;
        };
        bool Stop();

        LineBudget& m_budget;
        const std::string m_source;
        LineGate* m_previous;
        bool m_active = true;
        std::vector<Line> m_lines;
        uint64_t m_overflow = 0;
    };

private:
    struct Account {
        double lines;
        Clock::time_point refilled;
    };
    struct Counts {
        uint64_t leftOut = 0;
        uint64_t closed = 0;
        uint64_t pushedOut = 0;
        bool any() const { return leftOut || closed || pushedOut; }
        void add(const Counts& other);
    };
    struct Source {
        Account budget;
        Counts counts;
    };
    static bool Has(Account& account, const Rate& rate, Clock::time_point now);
    static bool Whole(Account& account, const Rate& rate, Clock::time_point now);
    // The source's entry; null when there is no room for another (known sources always get one).
    Source* SourceEntry(const std::string& source, bool known, Clock::time_point now);
    // What is counted for the source: its own counts, or those of the sources not tracked.
    Counts& CountsOf(const std::string& source, Clock::time_point now);
    void Forget(Clock::time_point now);
    static std::string Line(const std::string& who, bool several, const Counts& counts);

    const Rate m_perSource;
    const Rate m_perBlock;
    const Rate m_totalRate;
    const std::chrono::milliseconds m_reportEvery;
    const std::size_t m_maxTracked;
    std::function<bool(const std::string&)> m_isKnown;
    boost::mutex m_mutex;
    std::map<std::string, Source> m_sources;
    std::map<std::string, Account> m_blocks;
    Account m_total;
    Counts m_untracked;                         // sources beyond m_maxTracked, together
    boost::optional<Clock::time_point> m_since;  // the first count since the last report
    // Sources named since m_namedFrom: a report at close, soon after a due one, names only what
    // is left of that period's allowance.
    boost::optional<Clock::time_point> m_namedFrom;
    std::size_t m_named = 0;
};

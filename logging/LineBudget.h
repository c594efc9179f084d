// Budgets of log lines per source address, for the lines about connections that have not
// authenticated: a burst of lines, refilled at a steady rate. Lines beyond the budget are left
// out; Report() then writes one line per address saying how many were.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <boost/thread/mutex.hpp>

#include "logging/LogStreams.h"

class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    // `burst` lines at once, one more every `refill`; what was left out is told once the first
    // line left out is `reportAfter` old.
    LineBudget(unsigned burst, std::chrono::milliseconds refill, std::chrono::milliseconds reportAfter);

    // Takes one line from the address's budget; false when it is spent (the line is counted).
    bool Admit(const std::string& source, Clock::time_point now = Clock::now());

    // The addresses whose count is due (all that have one when `all`), with their counts;
    // each is reset. Forgets addresses whose budget is whole again.
    std::vector<std::pair<std::string, uint64_t>> TakeDue(bool all, Clock::time_point now = Clock::now());
    // Writes an info line for each count TakeDue answers. Not from a thread inside a Scope.
    void Report(bool all = false);

    // Counts, per address, connections the listener closed for a newcomer and held ones it
    // pushed out.
    void CountClosedForNewcomer(const std::string& source);
    void CountPushedOut(const std::string& source);

    // While it lives, every log line of the calling thread counts against the address.
    class Scope : public LineGate {
    public:
        Scope(LineBudget& budget, std::string source);
        ~Scope() override { End(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool Admit() override { return m_budget.Admit(m_source); }
        // The thread's lines are written as before the scope from here on.
        void End();

    private:
        LineBudget& m_budget;
        const std::string m_source;
        LineGate* m_previous;
        bool m_ended = false;
    };

private:
    struct Account {
        double lines;
        Clock::time_point refilled;
        uint64_t leftOut = 0;
        Clock::time_point firstLeftOut;
    };
    void Refill(Account& account, Clock::time_point now) const;

    const double m_burst;
    const std::chrono::duration<double> m_refill;
    const std::chrono::milliseconds m_reportAfter;
    boost::mutex m_mutex;
    std::map<std::string, Account> m_accounts;
    std::map<std::string, uint64_t> m_closedForNewcomer;
    std::map<std::string, uint64_t> m_pushedOut;
};

/*
 * Limits log lines per source with an account that drains by one a line and refills with time. A
 * Scope makes itself the calling thread's line gate and passes each question to the shared budget,
 * where m_mutex guards the accounts. Admit counts refused lines, and TakeDue hands the counts over
 * and resets them.
 */
#include "logging/LineBudget.h"

#include <algorithm>

LineBudget::LineBudget(unsigned burst, std::chrono::milliseconds refill, std::chrono::milliseconds reportAfter)
    : m_burst(burst), m_refill(refill), m_reportAfter(reportAfter) {}

void LineBudget::Refill(Account& account, Clock::time_point now) const {
    // Callers take `now` before they get the mutex, so it can be older than the last refill.
    if (now <= account.refilled) return;
    // Fractions are kept: with a refill of 1000 ms, 250 ms add 0.25 of a line.
    account.lines = std::min(m_burst, account.lines + (now - account.refilled) / m_refill);
    account.refilled = now;
}

bool LineBudget::Admit(const std::string& source, Clock::time_point now) {
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_accounts.find(source);
    if (it == m_accounts.end()) it = m_accounts.emplace(source, Account{m_burst, now, 0, now}).first;
    Account& account = it->second;
    Refill(account, now);
    if (account.lines >= 1) {
        account.lines -= 1;
        return true;
    }
    if (account.leftOut++ == 0) account.firstLeftOut = now;
    return false;
}

std::vector<std::pair<std::string, uint64_t>> LineBudget::TakeDue(bool all, Clock::time_point now) {
    std::vector<std::pair<std::string, uint64_t>> due;
    boost::mutex::scoped_lock lock(m_mutex);
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        Account& account = it->second;
        if (account.leftOut > 0 && (all || now - account.firstLeftOut >= m_reportAfter)) {
            due.emplace_back(it->first, account.leftOut);
            account.leftOut = 0;
        }
        Refill(account, now);
        // A new account starts with the full burst, so dropping a full one with nothing to report
        // loses nothing.
        if (account.leftOut == 0 && account.lines >= m_burst)
            it = m_accounts.erase(it);
        else
            ++it;
    }
    return due;
}

void LineBudget::Report(bool all) {
    for (const auto& d : TakeDue(all))
        LOG_INFO << "Left out " << d.second << " log lines about connections from " << d.first
                 << " that had not authenticated";
}

void LineBudget::CountClosedForNewcomer(const std::string& source) {
    boost::mutex::scoped_lock lock(m_mutex);
    ++m_closedForNewcomer[source];
}

void LineBudget::CountPushedOut(const std::string& source) {
    boost::mutex::scoped_lock lock(m_mutex);
    ++m_pushedOut[source];
}

LineBudget::Scope::Scope(LineBudget& budget, std::string source)
    : m_budget(budget), m_source(std::move(source)), m_previous(SetThreadLineGate(this)) {}

void LineBudget::Scope::End() {
    // The destructor calls End again after an early End; a second restore could displace a gate
    // set since.
    if (m_ended) return;
    m_ended = true;
    SetThreadLineGate(m_previous);
}

/*
 * Remembers when each source last authenticated and answers whether that was recent enough, with
 * one mutex guarding the map for both calls.
 */
#include "control/KnownSources.h"

// Before C++17 this definition is required, because the comparisons below bind the constant by
// reference.
constexpr std::chrono::hours KnownSources::kKeptFor;

KnownSources::KnownSources(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

void KnownSources::MarkAuthenticated(const std::string& source) {
    const Clock::time_point now = m_now();
    boost::mutex::scoped_lock lock(m_mutex);
    // Only authenticated servers are added, so the map stays small; expired ones go here.
    for (auto it = m_lastAuthenticated.begin(); it != m_lastAuthenticated.end();)
        it = now - it->second >= kKeptFor ? m_lastAuthenticated.erase(it) : std::next(it);
    m_lastAuthenticated[source] = now;
}

bool KnownSources::IsKnown(const std::string& source) const {
    const Clock::time_point now = m_now();
    boost::mutex::scoped_lock lock(m_mutex);
    const auto it = m_lastAuthenticated.find(source);
    // An entry aged exactly 24 hours is already unknown, matching the pruning test.
    return it != m_lastAuthenticated.end() && now - it->second < kKeptFor;
}

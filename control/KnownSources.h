// The source addresses (an IPv4 address, an IPv6 /64, as accept_handler::SourceKey gives them)
// from which a connection authenticated within the last 24 hours. Kept in memory only.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <boost/thread/mutex.hpp>

class KnownSources {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours kKeptFor{24};

    // `now` is the clock (a test's own in tests).
    explicit KnownSources(std::function<Clock::time_point()> now = &Clock::now);

    void MarkAuthenticated(const std::string& source);
    bool IsKnown(const std::string& source) const;

private:
    std::function<Clock::time_point()> m_now;
    mutable boost::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_lastAuthenticated;
};

// rate_timer: units of work (bytes) and the milliseconds spent on them over pairs of
// checkpoints; and its formatter, which writes the totals and the rate in the largest
// fitting unit, e.g. "Total Throughput: [3000 B, 2000 ms] - 1.46 KB/sec".
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

namespace larkspan { namespace common { namespace filerestore {

class rate_timer {
public:
    // All totals zero, then checkpoint_start().
    rate_timer();

    // Starts a checkpoint now, unless one is already running (its start then stays).
    void checkpoint_start();
    // Adds the milliseconds since the checkpoint's start and the units; the next checkpoint
    // starts now, and the timer is no longer running.
    void checkpoint_end(unsigned long units);

    uint64_t totalUnits() const { return m_units; }
    uint64_t totalMsecs() const { return m_msecs; }

    // (later - earlier) in milliseconds, nanoseconds truncated toward zero.
    static int64_t xtimeDiffInMsec(const struct timespec& later, const struct timespec& earlier);

private:
    uint64_t m_units = 0;
    uint64_t m_msecs = 0;
    bool m_running = false;
    struct timespec m_start {};
};

// Writes one timer as text. Holds references to the timer and the unit table, which must
// outlive it (the label is copied).
template <class Timer>
class rate_timer_formatter_impl {
public:
    rate_timer_formatter_impl(const Timer& timer, const std::string& label, const char* const* units, int count,
                              unsigned base)
        : m_timer(timer), m_label(label), m_units(units), m_count(count), m_base(base) {}

    void write(std::ostream& out) const {
        out << m_label << ": [" << m_timer.totalUnits() << " " << m_units[0] << ", " << m_timer.totalMsecs()
            << " ms] - ";
        float rate = 1000.0f * (static_cast<float>(m_timer.totalUnits()) / static_cast<float>(m_timer.totalMsecs()));
        int unit = 0;
        while (unit < m_count - 1 && rate >= static_cast<float>(m_base) / 2) {
            rate /= static_cast<float>(m_base);
            ++unit;
        }
        if (unit == 0) {
            out << rate << " " << m_units[0] << "/sec";
            return;
        }
        const std::ios_base::fmtflags flags = out.flags();
        const std::streamsize precision = out.precision();
        out << std::fixed;
        out.precision(2);
        out << rate << " " << m_units[unit] << "/sec";
        out.flags(flags);
        out.precision(precision);
    }

private:
    const Timer& m_timer;
    std::string m_label;
    const char* const* m_units;
    int m_count;
    unsigned m_base;
};

template <class Timer>
std::ostream& operator<<(std::ostream& out, const rate_timer_formatter_impl<Timer>& f) {
    f.write(out);
    return out;
}

template <class Timer>
rate_timer_formatter_impl<Timer> rate_time_formatter(const Timer& timer, const std::string& label,
                                                     const char* const* units, int count, unsigned base) {
    return rate_timer_formatter_impl<Timer>(timer, label, units, count, base);
}

}}}  // namespace larkspan::common::filerestore

#include "logging/LineBudget.h"

#include <algorithm>
#include <arpa/inet.h>

constexpr std::size_t LineBudget::kNamedPerReport;
constexpr std::size_t LineBudget::kHeldLines;

LineBudget::LineBudget(Rate perSource, Rate perBlock, Rate total, std::chrono::milliseconds reportEvery,
                       std::size_t maxTracked)
    : m_perSource(perSource),
      m_perBlock(perBlock),
      m_totalRate(total),
      m_reportEvery(reportEvery),
      m_maxTracked(maxTracked),
      m_total{double(total.burst), Clock::time_point()} {}

void LineBudget::SetKnownSources(std::function<bool(const std::string& source)> isKnown) {
    m_isKnown = std::move(isKnown);
}

std::string LineBudget::Block48(const std::string& source) {
    const std::size_t slash = source.find('/');
    if (slash == std::string::npos) return std::string();
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, source.substr(0, slash).c_str(), bytes) != 1) return std::string();
    std::fill(bytes + 6, bytes + 16, 0);
    char text[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, bytes, text, sizeof text)) return std::string();
    return std::string(text) + "/48";
}

void LineBudget::Counts::add(const Counts& other) {
    leftOut += other.leftOut;
    closed += other.closed;
    pushedOut += other.pushedOut;
}

bool LineBudget::Has(Account& account, const Rate& rate, Clock::time_point now) {
    if (now > account.refilled) {
        const std::chrono::duration<double> refill(rate.refill);
        account.lines = std::min(double(rate.burst), account.lines + (now - account.refilled) / refill);
        account.refilled = now;
    }
    return account.lines >= 1;
}

bool LineBudget::Whole(Account& account, const Rate& rate, Clock::time_point now) {
    Has(account, rate, now);
    return account.lines >= rate.burst;
}

LineBudget::Source* LineBudget::SourceEntry(const std::string& source, bool known, Clock::time_point now) {
    auto it = m_sources.find(source);
    if (it != m_sources.end()) return &it->second;
    if (!known && m_sources.size() >= m_maxTracked) return nullptr;
    return &m_sources.emplace(source, Source{Account{double(m_perSource.burst), now}, Counts()}).first->second;
}

LineBudget::Counts& LineBudget::CountsOf(const std::string& source, Clock::time_point now) {
    if (!m_since) m_since = now;
    Source* s = SourceEntry(source, false, now);
    return s ? s->counts : m_untracked;
}

bool LineBudget::Admit(const std::string& source, Clock::time_point now) {
    const bool known = m_isKnown && m_isKnown(source);
    const std::string block = known ? std::string() : Block48(source);
    boost::mutex::scoped_lock lock(m_mutex);
    Source* s = SourceEntry(source, known, now);
    Account* b = nullptr;
    if (!block.empty()) {
        auto it = m_blocks.find(block);
        if (it == m_blocks.end() && m_blocks.size() < m_maxTracked)
            it = m_blocks.emplace(block, Account{double(m_perBlock.burst), now}).first;
        if (it != m_blocks.end()) b = &it->second;
    }
    const bool admitted = (!s || Has(s->budget, m_perSource, now)) && (!b || Has(*b, m_perBlock, now)) &&
                          (known || Has(m_total, m_totalRate, now));
    if (admitted) {
        if (s) s->budget.lines -= 1;
        if (b) b->lines -= 1;
        if (!known) m_total.lines -= 1;
        return true;
    }
    if (!m_since) m_since = now;
    ++(s ? s->counts : m_untracked).leftOut;
    return false;
}

void LineBudget::CountLeftOut(const std::string& source, uint64_t lines) {
    if (lines == 0) return;
    boost::mutex::scoped_lock lock(m_mutex);
    CountsOf(source, Clock::now()).leftOut += lines;
}

void LineBudget::CountClosedForNewcomer(const std::string& source) {
    boost::mutex::scoped_lock lock(m_mutex);
    ++CountsOf(source, Clock::now()).closed;
}

void LineBudget::CountPushedOut(const std::string& source) {
    boost::mutex::scoped_lock lock(m_mutex);
    ++CountsOf(source, Clock::now()).pushedOut;
}

void LineBudget::Forget(Clock::time_point now) {
    for (auto it = m_sources.begin(); it != m_sources.end();)
        it = !it->second.counts.any() && Whole(it->second.budget, m_perSource, now) ? m_sources.erase(it)
                                                                                    : std::next(it);
    for (auto it = m_blocks.begin(); it != m_blocks.end();)
        it = Whole(it->second, m_perBlock, now) ? m_blocks.erase(it) : std::next(it);
}

std::string LineBudget::Line(const std::string& who, bool several, const Counts& counts) {
    std::string line = "Left out " + std::to_string(counts.leftOut) + " log lines about connections from " + who +
                       " that had not authenticated";
    if (counts.closed || counts.pushedOut)
        line += "; closed " + std::to_string(counts.closed) + " of " + (several ? "their" : "its") +
                " connections for newcomers and pushed out " + std::to_string(counts.pushedOut) + " of " +
                (several ? "their" : "its") + " held ones";
    return line;
}

std::vector<std::string> LineBudget::TakeReport(bool all, Clock::time_point now) {
    std::vector<std::pair<std::string, Counts>> counted;
    Counts untracked;
    std::size_t allowance = kNamedPerReport;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (m_since && (all || now - *m_since >= m_reportEvery)) {
            if (!m_namedFrom || now - *m_namedFrom >= m_reportEvery) {
                m_namedFrom = now;
                m_named = 0;
            }
            allowance = kNamedPerReport - std::min(m_named, kNamedPerReport);
            for (auto& entry : m_sources) {
                if (!entry.second.counts.any()) continue;
                counted.emplace_back(entry.first, entry.second.counts);
                entry.second.counts = Counts();
            }
            untracked = m_untracked;
            m_untracked = Counts();
            m_since = boost::none;
        }
        Forget(now);
    }
    if (counted.empty() && !untracked.any()) return {};

    // Known sources first, then the most left out (the most closed and pushed out between equals).
    std::vector<std::pair<bool, std::pair<std::string, Counts>*>> order;
    for (auto& c : counted) order.emplace_back(m_isKnown && m_isKnown(c.first), &c);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first;
        const Counts& x = a.second->second;
        const Counts& y = b.second->second;
        if (x.leftOut != y.leftOut) return x.leftOut > y.leftOut;
        return x.closed + x.pushedOut > y.closed + y.pushedOut;
    });
    std::vector<std::string> lines;
    Counts folded = untracked;
    std::size_t foldedSources = 0;
    for (const auto& o : order) {
        if (o.first || lines.size() < allowance) {
            lines.push_back(Line(o.second->first, false, o.second->second));
        } else {
            folded.add(o.second->second);
            ++foldedSources;
        }
    }
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_named += lines.size();
    }
    if (untracked.any())
        lines.push_back(Line("at least " + std::to_string(foldedSources + 1) + " other addresses", true, folded));
    else if (foldedSources > 0)
        lines.push_back(Line(std::to_string(foldedSources) + (foldedSources == 1 ? " other address" : " other addresses"),
                             true, folded));
    return lines;
}

void LineBudget::Report(bool all) {
    for (const std::string& line : TakeReport(all)) LOG_INFO << line;
}

LineBudget::Scope::Scope(LineBudget& budget, std::string source)
    : m_budget(budget), m_source(std::move(source)), m_previous(SetThreadLineGate(this)) {}

void LineBudget::Scope::End() {
    if (m_ended) return;
    m_ended = true;
    SetThreadLineGate(m_previous);
}

LineBudget::Pending::Pending(LineBudget& budget, std::string source)
    : m_budget(budget), m_source(std::move(source)), m_previous(SetThreadLineGate(this)) {}

LineGate::Verdict LineBudget::Pending::Judge() {
    if (m_lines.size() < kHeldLines) return Hold;
    ++m_overflow;
    return Drop;
}

void LineBudget::Pending::Keep(multitarget_logstream& stream, std::string text, std::time_t made) {
    m_lines.push_back(Line{&stream, std::move(text), made});
}

bool LineBudget::Pending::Stop() {
    if (!m_active) return false;
    m_active = false;
    SetThreadLineGate(m_previous);
    return true;
}

void LineBudget::Pending::Authenticated() {
    if (!Stop()) return;
    for (const Line& line : m_lines) WriteLineMadeAt(*line.stream, line.text, line.made);
    m_lines.clear();
    if (m_overflow > 0)
        WriteLineMadeAt(loginfoXXX,
                        "Left out " + std::to_string(m_overflow) + " log lines about the connection from " + m_source +
                            " before it authenticated",
                        std::time(nullptr));
}

LineBudget::Pending::~Pending() { Ended(); }

void LineBudget::Pending::Ended() {
    if (!Stop()) return;
    try {
        for (const Line& line : m_lines)
            if (m_budget.Admit(m_source)) WriteLineMadeAt(*line.stream, line.text, line.made);
        m_budget.CountLeftOut(m_source, m_overflow);
    } catch (...) {  // no memory to write them: they are lost, not the connection's end
    }
}

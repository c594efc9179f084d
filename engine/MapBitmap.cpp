#include "engine/MapBitmap.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/StaticBlockMap.h"

namespace {

const uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Length of the run first..last. A run cannot hold all 2^64 block numbers: one that would
// reach from 0 to the last number stops one short, so a length never wraps to 0.
uint64_t spanLength(uint64_t first, uint64_t last) {
    const uint64_t n = last - first + 1;
    return n == 0 ? kMax : n;
}

}  // namespace

MapBitmap::MapBitmap(uint64_t count, uint64_t first) : m_first(first), m_count(count), m_cursor(m_runs.end()) {}

MapBitmap::MapBitmap(const MapBitmap& other)
    : m_runs(other.m_runs), m_first(other.m_first), m_count(other.m_count), m_cursor(m_runs.end()) {}

MapBitmap& MapBitmap::operator=(const MapBitmap& other) {
    if (this != &other) {
        m_runs = other.m_runs;
        m_first = other.m_first;
        m_count = other.m_count;
    }
    invalidate_enumeration();
    return *this;
}

bool MapBitmap::IsDirty(uint64_t block) const {
    if (m_runs.empty() || !ContainsBlock(block)) return false;
    const_iterator r = m_runs.lower_bound(block);
    if (r == m_runs.end()) return interval_contains(std::prev(r), block);
    if (r->first == block) return true;
    if (r == m_runs.begin()) return false;
    return interval_contains(std::prev(r), block);
}

uint64_t MapBitmap::RunLength(uint64_t start) const {
    if (!ContainsBlock(start)) throw std::out_of_range("MapBitmap::RunLength: block outside the covered range");
    if (m_runs.empty()) return spanLength(start, largest());
    const_iterator r = m_runs.lower_bound(start);
    if (r != m_runs.end()) {
        if (r->first == start) return r->second;
        if (r != m_runs.begin()) {
            const_iterator p = std::prev(r);
            if (interval_contains(p, start)) return interval_end(p) - start + 1;
        }
        return r->first - start;
    }
    const_iterator p = std::prev(r);
    if (interval_contains(p, start)) return interval_end(p) - start + 1;
    return spanLength(start, largest());
}

void MapBitmap::growRange(uint64_t first, uint64_t last) {
    const uint64_t newFirst = std::min(smallest(), first);
    const uint64_t newLast = std::max(largest(), last);
    m_first = newFirst;
    m_count = newLast - newFirst + 1;  // wraps to 0 (every block) when the range reaches 2^64 - 1
}

void MapBitmap::MarkAsDirty(uint64_t start, uint64_t count) {
    if (count == 0) return;
    // A run never reaches past the last block number.
    if (count - 1 > kMax - start) count = kMax - start + 1;
    if (count == 0) count = kMax;  // start 0: see spanLength
    const uint64_t last = start + count - 1;
    growRange(start, last);

    if (m_runs.empty()) {
        m_runs.emplace(start, count);
        invalidate_enumeration();
        return;
    }
    iterator r = m_runs.lower_bound(start);
    if (r != m_runs.end() && r->first == start) {
        if (r->second < count) r->second = count;
    } else {
        invalidate_enumeration();
        r = m_runs.emplace_hint(r, start, count);
    }
    if (r != m_runs.begin()) r = MergeOverlappingIntervals(std::prev(r));
    MergeOverlappingIntervals(r);
}

MapBitmap::iterator MapBitmap::MergeOverlappingIntervals(iterator run) {
    if (run == m_runs.end()) return run;
    iterator next = std::next(run);
    // next->first >= 1 here, so next->first - 1 cannot wrap.
    while (next != m_runs.end() && next->first - 1 <= interval_end(run)) {
        if (interval_end(next) > interval_end(run)) run->second = spanLength(run->first, interval_end(next));
        invalidate_enumeration();
        next = m_runs.erase(next);
    }
    return next;
}

uint64_t MapBitmap::CountDirty() const {
    uint64_t total = 0;
    for (const auto& run : m_runs) total += run.second;
    return total;
}

void MapBitmap::Reset() {
    m_runs.clear();
    invalidate_enumeration();
}

void MapBitmap::Reset(uint64_t count, uint64_t first) {
    Reset();
    m_count = count;
    m_first = first;
}

void MapBitmap::LogicalOr(const MapBitmap* other) {
    if (other == nullptr) return;
    invalidate_enumeration();
    growRange(other->smallest(), other->largest());
    if (other == this) return;
    for (const auto& run : other->m_runs) MarkAsDirty(run.first, run.second);
}

bool MapBitmap::calculate_overlap(const_iterator a, const_iterator b, uint64_t& first, uint64_t& length) {
    if (interval_begin(a) > interval_end(b) || interval_begin(b) > interval_end(a)) return false;
    first = std::max(interval_begin(a), interval_begin(b));
    length = std::min(interval_end(a), interval_end(b)) - first + 1;
    return true;
}

void MapBitmap::LogicalAnd(const MapBitmap* other) {
    if (other == nullptr) {
        Reset();
        return;
    }
    if (other == this) {
        invalidate_enumeration();
        return;
    }
    invalidate_enumeration();
    growRange(other->smallest(), other->largest());
    MapBitmap result(m_count, m_first);
    const_iterator a = other->m_runs.begin();
    const_iterator b = m_runs.begin();
    while (a != other->m_runs.end() && b != m_runs.end()) {
        uint64_t first = 0, length = 0;
        if (calculate_overlap(a, b, first, length)) {
            result.MarkAsDirty(first, length);
            const uint64_t ea = interval_end(a), eb = interval_end(b);
            if (ea <= eb) ++a;
            if (eb <= ea) ++b;
        } else if (interval_begin(a) < interval_begin(b)) {
            ++a;
        } else {
            ++b;
        }
    }
    m_runs.swap(result.m_runs);
    invalidate_enumeration();
}

void MapBitmap::Negate() {
    invalidate_enumeration();
    // Over every block (count 0) the complement ends one short of the last block number,
    // where runs end too, so that a double complement gives the runs back.
    const uint64_t last = m_count == 0 ? kMax - 1 : m_count - 1;
    MapBitmap result(m_count, m_first);
    uint64_t p = 0;
    bool reachedEnd = false;  // a run ended on the last block number: nothing follows it
    for (const auto& run : m_runs) {
        if (run.first > p) result.MarkAsDirty(p, run.first - p);
        const uint64_t runLast = run.first + run.second - 1;
        if (runLast == kMax) {
            reachedEnd = true;
            break;
        }
        p = runLast + 1;
    }
    if (!reachedEnd && (m_runs.empty() || p <= last)) result.MarkAsDirty(p, spanLength(p, last));
    m_runs.swap(result.m_runs);
    invalidate_enumeration();
}

bool MapBitmap::FirstDirtyBlock(uint64_t& block) {
    if (m_runs.empty()) return false;
    m_cursor = m_runs.begin();
    m_offset = 1;
    block = m_cursor->first;
    return true;
}

bool MapBitmap::NextDirtyBlock(uint64_t& block) {
    if (!is_enumerating()) return false;
    // The candidate is the block after the last one returned; past the cursor's run it is
    // the first block of the next run.
    bool inRun = m_offset < m_cursor->second;
    uint64_t candidate = inRun ? m_cursor->first + m_offset : 0;
    while (!inRun) {
        ++m_cursor;
        if (m_cursor == m_runs.end()) {
            invalidate_enumeration();
            return false;
        }
        candidate = m_cursor->first;
        inRun = true;
    }
    block = candidate;
    m_offset = candidate - m_cursor->first + 1;
    return true;
}

bool MapBitmap::VerifyConsistency(const StaticBlockMap& map) const {
    if (map.count() == 0) return true;
    for (uint64_t b = map.startingBlock();; ++b) {
        if (IsDirty(b) != map.test(b)) return false;
        if (b == map.endingBlock()) break;
    }
    return true;
}

/*
 * Keeps a set of dirty blocks either as a sorted tree of runs or as pages of bits, and converts
 * between the two as their memory costs change. Marking first widens the covered range, then
 * merges runs or sets bits; in the run form it ends with the test that may switch to bits.
 * Intersection and complement edit the bits in place, or build a second bitmap and swap its
 * contents in. One enumeration position lives in the object itself, so a new run or a change of
 * form ends it, while const iterators carry their own position.
 */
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

// The other's cursor points into its own tree and cannot be copied, so the copy starts without an
// enumeration.
MapBitmap::MapBitmap(const MapBitmap& other)
    : m_first(other.m_first), m_count(other.m_count), m_cursor(m_runs.end()) {
    *this = other;
}

MapBitmap& MapBitmap::operator=(const MapBitmap& other) {
    if (this != &other) {
        m_runs = other.m_runs;
        m_first = other.m_first;
        m_count = other.m_count;
        m_fixed = other.m_fixed;
        // Each page has a single owner, so the pages present are cloned one by one; null entries
        // stay null and still mean clean blocks.
        m_pages.clear();
        m_pages.resize(other.m_pages.size());
        for (std::size_t i = 0; i < other.m_pages.size(); ++i) {
            if (!other.m_pages[i]) continue;
            m_pages[i].reset(new uint64_t[kPageWords]);
            std::copy(other.m_pages[i].get(), other.m_pages[i].get() + kPageWords, m_pages[i].get());
        }
    }
    // This also runs on self-assignment, so assigning ends the enumeration in either case. After a
    // real copy the old cursor could refer to a node that no longer exists.
    invalidate_enumeration();
    return *this;
}

// Takes the other's blocks, which lie in this range; this range stays.
void MapBitmap::takeContents(MapBitmap& other) {
    m_runs.swap(other.m_runs);
    m_pages.swap(other.m_pages);
    std::swap(m_fixed, other.m_fixed);
    // Map iterators follow their nodes through a swap, so each cursor would now belong to the
    // other object's tree; both are dropped.
    invalidate_enumeration();
    other.invalidate_enumeration();
    if (m_fixed && (m_first != 0 || m_count == 0)) {
        toRuns();
    } else if (m_fixed) {
        m_pages.resize(PageCount(m_count));
    }
}

bool MapBitmap::IsDirty(uint64_t block) const {
    if (m_fixed) return ContainsBlock(block) && fixedTest(block);
    if (m_runs.empty() || !ContainsBlock(block)) return false;
    // lower_bound gives the first run starting at or after the block, so only an exact start or
    // the run just before can hold it. With runs 10..14 and 30..31, block 12 finds the run at 30
    // and is then tested against 10..14.
    run_iterator r = m_runs.lower_bound(block);
    if (r == m_runs.end()) return interval_contains(std::prev(r), block);
    if (r->first == block) return true;
    if (r == m_runs.begin()) return false;
    return interval_contains(std::prev(r), block);
}

// The answer is the distance to the next change of state, or to the end of the range if there is
// none. With range 0..99 and one run 10..14, start 3 gives 7, start 12 gives 3 and start 20 gives
// 80.
uint64_t MapBitmap::RunLength(uint64_t start) const {
    if (!ContainsBlock(start)) throw std::out_of_range("MapBitmap::RunLength: block outside the covered range");
    if (m_fixed) return fixedFind(start + 1, !fixedTest(start), m_count) - start;
    if (m_runs.empty()) return spanLength(start, largest());
    run_iterator r = m_runs.lower_bound(start);
    if (r != m_runs.end()) {
        if (r->first == start) return r->second;
        if (r != m_runs.begin()) {
            run_iterator p = std::prev(r);
            if (interval_contains(p, start)) return interval_end(p) - start + 1;
        }
        return r->first - start;
    }
    run_iterator p = std::prev(r);
    if (interval_contains(p, start)) return interval_end(p) - start + 1;
    return spanLength(start, largest());
}

void MapBitmap::growRange(uint64_t first, uint64_t last) {
    const uint64_t newFirst = std::min(smallest(), first);
    const uint64_t newLast = std::max(largest(), last);
    const uint64_t newCount = newLast - newFirst + 1;  // wraps to 0 (every block) when the range reaches 2^64 - 1
    // The conversion must come before the new bounds are stored, because toRuns() scans pages up
    // to the old m_count and a larger one would index past the page table. The size test stands
    // before RunCount(), which walks the pages, so small growth skips that walk.
    if (m_fixed && (newFirst != m_first || newCount != m_count)) {
        // The fixed form needs a finite range from block 0, and a range that grew far may
        // make the runs the smaller form again.
        if (newFirst != 0 || newCount == 0 ||
            (FixedBytes(newCount) > 2 * FixedBytes(m_count) && RunCount() * kRunBytes <= FixedBytes(newCount)))
            toRuns();
    }
    m_first = newFirst;
    m_count = newCount;
    // Added entries are null and so read as clean; without them a block in the new part of the
    // range would index past the table.
    if (m_fixed) m_pages.resize(PageCount(m_count));
}

void MapBitmap::MarkAsDirty(uint64_t start, uint64_t count) {
    if (count == 0) return;
    // A run never reaches past the last block number.
    if (count - 1 > kMax - start) count = kMax - start + 1;
    if (count == 0) count = kMax;  // start 0: see spanLength
    const uint64_t last = start + count - 1;
    // Growing first guarantees that the steps below work inside the range, and it may change the
    // form, so m_fixed is tested only afterwards.
    growRange(start, last);

    if (m_fixed) {
        // Blocks that were clean end the enumeration, as a new run would.
        if (fixedFind(start, false, last + 1) <= last) {
            invalidate_enumeration();
            fixedAssign(start, count, true);
        }
        return;
    }
    if (m_runs.empty()) {
        m_runs.emplace(start, count);
        invalidate_enumeration();
        return;
    }
    iterator r = m_runs.lower_bound(start);
    if (r != m_runs.end() && r->first == start) {
        // A longer run at the same start keeps its node, so a running enumeration stays valid and
        // goes on into the added blocks, unless the merge below absorbs a neighbour.
        if (r->second < count) r->second = count;
    } else {
        invalidate_enumeration();
        r = m_runs.emplace_hint(r, start, count);
    }
    // Merging from the predecessor returns the run after it: the new run if they do not touch, or
    // the first run beyond the merged one. With 0..4 and 10..14 present, marking 5..9 lets the run
    // at 0 absorb both others, and the second call gets end() and does nothing.
    if (r != m_runs.begin()) r = MergeOverlappingIntervals(std::prev(r));
    MergeOverlappingIntervals(r);
    maybeFix();
}

MapBitmap::iterator MapBitmap::MergeOverlappingIntervals(iterator run) {
    if (run == m_runs.end()) return run;
    // Runs that merely touch are joined too, which keeps at least one clean block between
    // neighbours; RunLength() and the run count depend on that.
    iterator next = std::next(run);
    // next->first >= 1 here, so next->first - 1 cannot wrap.
    while (next != m_runs.end() && next->first - 1 <= interval_end(run)) {
        // A following run may lie wholly inside this one, so the length changes only when the
        // other reaches further.
        if (interval_end(next) > interval_end(run)) run->second = spanLength(run->first, interval_end(next));
        invalidate_enumeration();
        next = m_runs.erase(next);
    }
    return next;
}

uint64_t MapBitmap::CountDirty() const {
    uint64_t total = 0;
    if (m_fixed) {
        // Whole pages are counted without a look at m_count, so bits past the range must be clear.
        for (const Page& page : m_pages)
            if (page)
                for (uint64_t w = 0; w < kPageWords; ++w) total += static_cast<uint64_t>(__builtin_popcountll(page[w]));
        return total;
    }
    for (const auto& run : m_runs) total += run.second;
    return total;
}

// Empties the set and returns to the run form, but keeps the covered range; the overload below
// replaces the range as well.
void MapBitmap::Reset() {
    m_runs.clear();
    m_pages.clear();
    m_pages.shrink_to_fit();
    m_fixed = false;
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
    // A union with itself adds nothing, and marking while iterating over the same runs would
    // change them under the iterator.
    if (other == this) return;
    for (const auto& run : *other) MarkAsDirty(run.first, run.second);
}

// Works on inclusive ends: (10, 5) and (12, 10) are 10..14 and 12..21, which gives first 12 and
// length 3. Both lengths must be at least 1, or the end would fall before the start. The outputs
// stay untouched when nothing overlaps.
bool MapBitmap::calculate_overlap(const std::pair<uint64_t, uint64_t>& a, const std::pair<uint64_t, uint64_t>& b,
                                  uint64_t& first, uint64_t& length) {
    const uint64_t endA = a.first + a.second - 1, endB = b.first + b.second - 1;
    if (a.first > endB || b.first > endA) return false;
    first = std::max(a.first, b.first);
    length = std::min(endA, endB) - first + 1;
    return true;
}

// A null argument counts as an empty set, so the result is empty. Otherwise the covered range
// still grows to include the other's, although the intersection itself cannot gain blocks.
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
    if (m_fixed) {
        // In place: clear what lies between the other's runs.
        uint64_t p = 0;
        // Here p is the first block not yet handled. With 12 blocks and other runs 2..4 and 8..9,
        // the loop clears 0..1 and 5..7, and the call after it clears 10..11.
        for (const auto& run : *other) {
            if (run.first > p) fixedAssign(p, std::min(run.first, m_count) - p, false);
            p = run.first + run.second;
            if (p >= m_count) break;
        }
        if (p < m_count) fixedAssign(p, m_count - p, false);
        return;
    }
    MapBitmap result(m_count, m_first);
    const_iterator a = other->begin();
    run_iterator b = m_runs.begin();
    while (a != other->end() && b != m_runs.end()) {
        const std::pair<uint64_t, uint64_t> runB(b->first, b->second);
        uint64_t first = 0, length = 0;
        if (calculate_overlap(*a, runB, first, length)) {
            result.MarkAsDirty(first, length);
            // The run that ends first can meet nothing further and is passed; the longer one stays
            // for the next comparison, and equal ends pass both.
            const uint64_t ea = a->first + a->second - 1, eb = interval_end(b);
            if (ea <= eb) ++a;
            if (eb <= ea) ++b;
        } else if (a->first < runB.first) {
            ++a;
        } else {
            ++b;
        }
    }
    // The result was built over the same range, so its contents fit as they are, even if marking
    // turned it into the fixed form.
    takeContents(result);
}

void MapBitmap::Negate() {
    invalidate_enumeration();
    if (m_fixed) {
        // The fixed form's range is 0 .. count - 1: flip every bit of it.
        for (std::size_t i = 0; i < m_pages.size(); ++i) {
            // A null page stands for clean blocks only, so its complement is a page full of ones.
            if (!m_pages[i]) {
                m_pages[i].reset(new uint64_t[kPageWords]);
                std::fill(m_pages[i].get(), m_pages[i].get() + kPageWords, ~uint64_t(0));
            } else {
                for (uint64_t w = 0; w < kPageWords; ++w) m_pages[i][w] = ~m_pages[i][w];
            }
        }
        // Bits past the range stay clear.
        const uint64_t end = static_cast<uint64_t>(m_pages.size()) * kPageBlocks;
        // With a count of 10000 there are two pages, and bits 10000..16383 are cleared again;
        // otherwise CountDirty() would include them and later growth would show them as dirty.
        if (end > m_count) {
            Page& last = m_pages.back();
            for (uint64_t b = m_count; b < end; ++b) {
                const uint64_t o = b % kPageBlocks;
                last[o / 64] &= ~(uint64_t(1) << (o % 64));
            }
        }
        return;
    }
    // Over every block (count 0) the complement ends one short of the last block number,
    // where runs end too, so that a double complement gives the runs back.
    const uint64_t last = m_count == 0 ? kMax - 1 : m_count - 1;
    MapBitmap result(m_count, m_first);
    // p is the first block after the runs seen so far. With blocks 0..9 and a run 3..6, the loop
    // marks 0..2 and sets p to 7, and the last step marks 7..9.
    uint64_t p = 0;
    bool reachedEnd = false;  // a run ended on the last block number: nothing follows it
    for (const auto& run : m_runs) {
        if (run.first > p) result.MarkAsDirty(p, run.first - p);
        const uint64_t runLast = run.first + run.second - 1;
        // Without this stop, p would wrap to 0 and the final step would mark blocks from the start
        // again.
        if (runLast == kMax) {
            reachedEnd = true;
            break;
        }
        p = runLast + 1;
    }
    if (!reachedEnd && (m_runs.empty() || p <= last)) result.MarkAsDirty(p, spanLength(p, last));
    takeContents(result);
}

bool MapBitmap::FirstDirtyBlock(uint64_t& block) {
    if (m_fixed) {
        const uint64_t b = fixedFind(0, true, m_count);
        if (b == m_count) return false;
        m_fixedEnumerating = true;
        m_fixedLast = b;
        block = b;
        return true;
    }
    if (m_runs.empty()) return false;
    m_cursor = m_runs.begin();
    // m_offset counts the blocks of the cursor's run already returned, so it is also the distance
    // to the next candidate.
    m_offset = 1;
    block = m_cursor->first;
    return true;
}

// Returns false and leaves block untouched without a running enumeration; once the end is reached,
// FirstDirtyBlock() has to be called to start again.
bool MapBitmap::NextDirtyBlock(uint64_t& block) {
    if (!is_enumerating()) return false;
    if (m_fixed) {
        const uint64_t b = fixedFind(m_fixedLast + 1, true, m_count);
        if (b == m_count) {
            invalidate_enumeration();
            return false;
        }
        m_fixedLast = b;
        block = b;
        return true;
    }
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

// Compares only the blocks the map covers; dirty blocks outside it do not affect the answer.
bool MapBitmap::VerifyConsistency(const StaticBlockMap& map) const {
    if (map.count() == 0) return true;
    for (uint64_t b = map.startingBlock();; ++b) {
        if (IsDirty(b) != map.test(b)) return false;
        // The test for the end comes before the increment, so a map ending on the highest 64-bit
        // number does not wrap b to 0 and loop forever.
        if (b == map.endingBlock()) break;
    }
    return true;
}

MapBitmap::const_iterator MapBitmap::begin() const {
    const_iterator it;
    it.m_map = this;
    if (m_fixed) {
        fixedLoad(it, 0);
    } else {
        it.m_it = m_runs.begin();
        it.m_atEnd = it.m_it == m_runs.end();
        // The iterator holds a copy of the run, so dereferencing works alike in both forms, though
        // the fixed form has no stored pair to refer to.
        if (!it.m_atEnd) it.m_run = *it.m_it;
    }
    return it;
}

MapBitmap::const_iterator& MapBitmap::const_iterator::operator++() {
    if (m_map->m_fixed) {
        // The next search starts just past the current run, whose length already reaches to the
        // next clean block.
        m_map->fixedLoad(*this, m_run.first + m_run.second);
    } else {
        ++m_it;
        m_atEnd = m_it == m_map->m_runs.end();
        if (!m_atEnd) m_run = *m_it;
    }
    return *this;
}

std::size_t MapBitmap::RunCount() const {
    if (!m_fixed) return m_runs.size();
    std::size_t n = 0;
    for (const_iterator it = begin(); it != end(); ++it) ++n;
    return n;
}

uint64_t MapBitmap::MemoryBytes() const {
    if (!m_fixed) return m_runs.size() * kRunBytes;
    uint64_t pages = 0;
    for (const Page& page : m_pages) pages += page ? 1 : 0;
    return pages * kPageWords * 8 + m_pages.capacity() * sizeof(Page);
}

// Fixed form.

uint64_t MapBitmap::PageCount(uint64_t count) {
    // Rounded up without adding first: a count within a page of 2^64 must not wrap.
    return count / kPageBlocks + (count % kPageBlocks != 0 ? 1 : 0);
}

// The cost with every page allocated, hence an upper bound for the pages: 1024 bytes of bits plus
// one pointer for each.
uint64_t MapBitmap::FixedBytes(uint64_t count) {
    return PageCount(count) * (kPageWords * 8 + sizeof(Page));
}

void MapBitmap::maybeFix() {
    if (m_fixed || m_count == 0 || m_first != 0) return;
    // With 8-byte pointers, 8192 blocks cost 1032 bytes as bits; 16 runs cost 1024 and stay, while
    // the 17th makes 1088 and triggers the switch.
    if (static_cast<uint64_t>(m_runs.size()) * kRunBytes > FixedBytes(m_count)) toFixed();
}

void MapBitmap::toFixed() {
    m_pages.clear();
    m_pages.resize(PageCount(m_count));
    m_fixed = true;
    // Each run's node is freed as soon as its bits are set, so the two forms are never both
    // whole in memory.
    while (!m_runs.empty()) {
        const iterator run = m_runs.begin();
        fixedAssign(run->first, run->second, true);
        m_runs.erase(run);
    }
    invalidate_enumeration();
}

void MapBitmap::toRuns() {
    RunMap runs;
    // Runs arrive in ascending order, so the end hint makes each insertion cheap. They go into a
    // local map because the iteration still reads the pages and m_fixed.
    for (const auto& run : *this) runs.emplace_hint(runs.end(), run.first, run.second);
    m_pages.clear();
    m_pages.shrink_to_fit();
    m_fixed = false;
    m_runs.swap(runs);
    invalidate_enumeration();
}

// The block must lie inside the range, since the page index is not checked. Block 8200 is page 1,
// word 0, bit 8.
bool MapBitmap::fixedTest(uint64_t block) const {
    const Page& page = m_pages[block / kPageBlocks];
    if (!page) return false;
    const uint64_t o = block % kPageBlocks;
    return (page[o / 64] >> (o % 64)) & 1;
}

void MapBitmap::fixedAssign(uint64_t start, uint64_t count, bool dirty) {
    uint64_t b = start;
    const uint64_t end = start + count;  // within the range, so no wrap
    while (b < end) {
        const uint64_t pageIndex = b / kPageBlocks;
        const uint64_t pageEnd = std::min(end, (pageIndex + 1) * kPageBlocks);
        Page& page = m_pages[pageIndex];
        if (!page) {
            // Clearing in an absent page has nothing to do, so no memory is spent on it.
            if (!dirty) {
                b = pageEnd;
                continue;
            }
            page.reset(new uint64_t[kPageWords]());
        }
        while (b < pageEnd) {
            const uint64_t o = b % kPageBlocks;
            const uint64_t bit = o % 64;
            const uint64_t n = std::min<uint64_t>(64 - bit, pageEnd - b);
            // A shift by 64 is undefined, hence the separate case for a full word. Start 60 with
            // count 10 sets four bits from bit 60 of word 0, then six from bit 0 of word 1.
            const uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
            if (dirty)
                page[o / 64] |= mask;
            else
                page[o / 64] &= ~mask;
            b += n;
        }
    }
}

uint64_t MapBitmap::fixedFind(uint64_t from, bool dirty, uint64_t limit) const {
    uint64_t b = from;
    while (b < limit) {
        const uint64_t pageIndex = b / kPageBlocks;
        const Page& page = m_pages[pageIndex];
        if (!page) {
            if (!dirty) return b;
            b = (pageIndex + 1) * kPageBlocks;
            continue;
        }
        const uint64_t o = b % kPageBlocks;
        uint64_t word = page[o / 64];
        // Inverting turns the search for a clean bit into a search for a one; the next line drops
        // the bits before b.
        if (!dirty) word = ~word;
        word &= ~uint64_t(0) << (o % 64);
        // The zero test is needed because counting trailing zeros of 0 is undefined. The minimum
        // matters for clean searches, which can hit a clear bit past the limit in the last word.
        if (word != 0) return std::min(limit, b - o % 64 + static_cast<uint64_t>(__builtin_ctzll(word)));
        b += 64 - o % 64;
    }
    return limit;
}

void MapBitmap::fixedLoad(const_iterator& it, uint64_t from) const {
    const uint64_t first = from < m_count ? fixedFind(from, true, m_count) : m_count;
    it.m_atEnd = first == m_count;
    if (it.m_atEnd) {
        it.m_run = {0, 0};
        return;
    }
    // The run ends before the next clean block, or at the range's end if fixedFind() returns
    // m_count.
    it.m_run = {first, fixedFind(first + 1, false, m_count) - first};
}

// MapBitmap: a set of blocks of one volume kept as ordered, non-touching runs of dirty
// blocks inside a covered block range. A count of 0 with first block 0 covers every block.
#pragma once

#include <cstdint>
#include <map>

class StaticBlockMap;

class MapBitmap {
public:
    using RunMap = std::map<uint64_t, uint64_t>;  // first block -> length
    using const_iterator = RunMap::const_iterator;

    explicit MapBitmap(uint64_t count = 0, uint64_t first = 0);
    MapBitmap(const MapBitmap& other);
    MapBitmap& operator=(const MapBitmap& other);

    uint64_t smallest() const { return m_first; }
    uint64_t largest() const { return m_first + m_count - 1; }
    uint64_t count() const { return m_count; }

    bool ContainsBlock(uint64_t block) const { return block >= smallest() && block <= largest(); }
    bool IsDirty(uint64_t block) const;
    // Consecutive blocks from start sharing its dirty state; never 0. A start outside the
    // covered range throws std::out_of_range.
    uint64_t RunLength(uint64_t start) const;
    void MarkAsDirty(uint64_t start, uint64_t count);
    uint64_t CountDirty() const;

    void Reset();
    void Reset(uint64_t count, uint64_t first);

    void LogicalOr(const MapBitmap* other);
    void LogicalAnd(const MapBitmap* other);
    void Negate();

    bool FirstDirtyBlock(uint64_t& block);
    bool NextDirtyBlock(uint64_t& block);

    bool VerifyConsistency(const StaticBlockMap& map) const;

    const_iterator begin() const { return m_runs.begin(); }
    const_iterator end() const { return m_runs.end(); }
    std::size_t RunCount() const { return m_runs.size(); }

private:
    using iterator = RunMap::iterator;

    static uint64_t interval_begin(const_iterator run) { return run->first; }
    static uint64_t interval_end(const_iterator run) { return run->first + run->second - 1; }
    static bool interval_contains(const_iterator run, uint64_t block) {
        return interval_begin(run) <= block && block <= interval_end(run);
    }
    static uint64_t interval_span(uint64_t a, uint64_t b) { return b - a + 1; }
    static bool calculate_overlap(const_iterator a, const_iterator b, uint64_t& first, uint64_t& length);

    iterator MergeOverlappingIntervals(iterator run);
    void invalidate_enumeration() {
        m_cursor = m_runs.end();
        m_offset = 0;
    }
    bool is_enumerating() const { return m_cursor != m_runs.end(); }
    void growRange(uint64_t first, uint64_t last);

    RunMap m_runs;
    uint64_t m_first;
    uint64_t m_count;
    iterator m_cursor;
    uint64_t m_offset = 0;
};

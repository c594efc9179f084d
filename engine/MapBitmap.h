// MapBitmap: a set of blocks of one volume kept as ordered, non-touching runs of dirty
// blocks inside a covered block range. A count of 0 with first block 0 covers every block.
//
// A bitmap whose runs would take more memory than one bit per block of its covered range
// holds its blocks as a fixed bitmap instead (pages of bits, a page only where a block is
// dirty); it answers every operation the same way, so a fragmented volume costs at most
// one bit per block. Only a bitmap over a finite range from block 0 takes the fixed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class StaticBlockMap;

class MapBitmap {
public:
    using RunMap = std::map<uint64_t, uint64_t>;  // first block -> length

    // The runs in ascending order, as (first block, length) pairs, in either form.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::pair<uint64_t, uint64_t>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return m_run; }
        pointer operator->() const { return &m_run; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& o) const {
            return m_atEnd == o.m_atEnd && (m_atEnd || m_run.first == o.m_run.first);
        }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }

    private:
        friend class MapBitmap;
        const MapBitmap* m_map = nullptr;
        RunMap::const_iterator m_it;  // run form
        value_type m_run{0, 0};
        bool m_atEnd = true;
    };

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

    const_iterator begin() const;
    const_iterator end() const { return const_iterator(); }
    std::size_t RunCount() const;

    // Whether the blocks are held as a fixed bitmap, and the bytes the blocks take (tree
    // nodes of the runs, or the pages and page table of the fixed form).
    bool IsFixed() const { return m_fixed; }
    uint64_t MemoryBytes() const;

    // What one run costs from the allocator: its tree node (links, colour, the pair) and the
    // allocator's own header, rounded as the allocator rounds.
    static constexpr uint64_t kRunBytes = 64;
    // Fixed form: a page holds the bits of kPageBlocks consecutive blocks.
    static constexpr uint64_t kPageBlocks = 8192;

private:
    using iterator = RunMap::iterator;
    using run_iterator = RunMap::const_iterator;
    using Page = std::unique_ptr<uint64_t[]>;
    static constexpr uint64_t kPageWords = kPageBlocks / 64;

    static uint64_t interval_begin(run_iterator run) { return run->first; }
    static uint64_t interval_end(run_iterator run) { return run->first + run->second - 1; }
    static bool interval_contains(run_iterator run, uint64_t block) {
        return interval_begin(run) <= block && block <= interval_end(run);
    }
    static uint64_t interval_span(uint64_t a, uint64_t b) { return b - a + 1; }
    static bool calculate_overlap(const std::pair<uint64_t, uint64_t>& a, const std::pair<uint64_t, uint64_t>& b,
                                  uint64_t& first, uint64_t& length);

    iterator MergeOverlappingIntervals(iterator run);
    void invalidate_enumeration() {
        m_cursor = m_runs.end();
        m_offset = 0;
        m_fixedEnumerating = false;
    }
    bool is_enumerating() const { return m_fixed ? m_fixedEnumerating : m_cursor != m_runs.end(); }
    void growRange(uint64_t first, uint64_t last);
    void takeContents(MapBitmap& other);

    // Fixed form.
    static uint64_t PageCount(uint64_t count);
    static uint64_t FixedBytes(uint64_t count);
    void maybeFix();
    void toFixed();
    void toRuns();
    bool fixedTest(uint64_t block) const;
    void fixedAssign(uint64_t start, uint64_t count, bool dirty);
    // The first block in [from, limit) whose bit is `dirty`, or limit.
    uint64_t fixedFind(uint64_t from, bool dirty, uint64_t limit) const;
    void fixedLoad(const_iterator& it, uint64_t from) const;

    RunMap m_runs;
    uint64_t m_first;
    uint64_t m_count;
    iterator m_cursor;
    uint64_t m_offset = 0;

    bool m_fixed = false;
    std::vector<Page> m_pages;  // fixed form: null pages hold no dirty block
    bool m_fixedEnumerating = false;
    uint64_t m_fixedLast = 0;  // fixed form: the block the enumeration returned last
};

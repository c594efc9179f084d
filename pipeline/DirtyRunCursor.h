// Walks the dirty runs of a MapBitmap in ascending block order from a position that only
// grows, clipped to a block limit; each step costs amortised constant time (a scan of the
// bitmap's words up to the next run when it is held as a fixed bitmap), and a step never has
// length zero.
#pragma once

#include <cstdint>

#include "engine/MapBitmap.h"

class dirty_run_cursor {
public:
    explicit dirty_run_cursor(const MapBitmap& map) : map_(map), run_(map.begin()) {}

    // The first stretch of dirty blocks [first, end) with first >= from and end <= limit;
    // false when there is none. `from` must not be smaller than in the previous call.
    bool next(uint64_t from, uint64_t limit, uint64_t& first, uint64_t& end) {
        while (run_ != map_.end() && run_end() <= from) ++run_;
        if (run_ == map_.end()) return false;
        first = run_->first > from ? run_->first : from;
        if (first >= limit) return false;
        const uint64_t e = run_end();
        end = e < limit ? e : limit;
        return true;
    }

private:
    // Runs never reach past the last block number, so first + length does not wrap.
    uint64_t run_end() const { return run_->first + run_->second; }

    const MapBitmap& map_;
    MapBitmap::const_iterator run_;
};

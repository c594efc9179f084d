// Fuzz target: the run-set block bitmap (in its run form and its fixed form) against a plain
// bit vector. The input is a program: byte 0 and 1 size the covered range (1 to 16384
// blocks, two pages of the fixed form), then operations of 5 bytes each: an opcode and two little-endian u16 arguments.
// Two bitmaps take part, and after every operation each answers as its model does.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/MapBitmap.h"
#include "engine/StaticBlockMap.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using Model = std::vector<bool>;

// The model's state and run length at `b`, and the next dirty block from `b` (or n).
uint64_t ModelRun(const Model& m, uint64_t b) {
    uint64_t e = b + 1;
    while (e < m.size() && m[e] == m[b]) ++e;
    return e - b;
}

void Check(const MapBitmap& bm, const Model& m, uint64_t probe) {
    const uint64_t n = m.size();
    KYT_FUZZ_CHECK(bm.count() == n && bm.smallest() == 0);
    uint64_t dirty = 0, prevEnd = 0, runs = 0;
    auto want = m.begin();
    (void)want;
    // The runs: ascending, separated, and exactly the model's dirty stretches.
    uint64_t at = 0;
    for (const auto& run : bm) {
        KYT_FUZZ_CHECK(run.second >= 1 && run.first + run.second <= n);
        KYT_FUZZ_CHECK(runs == 0 || run.first > prevEnd + 1);
        for (; at < run.first; ++at) KYT_FUZZ_CHECK(!m[at]);
        for (; at < run.first + run.second; ++at) KYT_FUZZ_CHECK(m[at]);
        prevEnd = run.first + run.second - 1;
        dirty += run.second;
        ++runs;
    }
    for (; at < n; ++at) KYT_FUZZ_CHECK(!m[at]);
    KYT_FUZZ_CHECK(bm.CountDirty() == dirty);
    KYT_FUZZ_CHECK(bm.RunCount() == runs);
    const uint64_t b = probe % n;
    KYT_FUZZ_CHECK(bm.IsDirty(b) == m[b]);
    KYT_FUZZ_CHECK(bm.RunLength(b) == ModelRun(m, b));
    KYT_FUZZ_CHECK(!bm.IsDirty(n));
    if (bm.IsFixed()) KYT_FUZZ_CHECK(bm.MemoryBytes() <= (n + 8191) / 8192 * (1024 + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const uint64_t n = (uint64_t(data[0]) | uint64_t(data[1]) << 8) % 16384 + 1;
    MapBitmap maps[2] = {MapBitmap(n, 0), MapBitmap(n, 0)};
    Model models[2] = {Model(n, false), Model(n, false)};
    for (std::size_t at = 2; at + 5 <= size; at += 5) {
        const uint8_t op = data[at];
        const uint64_t x = data[at + 1] | uint64_t(data[at + 2]) << 8;
        const uint64_t y = data[at + 3] | uint64_t(data[at + 4]) << 8;
        const int i = op & 1;
        MapBitmap& a = maps[i];
        Model& ma = models[i];
        const MapBitmap& b = maps[1 - i];
        const Model& mb = models[1 - i];
        switch ((op >> 1) % 9) {
        case 0:
        case 1: {  // mark a stretch: short ones mostly, so that the runs multiply
            const uint64_t s = x % n;
            const uint64_t c = std::min<uint64_t>((op >> 1) % 9 == 0 ? y % 4 : y, n - s);
            a.MarkAsDirty(s, c);
            for (uint64_t k = s; k < s + c; ++k) ma[k] = true;
            break;
        }
        case 2:  // every other block of a stretch
            for (uint64_t s = x % n, k = 0; k < y % 512 && s + 2 * k < n; ++k) {
                a.MarkAsDirty(s + 2 * k, 1);
                ma[s + 2 * k] = true;
            }
            break;
        case 3:
            a.LogicalOr(&b);
            for (uint64_t k = 0; k < n; ++k) ma[k] = ma[k] || mb[k];
            break;
        case 4:
            a.LogicalAnd(&b);
            for (uint64_t k = 0; k < n; ++k) ma[k] = ma[k] && mb[k];
            break;
        case 5:
            a.Negate();
            for (uint64_t k = 0; k < n; ++k) ma[k] = !ma[k];
            break;
        case 6:
            a = b;
            ma = mb;
            break;
        case 7: {  // enumeration of a copy lists the dirty blocks in order
            MapBitmap copy(a);
            uint64_t blk = 0, expect = 0, seen = 0;
            for (bool ok = copy.FirstDirtyBlock(blk); ok; ok = copy.NextDirtyBlock(blk)) {
                while (expect < n && !ma[expect]) ++expect;
                KYT_FUZZ_CHECK(expect < n && blk == expect);
                ++expect;
                ++seen;
                if (seen > n) break;
            }
            while (expect < n && !ma[expect]) ++expect;
            KYT_FUZZ_CHECK(expect == n);
            break;
        }
        case 8: {  // a fixed map of a stretch agrees
            const uint64_t s = x % n;
            const uint32_t c = static_cast<uint32_t>(std::min<uint64_t>(y + 1, n - s));
            StaticBlockMap fixed(s, c);
            for (uint32_t k = 0; k < c; ++k)
                if (ma[s + k]) fixed.buffer()[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
            KYT_FUZZ_CHECK(a.VerifyConsistency(fixed));
            break;
        }
        }
        Check(a, ma, x ^ y);
    }
    Check(maps[0], models[0], 0);
    Check(maps[1], models[1], n - 1);
    return 0;
}

/*
 * Checks MapBitmap in two ways: small cases with results worked out by hand, and random cases
 * against a plain bit vector. In the random tests the same marks go into a bitmap and its model,
 * the same set operation is applied to both, and a helper compares every kind of answer the bitmap
 * gives. The later tests aim at the switch between the run form and the fixed form, and at ranges
 * reaching the top of the 64-bit block numbers, where lengths and counts can wrap.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "engine/MapBitmap.h"
#include "engine/StaticBlockMap.h"

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Each pair is a start block and a length, in the order the bitmap iterates them.
Runs runsOf(const MapBitmap& m) { return Runs(m.begin(), m.end()); }

const uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

TEST(MapBitmap, MarkAsDirtyJoinsAndGrows) {
    MapBitmap m(100, 0);
    // A length of 0 adds no run and leaves the range at blocks 0 to 99.
    m.MarkAsDirty(5, 0);
    EXPECT_TRUE(runsOf(m).empty());
    EXPECT_EQ(99u, m.largest());

    m.MarkAsDirty(0, 5);
    // Blocks 0-4 and 5-9 touch without overlapping and must still become one run.
    m.MarkAsDirty(5, 5);
    EXPECT_EQ((Runs{{0, 10}}), runsOf(m));

    MapBitmap n(100, 0);
    n.MarkAsDirty(0, 2);
    n.MarkAsDirty(4, 2);
    n.MarkAsDirty(8, 2);
    // Blocks 1-8 reach from inside the first run (0-1) across 4-5 to the start of 8-9, so three
    // runs collapse into one.
    n.MarkAsDirty(1, 8);
    EXPECT_EQ((Runs{{0, 10}}), runsOf(n));

    MapBitmap g(10, 0);
    // Marking past the end widens the range: 20 + 5 gives a count of 25, and the skipped blocks
    // 10-19 stay clean.
    g.MarkAsDirty(20, 5);
    EXPECT_EQ(25u, g.count());
    EXPECT_EQ((Runs{{20, 5}}), runsOf(g));
}

TEST(MapBitmap, IsDirtyAndRunLength) {
    MapBitmap m(100, 0);
    // Block 100 is just past the range and reads as clean; RunLength() throws for the same block,
    // as checked below.
    for (uint64_t b : {0ull, 50ull, 99ull, 100ull}) EXPECT_FALSE(m.IsDirty(b));
    EXPECT_EQ(60u, m.RunLength(40));
    m.MarkAsDirty(10, 5);
    EXPECT_EQ(10u, m.RunLength(0));
    // The length is counted from the given block, not from the start of its run: 12, 13 and 14
    // remain of 10-14.
    EXPECT_EQ(3u, m.RunLength(12));
    EXPECT_EQ(85u, m.RunLength(15));
    EXPECT_FALSE(m.IsDirty(200));
    EXPECT_THROW(m.RunLength(100), std::out_of_range);
}

TEST(MapBitmap, NegateOverCoveredRange) {
    MapBitmap m(100, 0);
    m.Negate();
    EXPECT_EQ((Runs{{0, 100}}), runsOf(m));
    m.Negate();
    EXPECT_TRUE(runsOf(m).empty());

    MapBitmap t(100, 0);
    // Blocks 90-109 push the end to 110. Negation then works over the widened range, so only 0-89
    // come out dirty.
    t.MarkAsDirty(90, 20);
    EXPECT_EQ(110u, t.count());
    t.Negate();
    EXPECT_EQ((Runs{{0, 90}}), runsOf(t));
}

TEST(MapBitmap, LogicalOrAndNull) {
    MapBitmap m(30, 0);
    m.MarkAsDirty(0, 10);
    // A null operand acts as an empty bitmap: OR changes nothing, while the AND further down
    // clears every run but keeps the count.
    m.LogicalOr(nullptr);
    EXPECT_EQ((Runs{{0, 10}}), runsOf(m));
    MapBitmap o(30, 0);
    o.MarkAsDirty(5, 10);
    m.LogicalAnd(&o);
    EXPECT_EQ((Runs{{5, 5}}), runsOf(m));
    EXPECT_EQ(29u, m.largest());
    m.LogicalAnd(nullptr);
    EXPECT_TRUE(runsOf(m).empty());
    EXPECT_EQ(30u, m.count());
}

TEST(MapBitmap, Enumeration) {
    MapBitmap m(100, 0);
    uint64_t b = 0;
    EXPECT_FALSE(m.FirstDirtyBlock(b));
    m.MarkAsDirty(3, 2);
    m.MarkAsDirty(7, 1);
    std::vector<uint64_t> seen;
    // The block number is both the result and the caller's loop variable; the position itself is
    // held in the bitmap.
    for (bool ok = m.FirstDirtyBlock(b); ok; ok = m.NextDirtyBlock(b)) seen.push_back(b);
    EXPECT_EQ((std::vector<uint64_t>{3, 4, 7}), seen);
    // A failed step leaves b at the last block returned.
    EXPECT_FALSE(m.NextDirtyBlock(b));
    EXPECT_EQ(7u, b);

    // Lengthening the cursor's run keeps the enumeration; inserting a run ends it.
    ASSERT_TRUE(m.FirstDirtyBlock(b));
    // The run 3-4 becomes 3-5. Block 6 stays clean, so the run at 7 is not joined and the number
    // of runs is unchanged.
    m.MarkAsDirty(3, 3);
    ASSERT_TRUE(m.NextDirtyBlock(b));
    EXPECT_EQ(4u, b);
    ASSERT_TRUE(m.NextDirtyBlock(b));
    EXPECT_EQ(5u, b);
    // Blocks 7 and 50 still lie ahead, yet the next step reports the end. A caller that marks
    // while enumerating must start again with FirstDirtyBlock().
    m.MarkAsDirty(50, 1);
    EXPECT_FALSE(m.NextDirtyBlock(b));
}

TEST(MapBitmap, VerifyConsistencySeesLastBlock) {
    StaticBlockMap fixed(0, 20);
    // Bits are numbered from the lowest in each byte, so 0x0F stands for blocks 0-3.
    fixed.buffer()[0] = 0x0F;
    MapBitmap m(20, 0);
    m.MarkAsDirty(0, 4);
    EXPECT_TRUE(m.VerifyConsistency(fixed));
    // Twenty blocks end partway through the third byte, so a comparison by full bytes alone would
    // miss this one.
    fixed.buffer()[2] |= 0x08;  // block 19
    EXPECT_FALSE(m.VerifyConsistency(fixed));
    // An empty static map is accepted although m has dirty blocks.
    EXPECT_TRUE(m.VerifyConsistency(StaticBlockMap(0, 0)));
}

// A bitmap of count 0 covers every block: operations that step through runs must neither
// wrap to a length of 0 nor lose the runs.
TEST(MapBitmap, EveryBlockBitmapNeverWrapsOrStalls) {
    MapBitmap m(0, 0);
    EXPECT_EQ(kMax, m.largest());
    EXPECT_TRUE(m.ContainsBlock(kMax));
    // The true length is 2^64, which does not fit in 64 bits and would wrap to 0; a caller
    // stepping by it would then stand still.
    EXPECT_NE(0u, m.RunLength(0));
    m.MarkAsDirty(1000, 10);
    EXPECT_EQ(0u, m.count());
    EXPECT_EQ((Runs{{1000, 10}}), runsOf(m));
    // From 1010 to the last block inclusive; this length still fits, so it is checked exactly.
    EXPECT_EQ(kMax - 1010 + 1, m.RunLength(1010));

    MapBitmap all(0, 0);
    all.Negate();
    ASSERT_EQ(1u, all.RunCount());
    EXPECT_EQ(0u, all.begin()->first);
    EXPECT_NE(0u, all.begin()->second);
    all.Negate();
    EXPECT_EQ(0u, all.RunCount());

    MapBitmap top(0, 0);
    top.MarkAsDirty(kMax - 4, 100);  // clipped at the last block number
    EXPECT_EQ((Runs{{kMax - 4, 5}}), runsOf(top));
    // This covers 0 to kMax - 1 and meets the run at the top, so the union is every block and its
    // length cannot be represented. The checks ask only for one run of non-zero length.
    top.MarkAsDirty(0, kMax);
    EXPECT_EQ(1u, top.RunCount());
    EXPECT_NE(0u, top.begin()->second);
    top.Negate();
    // One leftover run is allowed as well as none, since a full run's stored length falls short of
    // 2^64.
    EXPECT_LE(top.RunCount(), 1u);

    // A walk run by run over the whole number space ends.
    MapBitmap w(0, 0);
    w.MarkAsDirty(5, 5);
    w.MarkAsDirty(kMax - 2, 3);
    uint64_t block = 0, steps = 0;
    for (;;) {
        const uint64_t len = w.RunLength(block);
        ASSERT_NE(0u, len);
        ++steps;
        // Comparing with the distance to kMax avoids computing block + len, which would wrap on
        // the final stretch. The stretches are 0-4, 5-9, 10 to kMax - 3, and the last three
        // blocks, so four steps suffice.
        if (len > kMax - block) break;
        block += len;
    }
    EXPECT_LE(steps, 5u);
    uint64_t b = 0;
    std::vector<uint64_t> seen;
    for (bool ok = w.FirstDirtyBlock(b); ok; ok = w.NextDirtyBlock(b)) seen.push_back(b);
    EXPECT_EQ((std::vector<uint64_t>{5, 6, 7, 8, 9, kMax - 2, kMax - 1, kMax}), seen);
}

namespace {

// A plain bit vector over blocks 0..size-1, the model the run set must agree with.
struct Model {
    std::vector<bool> bits;
    explicit Model(size_t n) : bits(n, false) {}
    // Marks beyond the vector are dropped, whereas a MapBitmap would grow. Callers keep marks
    // within the range so that the two stay comparable.
    void mark(uint64_t s, uint64_t c) {
        for (uint64_t i = s; i < s + c && i < bits.size(); ++i) bits[i] = true;
    }
};

// Rescans the model for every block, which is affordable only for small ranges such as the 160
// blocks used below.
void expectSame(const MapBitmap& m, const Model& model, const char* what) {
    SCOPED_TRACE(what);
    uint64_t dirty = 0;
    for (uint64_t i = 0; i < model.bits.size(); ++i) {
        ASSERT_EQ(model.bits[i], m.IsDirty(i)) << "block " << i;
        dirty += model.bits[i];
        uint64_t run = 1;
        while (i + run < model.bits.size() && model.bits[i + run] == model.bits[i]) ++run;
        ASSERT_EQ(run, m.RunLength(i)) << "run length at " << i;
    }
    ASSERT_EQ(dirty, m.CountDirty());
    // runs are separated by at least one clean block
    uint64_t prevEnd = 0;
    bool first = true;
    for (const auto& r : m) {
        ASSERT_GE(r.second, 1u);
        if (!first) {
            // Strictly greater, so touching runs fail too: after {0, 5} prevEnd is 4, and a run
            // starting at 5 should have been merged.
            ASSERT_GT(r.first, prevEnd + 1);
        }
        prevEnd = r.first + r.second - 1;
        first = false;
    }
    // Enumeration moves a cursor inside the bitmap and m is const, so a copy is walked; this also
    // checks that copying keeps the blocks.
    MapBitmap copy(m);
    std::vector<uint64_t> listed;
    uint64_t b = 0;
    for (bool ok = copy.FirstDirtyBlock(b); ok; ok = copy.NextDirtyBlock(b)) listed.push_back(b);
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < model.bits.size(); ++i)
        if (model.bits[i]) expected.push_back(i);
    ASSERT_EQ(expected, listed);
}

void randomFill(std::mt19937& rng, MapBitmap& m, Model& model, int marks) {
    const uint64_t n = model.bits.size();
    for (int i = 0; i < marks; ++i) {
        const uint64_t s = rng() % n;
        // About a third of the marks have length 0. The others are cut to the n - s blocks left,
        // which is at least 1 because s < n, so the modulus is not zero.
        const uint64_t c = rng() % 3 == 0 ? 0 : 1 + rng() % std::min<uint64_t>(12, n - s);
        m.MarkAsDirty(s, c);
        model.mark(s, c);
    }
}

}  // namespace

TEST(MapBitmap, AgreesWithBitVectorModelOnRandomCases) {
    // The constant seed makes a failing round repeatable.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 300; ++round) {
        const uint64_t n = 1 + rng() % 160;
        MapBitmap a(n, 0), b(n, 0);
        Model ma(n), mb(n);
        randomFill(rng, a, ma, static_cast<int>(rng() % 30));
        randomFill(rng, b, mb, static_cast<int>(rng() % 30));
        // An ASSERT inside the helper returns only from the helper; this wrapper makes the failure
        // stop the test.
        ASSERT_NO_FATAL_FAILURE(expectSame(a, ma, "mark"));

        MapBitmap orMap(a);
        orMap.LogicalOr(&b);
        Model mor(n);
        for (uint64_t i = 0; i < n; ++i) mor.bits[i] = ma.bits[i] || mb.bits[i];
        ASSERT_NO_FATAL_FAILURE(expectSame(orMap, mor, "or"));

        MapBitmap andMap(a);
        andMap.LogicalAnd(&b);
        Model mand(n);
        for (uint64_t i = 0; i < n; ++i) mand.bits[i] = ma.bits[i] && mb.bits[i];
        ASSERT_NO_FATAL_FAILURE(expectSame(andMap, mand, "and"));

        MapBitmap neg(a);
        neg.Negate();
        Model mneg(n);
        for (uint64_t i = 0; i < n; ++i) mneg.bits[i] = !ma.bits[i];
        ASSERT_NO_FATAL_FAILURE(expectSame(neg, mneg, "negate"));

        StaticBlockMap fixed(0, static_cast<uint32_t>(n));
        for (uint64_t i = 0; i < n; ++i)
            if (ma.bits[i]) fixed.buffer()[i / 8] |= 1u << (i % 8);
        ASSERT_TRUE(a.VerifyConsistency(fixed));
        // The negation differs from a in every block, and n is at least 1, so it must be found
        // inconsistent.
        ASSERT_FALSE(neg.VerifyConsistency(fixed));
    }
}

namespace {

// The model's runs, in order.
Runs modelRuns(const std::vector<bool>& bits) {
    Runs runs;
    for (uint64_t i = 0; i < bits.size();) {
        uint64_t j = i;
        while (j < bits.size() && bits[j] == bits[i]) ++j;
        if (bits[i]) runs.emplace_back(i, j - i);
        i = j;
    }
    return runs;
}

// Every answer of m against the model: runs, counts, the state and run length at the runs'
// edges and at sampled blocks, and the enumeration.
void expectModel(const MapBitmap& m, const std::vector<bool>& bits, std::mt19937& rng, const char* what) {
    SCOPED_TRACE(what);
    const uint64_t n = bits.size();
    const Runs runs = modelRuns(bits);
    ASSERT_EQ(runs, runsOf(m));
    ASSERT_EQ(runs.size(), m.RunCount());
    uint64_t dirty = 0;
    for (const auto& r : runs) dirty += r.second;
    ASSERT_EQ(dirty, m.CountDirty());
    std::vector<uint64_t> runEnd(n + 1, n);  // end of the stretch of equal bits holding i
    // Filled from the back so that each block reuses its neighbour's answer. For bits 1, 1, 0 the
    // ends are 2, 2, 3, and the run length at block 0 is 2 - 0.
    for (uint64_t i = n; i-- > 0;) runEnd[i] = (i + 1 < n && bits[i + 1] == bits[i]) ? runEnd[i + 1] : i + 1;
    std::vector<uint64_t> probes;
    // Both sides of both edges are probed, where an off-by-one would show. The two conditions keep
    // the probes inside the model.
    for (const auto& r : runs) {
        probes.push_back(r.first);
        if (r.first > 0) probes.push_back(r.first - 1);
        probes.push_back(r.first + r.second - 1);
        if (r.first + r.second < n) probes.push_back(r.first + r.second);
    }
    for (int i = 0; i < 200; ++i) probes.push_back(rng() % n);
    for (uint64_t b : probes) {
        ASSERT_EQ(bits[b], m.IsDirty(b)) << "block " << b;
        ASSERT_EQ(runEnd[b] - b, m.RunLength(b)) << "run length at " << b;
    }
    ASSERT_FALSE(m.IsDirty(n + 3));
    MapBitmap copy(m);
    ASSERT_EQ(m.IsFixed(), copy.IsFixed());
    uint64_t b = 0, listed = 0, last = 0;
    for (bool ok = copy.FirstDirtyBlock(b); ok; ok = copy.NextDirtyBlock(b)) {
        ASSERT_TRUE(bits[b]) << b;
        // Strictly rising blocks, each dirty in the model and matching it in number, can only be
        // the exact dirty set, so no list has to be kept.
        ASSERT_TRUE(listed == 0 || b > last);
        last = b;
        ++listed;
    }
    ASSERT_EQ(dirty, listed);
}

}  // namespace

// Bitmaps fragmented enough to take the fixed form, and mixed with bitmaps in the run form
// through every operation, answer exactly as a plain bit vector does.
TEST(MapBitmap, FixedFormAgreesWithBitVectorModel) {
    std::mt19937 rng(4711);
    int fixedSeen = 0, runsSeen = 0;
    for (int round = 0; round < 60; ++round) {
        const uint64_t n = 1 + rng() % 40000;
        auto fill = [&](MapBitmap& m, std::vector<bool>& bits) {
            // fragmented (many short runs) or not, by turns
            const int marks = static_cast<int>(rng() % 2 ? rng() % 3000 : rng() % 20);
            for (int i = 0; i < marks; ++i) {
                const uint64_t s = rng() % n;
                // One mark in eight may be up to 3000 blocks long; the others are 1 to 3 blocks,
                // which makes many short runs.
                const uint64_t c = rng() % 8 == 0 ? 1 + rng() % 3000 : 1 + rng() % 3;
                m.MarkAsDirty(s, std::min(c, n - s));
                for (uint64_t k = s; k < s + c && k < n; ++k) bits[k] = true;
            }
        };
        MapBitmap a(n, 0), b(n, 0);
        std::vector<bool> ma(n, false), mb(n, false);
        fill(a, ma);
        fill(b, mb);
        (a.IsFixed() ? fixedSeen : runsSeen)++;
        (b.IsFixed() ? fixedSeen : runsSeen)++;
        ASSERT_NO_FATAL_FAILURE(expectModel(a, ma, rng, "mark"));
        if (a.IsFixed()) {
            // The bound is the number of pages, rounded up, times one bit per block plus eight
            // bytes for each page.
            EXPECT_LE(a.MemoryBytes(), (n + MapBitmap::kPageBlocks - 1) / MapBitmap::kPageBlocks *
                                           (MapBitmap::kPageBlocks / 8 + 8));
        }

        std::vector<bool> r(n);
        MapBitmap orMap(a);
        orMap.LogicalOr(&b);
        for (uint64_t i = 0; i < n; ++i) r[i] = ma[i] || mb[i];
        ASSERT_NO_FATAL_FAILURE(expectModel(orMap, r, rng, "or"));

        MapBitmap andMap(a);
        andMap.LogicalAnd(&b);
        for (uint64_t i = 0; i < n; ++i) r[i] = ma[i] && mb[i];
        ASSERT_NO_FATAL_FAILURE(expectModel(andMap, r, rng, "and"));

        MapBitmap neg(a);
        neg.Negate();
        for (uint64_t i = 0; i < n; ++i) r[i] = !ma[i];
        ASSERT_NO_FATAL_FAILURE(expectModel(neg, r, rng, "negate"));

        // The backup's selection: not previously allocated, or changed, and allocated now.
        MapBitmap send(n, 0);
        // ORing into an empty bitmap copies b, and negation then gives the blocks b lacks. A block
        // only in b drops out at the OR with a; a block in neither passes that step and drops out
        // at the AND.
        send.LogicalOr(&b);
        send.Negate();
        send.LogicalOr(&a);
        send.LogicalAnd(&orMap);
        for (uint64_t i = 0; i < n; ++i) r[i] = (!mb[i] || ma[i]) && (ma[i] || mb[i]);
        ASSERT_NO_FATAL_FAILURE(expectModel(send, r, rng, "selection"));

        // Growing the range past the end keeps the blocks.
        MapBitmap grown(a);
        // Marks n + 10 and n + 11, so the count becomes n + 12 and the ten blocks between must
        // read clean.
        grown.MarkAsDirty(n + 10, 2);
        std::vector<bool> mg(ma);
        mg.resize(n + 12, false);
        mg[n + 10] = mg[n + 11] = true;
        ASSERT_EQ(n + 12, grown.count());
        ASSERT_NO_FATAL_FAILURE(expectModel(grown, mg, rng, "grown"));

        StaticBlockMap fixed(0, static_cast<uint32_t>(n));
        for (uint64_t i = 0; i < n; ++i)
            if (ma[i]) fixed.buffer()[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        ASSERT_TRUE(a.VerifyConsistency(fixed));
    }
    // Guards the test itself: if the random fills stopped producing one of the forms, the
    // comparisons above would no longer cover it.
    EXPECT_GT(fixedSeen, 10);
    EXPECT_GT(runsSeen, 10);
}

// A bitmap takes the fixed form only once its runs would cost more than a bit per block, and
// never over an unbounded range.
TEST(MapBitmap, FixedFormOnlyWhereItIsSmaller) {
    const uint64_t n = 1 << 20;
    const uint64_t fixedBytes = n / MapBitmap::kPageBlocks * (MapBitmap::kPageBlocks / 8 + 8);
    MapBitmap m(n, 0);
    uint64_t runs = 0;
    // Every second block is the costliest pattern for runs, since no two marks ever merge.
    for (uint64_t b = 0; b < n && !m.IsFixed(); b += 2, ++runs) {
        EXPECT_LE(m.MemoryBytes(), fixedBytes);
        m.MarkAsDirty(b, 1);
    }
    ASSERT_TRUE(m.IsFixed());
    // The switch comes with the first run that pushes the cost over the limit. With a limit of 100
    // bytes and 16 per run, say, six runs fit and the seventh switches.
    EXPECT_EQ(fixedBytes / MapBitmap::kRunBytes + 1, runs);
    // The loop above marked blocks 0 to 2 * runs - 2; this goes on with the remaining even blocks
    // in the fixed form.
    for (uint64_t b = 2 * runs; b < n; b += 2) m.MarkAsDirty(b, 1);
    EXPECT_EQ(n / 2, m.CountDirty());
    EXPECT_EQ(n / 2, m.RunCount());
    EXPECT_LE(m.MemoryBytes(), fixedBytes);

    MapBitmap every(0, 0);
    for (uint64_t b = 0; b < 40000; b += 2) every.MarkAsDirty(b, 1);
    EXPECT_FALSE(every.IsFixed());

    // Growing far past its range gives a sparse fixed bitmap its runs back.
    MapBitmap far(m);
    far.Reset(n, 0);
    for (uint64_t b = 0; b < 8 * MapBitmap::kPageBlocks; b += 2) far.MarkAsDirty(b, 1);
    ASSERT_TRUE(far.IsFixed());
    // A bit per block up to 2^40 would dwarf the cost of the runs held so far, so the runs are the
    // smaller form again.
    far.MarkAsDirty(uint64_t(1) << 40, 1);
    EXPECT_FALSE(far.IsFixed());
    EXPECT_EQ(4 * MapBitmap::kPageBlocks + 1, far.CountDirty());
}

// A fixed bitmap widened to end within a page of the last block number: the page count of
// such a range must not wrap to nothing.
TEST(MapBitmap, FixedFormWidenedToTheTopOfTheBlockNumbers) {
    // Rounding the count last + 1 up to pages by adding kPageBlocks - 1 would wrap for the first
    // two values. For the third the sum is exactly the highest 64-bit number, the edge where it
    // still fits.
    for (const uint64_t last : {~uint64_t(0) - 1, ~uint64_t(0) - (MapBitmap::kPageBlocks - 1),
                                ~uint64_t(0) - MapBitmap::kPageBlocks}) {
        SCOPED_TRACE(last);
        MapBitmap m(4 * MapBitmap::kPageBlocks, 0);
        for (uint64_t b = 0; b < 4 * MapBitmap::kPageBlocks; b += 2) m.MarkAsDirty(b, 1);
        ASSERT_TRUE(m.IsFixed());
        m.MarkAsDirty(last, 1);
        EXPECT_FALSE(m.IsFixed());
        EXPECT_EQ(last, m.largest());
        EXPECT_TRUE(m.IsDirty(last));
        EXPECT_FALSE(m.IsDirty(last - 1));
        EXPECT_TRUE(m.IsDirty(4 * MapBitmap::kPageBlocks - 2));
        EXPECT_EQ(2 * MapBitmap::kPageBlocks + 1, m.CountDirty());
        // The last block of the fourth page is odd and so clean; its stretch runs up to last - 1.
        EXPECT_EQ(last - 4 * MapBitmap::kPageBlocks + 1, m.RunLength(4 * MapBitmap::kPageBlocks - 1));
    }
}

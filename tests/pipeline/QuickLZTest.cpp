#include "pipeline/QuickLZ.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = kyt::test::fs;

// Reference blocks made by the original library (level 1, memory-safe), with their inputs.
fs::path VectorDir() { return kyt::test::SourceDir() / "tests/pipeline/testdata/quicklz"; }

Bytes ReadBytes(const fs::path& path) {
    const std::string s = kyt::test::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

// Rows of a tab-separated file, without its header line.
std::vector<std::vector<std::string>> ReadTsv(const fs::path& path) {
    std::istringstream in(kyt::test::ReadFile(path));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream ls(line);
        std::string f;
        while (std::getline(ls, f, '\t')) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

Bytes Garbage(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Compresses into a window of exactly size + QLZ_MAX_OVERHEAD bytes filled with a non-zero
// pattern, so that a write past the window is caught and padding must be written.
Bytes Compress(const Bytes& in, Bytes& scratch) {
    Bytes out(in.size() + QLZ_MAX_OVERHEAD, 0xCC);
    const std::size_t c = qlz_compress(in.data(), out.data(), in.size(), scratch.data());
    out.resize(c);
    return out;
}

// Decompresses from a copy of exactly `available` bytes into exactly `capacity` bytes; returns
// what qlz_decompress returned and leaves the produced bytes in `out`.
std::size_t Decompress(const Bytes& block, std::size_t available, std::size_t capacity, Bytes& scratch,
                       Bytes* out = nullptr) {
    const Bytes exact(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(available, block.size())));
    Bytes dst(capacity);
    const std::size_t n = qlz_decompress(exact.data(), exact.size(), dst.data(), dst.size(), scratch.data());
    if (out) out->assign(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(std::min(n, capacity)));
    return n;
}

std::size_t Decompress(const Bytes& block, Bytes& scratch, Bytes* out = nullptr) {
    return Decompress(block, block.size(), qlz_size_decompressed(block.data()), scratch, out);
}

void SetCompressedSize(Bytes& block, std::size_t c) {
    if (block[0] & 2) {
        for (int i = 0; i < 4; ++i) block[1 + i] = static_cast<uint8_t>(c >> (8 * i));
    } else {
        block[1] = static_cast<uint8_t>(c);
    }
}

// Hand-made compressed blocks (9-byte header, as the original accepts for any size): literals
// and matches that name a bucket and a length, in the 2-byte or 3-byte form.
class BlockBuilder {
public:
    BlockBuilder& Literals(const std::string& text) {
        for (char ch : text) Token(false, {static_cast<uint8_t>(ch)});
        return *this;
    }
    BlockBuilder& Match(unsigned bucket, unsigned len, bool threeByteForm) {
        const auto lo = static_cast<uint8_t>(bucket << 4), hi = static_cast<uint8_t>(bucket >> 4);
        if (threeByteForm) {
            Token(true, {lo, hi, static_cast<uint8_t>(len)});
        } else {
            Token(true, {static_cast<uint8_t>(lo | (len - 2)), hi});
        }
        return *this;
    }
    Bytes Finish(std::size_t n) const {
        Bytes block = {0x47, 0, 0, 0, 0, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
        for (std::size_t g = 0; g < m_tokens.size(); g += 31) {
            uint32_t ctrl = 0x80000000u;
            for (std::size_t k = g; k < std::min(g + 31, m_tokens.size()); ++k) {
                if (m_tokens[k].first) ctrl |= 1u << (k - g);
            }
            for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(ctrl >> (8 * i)));
            for (std::size_t k = g; k < std::min(g + 31, m_tokens.size()); ++k) {
                block.insert(block.end(), m_tokens[k].second.begin(), m_tokens[k].second.end());
            }
        }
        block.resize(std::max<std::size_t>(block.size(), 18), 0);
        SetCompressedSize(block, block.size());
        return block;
    }

private:
    void Token(bool match, const Bytes& bytes) { m_tokens.emplace_back(match, bytes); }
    std::vector<std::pair<bool, Bytes>> m_tokens;
};

unsigned BucketOf(const char* three) {
    const uint32_t key = static_cast<uint8_t>(three[0]) | static_cast<uint8_t>(three[1]) << 8 |
                         static_cast<uint8_t>(three[2]) << 16;
    return (key ^ (key >> 12)) & 0xFFF;
}

struct Generator {
    const char* name;
    std::function<Bytes(std::size_t, std::mt19937&)> make;
};

const std::vector<Generator>& Generators() {
    static const std::vector<Generator> gens = {
        {"random",
         [](std::size_t n, std::mt19937& rng) {
             Bytes b(n);
             for (auto& x : b) x = static_cast<uint8_t>(rng());
             return b;
         }},
        {"zeros", [](std::size_t n, std::mt19937&) { return Bytes(n, 0); }},
        {"text",
         [](std::size_t n, std::mt19937& rng) {
             static const char* words[] = {"the ", "block ", "of ", "snapshot ", "agent ", "server ",
                                           "and ", "a ", "restore\n", "volume, ", "is ", "backup. "};
             std::string s;
             while (s.size() < n) s += words[rng() % 12];
             return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
         }},
        {"four symbols",
         [](std::size_t n, std::mt19937& rng) {
             Bytes b(n);
             for (auto& x : b) x = static_cast<uint8_t>("wxyz"[rng() % 4]);
             return b;
         }},
        {"period 2",
         [](std::size_t n, std::mt19937&) {
             Bytes b(n);
             for (std::size_t i = 0; i < n; ++i) b[i] = i % 2 ? 0xFF : 0x00;
             return b;
         }},
        {"period 3",
         [](std::size_t n, std::mt19937&) {
             Bytes b(n);
             for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("abc"[i % 3]);
             return b;
         }},
        {"runs",
         [](std::size_t n, std::mt19937& rng) {
             Bytes b;
             while (b.size() < n) b.insert(b.end(), 1 + rng() % 300, static_cast<uint8_t>(rng()));
             b.resize(n);
             return b;
         }},
        {"random then zeros",
         [](std::size_t n, std::mt19937& rng) {
             Bytes b(n, 0);
             for (std::size_t i = 0; i < n / 2; ++i) b[i] = static_cast<uint8_t>(rng());
             return b;
         }},
    };
    return gens;
}

// Every size from 1 to 300, then sizes spread up to 70000, and the edges of the header forms,
// of a 4 KiB block and of 64 KiB.
std::vector<std::size_t> RoundTripSizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 1; n <= 300; ++n) sizes.push_back(n);
    for (std::size_t n = 301; n < 70000; n = n * 11 / 10 + 7) sizes.push_back(n);
    for (std::size_t n : {1023u, 1024u, 4095u, 4096u, 4097u, 8191u, 8192u, 65535u, 65536u, 65537u, 70000u})
        sizes.push_back(n);
    return sizes;
}

TEST(QuickLZ, ReportsTheBuildSettings) {
    const std::pair<int, int> settings[] = {{0, 1}, {1, 69648}, {2, 36880}, {3, 0}, {6, 1}, {7, 1},
                                            {8, 4}, {9, 1},     {4, -1},    {5, -1}, {10, -1}, {-1, -1}};
    for (const auto& s : settings) EXPECT_EQ(qlz_get_setting(s.first), s.second) << "setting " << s.first;
}

TEST(QuickLZ, CompressesNothingForEmptyOrOversizedInput) {
    Bytes scratch(QLZ_SCRATCH_COMPRESS);
    Bytes in(1, 'x'), out(1 + QLZ_MAX_OVERHEAD);
    EXPECT_EQ(qlz_compress(in.data(), out.data(), 0, scratch.data()), 0u);
    // The input is not even read: only one byte of it exists.
    EXPECT_EQ(qlz_compress(in.data(), out.data(), QLZ_MAX_INPUT + 1, scratch.data()), 0u);
}

// Both directions against every reference vector, twice (the second time in reverse order)
// with one pair of scratch areas that start full of garbage and are never cleared.
TEST(QuickLZVectors, EveryInputGivesItsBlockAndEveryBlockItsInput) {
    auto rows = ReadTsv(VectorDir() / "MANIFEST.tsv");
    ASSERT_GE(rows.size(), 70u);
    Bytes cs = Garbage(QLZ_SCRATCH_COMPRESS, 1), ds = Garbage(QLZ_SCRATCH_DECOMPRESS, 2);
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row[0]);
            ASSERT_EQ(row.size(), 5u);
            const Bytes raw = ReadBytes(VectorDir() / (row[0] + ".raw"));
            const Bytes block = ReadBytes(VectorDir() / (row[0] + ".qlz"));
            ASSERT_EQ(raw.size(), std::stoul(row[1]));
            ASSERT_EQ(block.size(), std::stoul(row[2]));
            ASSERT_EQ(block[0], std::stoul(row[3], nullptr, 16));

            EXPECT_EQ(Compress(raw, cs), block);

            EXPECT_EQ(qlz_header_length(block.data()), raw.size() >= 216 ? 9u : 3u);
            EXPECT_EQ(qlz_size_compressed(block.data()), block.size());
            EXPECT_EQ(qlz_size_decompressed(block.data()), raw.size());
            Bytes out;
            EXPECT_EQ(Decompress(block, ds, &out), raw.size());
            EXPECT_TRUE(out == raw);
        }
        std::reverse(rows.begin(), rows.end());
    }
}

// The corrupt set, with a decompression scratch whose table was just filled by a genuine
// block: a bucket left from that block must not make a match of the next one resolvable.
TEST(QuickLZCorrupt, RefusesWhatTheOriginalRefusesAndDecodesTheCraftedBlock) {
    const auto rows = ReadTsv(VectorDir() / "corrupt/EXPECT.tsv");
    ASSERT_GE(rows.size(), 6u);
    const Bytes primer = ReadBytes(VectorDir() / "blk_text.qlz");
    Bytes ds(QLZ_SCRATCH_DECOMPRESS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        const Bytes block = ReadBytes(VectorDir() / "corrupt" / (row[0] + ".qlz"));
        ASSERT_EQ(block.size(), std::stoul(row[1]));
        const std::size_t expected = std::stoul(row[2]);
        // Room exactly as the header states, then far more.
        for (std::size_t capacity : {qlz_size_decompressed(block.data()), std::size_t(1) << 16}) {
            ASSERT_EQ(Decompress(primer, ds), 4096u);
            Bytes out;
            const std::size_t got = Decompress(block, block.size(), capacity, ds, &out);
            if (expected == 0) {
                EXPECT_EQ(got, 0u) << "capacity " << capacity;
            } else {
                EXPECT_EQ(got, expected);
                EXPECT_TRUE(out == ReadBytes(VectorDir() / "corrupt" / (row[0] + ".raw")));
            }
        }
    }
}

// Headers and tokens no genuine block has, each made from a block that decodes.
TEST(QuickLZDecompress, RefusesMalformedHeadersAndTokens) {
    struct Case {
        const char* what;
        const char* base;
        std::function<void(Bytes& block, std::size_t& available, std::size_t& capacity)> edit;
    };
    const Case cases[] = {
        {"level 2", "len00024_shortrun", [](Bytes& b, std::size_t&, std::size_t&) { b[0] = 0x49; }},
        {"level 3", "blk_text", [](Bytes& b, std::size_t&, std::size_t&) { b[0] = 0x4F; }},
        {"streaming buffer", "len00024_shortrun", [](Bytes& b, std::size_t&, std::size_t&) { b[0] = 0x55; }},
        {"bit 6 clear", "len00024_shortrun", [](Bytes& b, std::size_t&, std::size_t&) { b[0] = 0x05; }},
        {"bit 7 set", "blk_random", [](Bytes& b, std::size_t&, std::size_t&) { b[0] = 0xC6; }},
        {"decompressed size 0", "len00024_shortrun", [](Bytes& b, std::size_t&, std::size_t&) { b[2] = 0; }},
        {"output one byte short", "blk_text", [](Bytes&, std::size_t&, std::size_t& cap) { --cap; }},
        {"block one byte short", "blk_text", [](Bytes&, std::size_t& avail, std::size_t&) { --avail; }},
        {"stored block one byte short", "blk_random", [](Bytes&, std::size_t& avail, std::size_t&) { --avail; }},
        {"nothing", "len00024_shortrun", [](Bytes&, std::size_t& avail, std::size_t&) { avail = 0; }},
        {"short header cut", "len00024_shortrun", [](Bytes&, std::size_t& avail, std::size_t&) { avail = 2; }},
        {"long header cut", "blk_text", [](Bytes&, std::size_t& avail, std::size_t&) { avail = 8; }},
        {"stored size above header + n", "len00042_rand",
         [](Bytes& b, std::size_t&, std::size_t&) {
             b.push_back(0);
             SetCompressedSize(b, b.size());
         }},
        {"stored size below header + n", "len00042_rand",
         [](Bytes& b, std::size_t&, std::size_t&) { SetCompressedSize(b, b.size() - 1); }},
        {"long stored size above header + n", "blk_random",
         [](Bytes& b, std::size_t&, std::size_t&) {
             b.push_back(0);
             SetCompressedSize(b, b.size());
         }},
        {"compressed block below header + 9", "len00001_text",
         [](Bytes& b, std::size_t& avail, std::size_t&) {
             SetCompressedSize(b, 11);
             avail = 11;
         }},
        // blk_zeros: control word at 9, four literals at 13, then 3-byte matches "00 00 FF".
        {"3-byte length 0", "blk_zeros", [](Bytes& b, std::size_t&, std::size_t&) { b[19] = 0; }},
        {"3-byte length 2", "blk_zeros", [](Bytes& b, std::size_t&, std::size_t&) { b[19] = 2; }},
        {"match leaves 3 bytes", "len00017_zero",
         [](Bytes& b, std::size_t&, std::size_t&) { b[11] = 0x08; }},  // length 10 at 4 of 17
    };
    Bytes ds = Garbage(QLZ_SCRATCH_DECOMPRESS, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = ReadBytes(VectorDir() / (std::string(c.base) + ".qlz"));
        std::size_t available = block.size();
        std::size_t capacity = qlz_size_decompressed(block.data());
        ASSERT_EQ(Decompress(block, available, capacity, ds), capacity) << "the unedited block decodes";
        c.edit(block, available, capacity);
        EXPECT_EQ(Decompress(block, available, capacity, ds), 0u);
    }
}

// Hand-made blocks at the limits of a match: a 3-byte form of any length from 3 is decoded as
// the original does; below 3, or leaving fewer than 4 bytes after it, the block is refused.
TEST(QuickLZDecompress, MatchLimitsOnHandMadeBlocks) {
    const unsigned abc = BucketOf("abc");
    struct Case {
        const char* what;
        Bytes block;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"3-byte form, length 3", BlockBuilder().Literals("abcdefgh").Match(abc, 3, true).Literals("0123456789").Finish(21),
         "abcdefghabc0123456789"},
        {"3-byte form, length 2", BlockBuilder().Literals("abcdefgh").Match(abc, 2, true).Literals("0123456789").Finish(20),
         nullptr},
        {"3-byte form, length 0", BlockBuilder().Literals("abcdefgh").Match(abc, 0, true).Literals("0123456789X").Finish(19),
         nullptr},
        {"4 bytes after the match", BlockBuilder().Literals("abcdefgh").Match(abc, 7, false).Literals("0123").Finish(19),
         "abcdefghabcdefg0123"},
        {"3 bytes after the match", BlockBuilder().Literals("abcdefgh").Match(abc, 8, false).Literals("012").Finish(19),
         nullptr},
        {"bucket of other bytes", BlockBuilder().Literals("abcdefgh").Match(BucketOf("xyz"), 3, false).Literals("0123456789").Finish(21),
         nullptr},
        {"bucket of the bytes 3 back", BlockBuilder().Literals("abcdefgh").Match(BucketOf("fgh"), 3, false).Literals("0123456789").Finish(21),
         "abcdefghfgh0123456789"},
        {"bucket of the bytes 2 back", BlockBuilder().Literals("abcdefgh").Match(BucketOf("gha"), 3, false).Literals("0123456789").Finish(21),
         nullptr},
    };
    Bytes ds = Garbage(QLZ_SCRATCH_DECOMPRESS, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        const std::size_t got = Decompress(c.block, ds, &out);
        if (c.expected) {
            EXPECT_EQ(got, std::strlen(c.expected));
            EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
        } else {
            EXPECT_EQ(got, 0u);
        }
    }
}

// Every prefix of a block is refused: with its size field intact (the block is longer than
// what is there) and with the field lowered to the prefix (the body runs out).
TEST(QuickLZDecompress, RefusesEveryTruncation) {
    Bytes ds(QLZ_SCRATCH_DECOMPRESS);
    for (const char* name : {"len00001_text", "len00011_zero", "len00024_shortrun", "len00044_rand", "len00217_text",
                             "blk_zeros", "blk_runs", "ext4_blk0", "len00042_rand", "blk_random"}) {
        SCOPED_TRACE(name);
        const Bytes block = ReadBytes(VectorDir() / (std::string(name) + ".qlz"));
        const std::size_t n = qlz_size_decompressed(block.data());
        for (std::size_t k = 0; k < block.size(); ++k) {
            Bytes cut(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(k));
            EXPECT_EQ(Decompress(cut, k, n, ds), 0u) << "prefix " << k;
            if (k >= qlz_header_length(block.data())) {
                SetCompressedSize(cut, k);
                EXPECT_EQ(Decompress(cut, k, n, ds), 0u) << "prefix " << k << " with its size";
            }
        }
    }
}

// Single-byte changes anywhere in a block: the decoder answers 0 or the stated size and, under
// the sanitizers, never touches memory outside the block, the output and the scratch.
TEST(QuickLZDecompress, StaysInBoundsOnEveryByteChange) {
    Bytes ds(QLZ_SCRATCH_DECOMPRESS);
    for (const char* name : {"len00017_zero", "len00024_shortrun", "len00217_text", "ext4_blk1", "blk_runs",
                             "blk_text", "corrupt/crafted_ok"}) {
        SCOPED_TRACE(name);
        const Bytes block = ReadBytes(VectorDir() / (std::string(name) + ".qlz"));
        const std::size_t n = qlz_size_decompressed(block.data());
        for (std::size_t i = 0; i < block.size(); ++i) {
            for (uint8_t x : {0x01, 0x02, 0x10, 0x80, 0xFF}) {
                Bytes changed = block;
                changed[i] ^= x;
                const std::size_t got = Decompress(changed, changed.size(), n, ds);
                if (got != 0) {
                    EXPECT_EQ(got, qlz_size_decompressed(changed.data())) << "byte " << i << " ^ " << int(x);
                }
            }
        }
    }
}

// Generated inputs of many sizes and kinds: the block stays within size + 400 bytes, its header
// tells its form and sizes, and it decodes to the input.
TEST(QuickLZRoundTrip, GeneratedInputsOfManySizes) {
    Bytes cs = Garbage(QLZ_SCRATCH_COMPRESS, 4), ds = Garbage(QLZ_SCRATCH_DECOMPRESS, 5);
    std::mt19937 rng(42);
    for (const auto& gen : Generators()) {
        for (std::size_t n : RoundTripSizes()) {
            SCOPED_TRACE(std::string(gen.name) + " " + std::to_string(n));
            const Bytes in = gen.make(n, rng);
            const Bytes block = Compress(in, cs);
            ASSERT_GT(block.size(), 0u);
            ASSERT_LE(block.size(), n + QLZ_MAX_OVERHEAD);
            const std::size_t header = n >= 216 ? 9 : 3;
            ASSERT_EQ(block[0] & ~1, n >= 216 ? 0x46 : 0x44);
            ASSERT_EQ(qlz_size_compressed(block.data()), block.size());
            ASSERT_EQ(qlz_size_decompressed(block.data()), n);
            if (!(block[0] & 1)) {
                ASSERT_EQ(block.size(), header + n);
                ASSERT_TRUE(std::equal(in.begin(), in.end(), block.begin() + header));
            }
            Bytes out;
            ASSERT_EQ(Decompress(block, ds, &out), n);
            ASSERT_TRUE(out == in);
        }
    }
}

// A scratch carried from block to block gives the bytes a fresh zeroed one gives.
TEST(QuickLZRoundTrip, ReusedScratchGivesTheSameBlocks) {
    Bytes reused = Garbage(QLZ_SCRATCH_COMPRESS, 6);
    std::mt19937 rng(9);
    for (int round = 0; round < 3; ++round) {
        for (const auto& gen : Generators()) {
            for (std::size_t n : {40u, 4096u, 65536u}) {
                SCOPED_TRACE(std::string(gen.name) + " " + std::to_string(n));
                const Bytes in = gen.make(n, rng);
                Bytes fresh(QLZ_SCRATCH_COMPRESS);
                EXPECT_TRUE(Compress(in, reused) == Compress(in, fresh));
            }
        }
    }
}

}  // namespace

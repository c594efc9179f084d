#include "pipeline/QuickLZ.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Block layout.
constexpr std::size_t kShortHeader = 3;
constexpr std::size_t kLongHeader = 9;
constexpr std::size_t kLongHeaderFrom = 216;  // inputs of this size and more get the 9-byte header
constexpr std::size_t kMinBody = 9;           // shorter bodies are padded to this length
constexpr uint8_t kCompressedBit = 0x01;
constexpr uint8_t kLongHeaderBit = 0x02;
constexpr uint8_t kFixedBits = 0x44;  // bit 6 always set, level 1 in bits 2-3, no streaming buffer
constexpr uint8_t kFixedMask = 0xFC;

// Body: groups of a 32-bit control word and up to 31 tokens; bit k flags token k a match.
constexpr unsigned kGroupTokens = 31;
constexpr uint32_t kGroupMark = 0x80000000u;
constexpr std::size_t kMaxShortMatch = 17;  // longer matches take the 3-byte form
constexpr std::size_t kMaxMatch = 255;
constexpr std::size_t kTailLiterals = 11;  // matches start at most this far before the end
constexpr std::size_t kMatchTail = 4;      // at least this many bytes follow a match

// Both sides keep one position per hash bucket, stored as position + 1 (0: empty); the
// compressor keeps the three bytes found there beside it, in the upper half of the entry.
constexpr std::size_t kBuckets = 4096;
constexpr std::size_t kTableAlign = 64;
constexpr std::size_t kDecodeTableBytes = kBuckets * sizeof(uint32_t);
constexpr std::size_t kEncodeTableBytes = kBuckets * sizeof(uint64_t);
static_assert(kDecodeTableBytes + kTableAlign - 1 <= QLZ_SCRATCH_DECOMPRESS, "decompression scratch too small");
static_assert(kEncodeTableBytes + kTableAlign - 1 <= QLZ_SCRATCH_COMPRESS, "compression scratch too small");

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void store32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// The three bytes at `p` (the caller guarantees a fourth readable byte after them).
inline uint32_t key3(const uint8_t* p) { return load32(p) & 0xFFFFFFu; }

inline uint32_t bucketOf(uint32_t key) { return (key ^ (key >> 12)) & (kBuckets - 1); }

template <typename Entry>
inline Entry* tableIn(void* scratch) {
    const auto a = reinterpret_cast<std::uintptr_t>(scratch);
    return reinterpret_cast<Entry*>((a + kTableAlign - 1) & ~std::uintptr_t(kTableAlign - 1));
}

inline std::size_t headerLengthFor(std::size_t n) { return n >= kLongHeaderFrom ? kLongHeader : kShortHeader; }

void writeHeader(uint8_t* dst, bool compressed, std::size_t c, std::size_t n) {
    const uint8_t kind = kFixedBits | (compressed ? kCompressedBit : 0);
    if (n >= kLongHeaderFrom) {
        dst[0] = kind | kLongHeaderBit;
        store32(dst + 1, static_cast<uint32_t>(c));
        store32(dst + 5, static_cast<uint32_t>(n));
    } else {
        dst[0] = kind;
        dst[1] = static_cast<uint8_t>(c);
        dst[2] = static_cast<uint8_t>(n);
    }
}

// Length of the match of `a` (earlier) and `b`, whose first three bytes are equal, at most `cap`
// (at least 7); reads nothing at or past b + cap.
inline std::size_t matchLength(const uint8_t* a, const uint8_t* b, std::size_t cap) {
    std::size_t j = 3;
    for (; j + 8 <= cap; j += 8) {
        const uint64_t diff = load64(a + j) ^ load64(b + j);
        if (diff != 0) return j + static_cast<std::size_t>(__builtin_ctzll(diff)) / 8;
    }
    while (j < cap && a[j] == b[j]) ++j;
    return j;
}

// in[p-3 .. p+2] are one byte repeated: a match one byte back is then taken as a run.
inline bool isRun(const uint8_t* in, std::size_t p) {
    const uint8_t b = in[p];
    return in[p - 3] == b && in[p - 2] == b && in[p - 1] == b && in[p + 1] == b && in[p + 2] == b;
}

// Writes the body of a compressed block at `body` and returns its length, or 0 when the input
// does not compress well enough and is to be stored instead.
std::size_t compressBody(const uint8_t* in, std::size_t n, uint8_t* body, uint64_t* table) {
    uint8_t* ctrlAt = body;
    uint8_t* out = body + 4;
    uint32_t ctrl = 0;
    unsigned tokens = 0;
    std::size_t p = 0;

    if (n >= kTailLiterals) {
        std::memset(table, 0, kEncodeTableBytes);
        const std::size_t lastMatchStart = n - kTailLiterals;
        const std::size_t threeQuarters = 3 * (n / 4);
        std::size_t literals = 0;  // literals since the last match
        while (p <= lastMatchStart) {
            if (tokens == kGroupTokens) {
                const auto produced = static_cast<std::size_t>(out - body);
                if (p > threeQuarters && produced > p - p / 32) return 0;
                store32(ctrlAt, ctrl | kGroupMark);
                ctrlAt = out;
                out += 4;
                ctrl = 0;
                tokens = 0;
            }
            const uint32_t key = key3(in + p);
            const uint32_t bucket = bucketOf(key);
            const uint64_t entry = table[bucket];
            table[bucket] = static_cast<uint64_t>(key) << 32 | (p + 1);
            if (static_cast<uint32_t>(entry >> 32) == key && static_cast<uint32_t>(entry) != 0) {
                const std::size_t o = static_cast<uint32_t>(entry) - 1;
                if (p - o >= 3 || (o + 1 == p && literals >= 3 && p >= 4 && isRun(in, p))) {
                    const std::size_t len = matchLength(in + o, in + p, std::min(kMaxMatch, n - kMatchTail - p));
                    out[0] = static_cast<uint8_t>(bucket << 4);
                    out[1] = static_cast<uint8_t>(bucket >> 4);
                    if (len <= kMaxShortMatch) {
                        out[0] |= static_cast<uint8_t>(len - 2);
                        out += 2;
                    } else {
                        out[2] = static_cast<uint8_t>(len);
                        out += 3;
                    }
                    ctrl |= 1u << tokens;
                    ++tokens;
                    p += len;
                    literals = 0;
                    continue;
                }
            }
            *out++ = in[p++];
            ++tokens;
            ++literals;
        }
    }

    for (; p < n; ++p) {
        if (tokens == kGroupTokens) {
            store32(ctrlAt, ctrl | kGroupMark);
            ctrlAt = out;
            out += 4;
            ctrl = 0;
            tokens = 0;
        }
        *out++ = in[p];
        ++tokens;
    }
    store32(ctrlAt, ctrl | kGroupMark);

    auto length = static_cast<std::size_t>(out - body);
    if (length < kMinBody) {
        std::memset(out, 0, kMinBody - length);
        length = kMinBody;
    }
    return length;
}

inline void copy4(uint8_t* to, const uint8_t* from) {
    uint32_t v;
    std::memcpy(&v, from, 4);
    std::memcpy(to, &v, 4);
}

inline void copy8(uint8_t* to, const uint8_t* from) {
    uint64_t v;
    std::memcpy(&v, from, 8);
    std::memcpy(to, &v, 8);
}

// Copies a match forward from `from`, at least 3 bytes before `to`, so that an overlapping copy
// repeats the pattern. Works in whole words: it may write up to 3 bytes past `len`, which the
// caller provides (every match leaves 4 bytes of output after it) and later overwrites.
inline void copyMatch(uint8_t* to, const uint8_t* from, std::size_t len) {
    const auto distance = static_cast<std::size_t>(to - from);
    std::size_t j = 0;
    if (distance >= 8) {
        for (; j + 8 <= len; j += 8) copy8(to + j, from + j);
        if (j < len) {
            copy4(to + j, from + j);
            if (j + 4 < len) copy4(to + j + 4, from + j + 4);
        }
    } else if (distance >= 4) {
        for (; j < len; j += 4) copy4(to + j, from + j);
    } else {
        // Three bytes back: each word's fourth byte is rewritten by the next step.
        for (; j < len; j += 3) copy4(to + j, to + j - 3);
    }
}

// Decodes the body [s, end) into exactly n bytes at dst; false when the body is corrupt.
// Every read stays inside [s, end) and every write inside dst[0, n).
bool decodeBody(const uint8_t* s, const uint8_t* const end, uint8_t* const dst, const std::size_t n,
                uint32_t* const table) {
    std::memset(table, 0, kDecodeTableBytes);
    // Literals of the token loop lie before this position; the first one at or after it starts
    // the closing run of literals.
    const std::size_t closingFrom = n > kTailLiterals ? n - kTailLiterals : 0;
    std::size_t p = 0;     // next output position
    std::size_t next = 0;  // first output position not yet entered in the table (or skipped)
    uint32_t ctrl = 0;
    unsigned bits = 0;  // tokens left in the current group

    // p + 4 <= n holds at every token start (a match leaves 4 bytes after it, token-loop
    // literals end before n - 11), and each token start needs 4 block bytes from there on.
    for (;;) {
        if (bits == 0) {
            if (end - s < 4) return false;
            ctrl = load32(s);
            s += 4;
            bits = kGroupTokens;
        }
        if (end - s < 4) return false;

        if (ctrl & 1) {
            const uint32_t bucket = (s[0] >> 4) | (static_cast<uint32_t>(s[1]) << 4);
            std::size_t len = s[0] & 15u;
            if (len != 0) {
                len += 2;
                s += 2;
            } else {
                len = s[2];
                s += 3;
                if (len < 3) return false;
            }
            if (len + kMatchTail > n - p) return false;
            // Positions up to p - 3 are entered before the look-up, the visited ones after
            // that only once the match is copied; the rest of the match is never entered.
            for (; next + 3 <= p; ++next) table[bucketOf(key3(dst + next))] = static_cast<uint32_t>(next + 1);
            const uint32_t entry = table[bucket];
            if (entry == 0 || p - (entry - 1) < 3) return false;  // empty, or (never) too close
            copyMatch(dst + p, dst + (entry - 1), len);
            for (; next <= p; ++next) table[bucketOf(key3(dst + next))] = static_cast<uint32_t>(next + 1);
            p += len;
            next = p;
            ctrl >>= 1;
            --bits;
            continue;
        }

        if (p >= closingFrom) break;
        // A run of literals, cut at the closing run; each needs 4 block bytes from its own.
        unsigned run = ctrl != 0 ? static_cast<unsigned>(__builtin_ctz(ctrl)) : 32u;
        run = std::min(run, bits);
        const std::size_t take = std::min<std::size_t>(run, closingFrom - p);
        const auto left = static_cast<std::size_t>(end - s);
        if (left < take + 3) return false;
        if (left >= take + 7) {
            // Whole words: up to 7 bytes past the run, below n - 4 and rewritten later.
            for (std::size_t j = 0; j < take; j += 8) copy8(dst + p + j, s + j);
        } else {
            std::memcpy(dst + p, s, take);
        }
        p += take;
        s += take;
        ctrl >>= take;
        bits -= static_cast<unsigned>(take);
    }

    // Closing run: literals up to the end, skipping the control word that opens each group.
    for (;;) {
        if (s >= end) return false;
        dst[p++] = *s++;
        if (p == n) return true;
        if (--bits == 0) {
            if (end - s < 4) return false;
            s += 4;
            bits = kGroupTokens;
        }
    }
}

}  // namespace

int qlz_get_setting(int setting) {
    switch (setting) {
        case 0: return QLZ_COMPRESSION_LEVEL;
        case 1: return static_cast<int>(QLZ_SCRATCH_COMPRESS);
        case 2: return static_cast<int>(QLZ_SCRATCH_DECOMPRESS);
        case 3: return static_cast<int>(QLZ_STREAMING_BUFFER);
        case 6: return QLZ_MEMORY_SAFE;
        case 7: return QLZ_VERSION_MAJOR;
        case 8: return QLZ_VERSION_MINOR;
        case 9: return QLZ_VERSION_REVISION;
        default: return -1;
    }
}

std::size_t qlz_compress(const void* source, void* destination, std::size_t size, void* scratch) {
    if (size == 0 || size > QLZ_MAX_INPUT) return 0;
    const auto* in = static_cast<const uint8_t*>(source);
    auto* dst = static_cast<uint8_t*>(destination);
    const std::size_t header = headerLengthFor(size);
    const std::size_t body = compressBody(in, size, dst + header, tableIn<uint64_t>(scratch));
    if (body == 0) {
        std::memcpy(dst + header, in, size);
        writeHeader(dst, false, header + size, size);
        return header + size;
    }
    writeHeader(dst, true, header + body, size);
    return header + body;
}

std::size_t qlz_header_length(const void* block) {
    return (static_cast<const uint8_t*>(block)[0] & kLongHeaderBit) ? kLongHeader : kShortHeader;
}

std::size_t qlz_size_compressed(const void* block) {
    const auto* b = static_cast<const uint8_t*>(block);
    return (b[0] & kLongHeaderBit) ? load32(b + 1) : b[1];
}

std::size_t qlz_size_decompressed(const void* block) {
    const auto* b = static_cast<const uint8_t*>(block);
    return (b[0] & kLongHeaderBit) ? load32(b + 5) : b[2];
}

std::size_t qlz_decompress(const void* block, std::size_t available, void* destination, std::size_t capacity,
                           void* scratch) {
    const auto* b = static_cast<const uint8_t*>(block);
    auto* dst = static_cast<uint8_t*>(destination);
    if (available < kShortHeader) return 0;
    const std::size_t header = qlz_header_length(b);
    if (available < header || (b[0] & kFixedMask) != kFixedBits) return 0;
    const std::size_t c = qlz_size_compressed(b);
    const std::size_t n = qlz_size_decompressed(b);
    if (n == 0 || n > capacity || c > available) return 0;
    if (!(b[0] & kCompressedBit)) {
        if (c != header + n) return 0;
        std::memcpy(dst, b + header, n);
        return n;
    }
    if (c < header + kMinBody) return 0;
    return decodeBody(b + header, b + c, dst, n, tableIn<uint32_t>(scratch)) ? n : 0;
}

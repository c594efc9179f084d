/*
 * Converts blocks between their stored form (raw, zlib or QuickLZ) and plain bytes, and MD5 sums
 * and keys between binary and text. A BlockCodec sets up its two zlib streams and QuickLZ scratch
 * buffers once and reuses them for each block, so one object must not be used by two threads at a
 * time. Encode throws when a compressor fails, whereas Decode treats bad input as an expected
 * result and returns false with a reason.
 */
#include "tools/peer/BlockCodec.h"

#include <cstring>
#include <stdexcept>

#include "pipeline/Md5.h"
#include "pipeline/QuickLZ.h"

namespace kyt { namespace peer {

const char* ToString(BlockEncoding encoding) {
    switch (encoding) {
        case BlockEncoding::Raw: return "raw";
        case BlockEncoding::Zlib: return "zlib";
        case BlockEncoding::QuickLz: return "QuickLZ";
    }
    // Reached only for a value that is none of the enumerators.
    return "?";
}

Md5Sum Md5Of(const void* data, std::size_t length) {
    // One digester per thread saves building it for each block and keeps concurrent callers from
    // sharing its state.
    thread_local md5_digester digester;
    Md5Sum sum;
    digester.digest(data, length, sum.data());
    return sum;
}

std::string SumBytes(const Md5Sum& sum) { return std::string(reinterpret_cast<const char*>(sum.data()), sum.size()); }

bool SumFromBytes(const std::string& bytes, Md5Sum& sum) {
    // The length is checked before the copy, so on false the caller's sum is left as it was.
    if (bytes.size() != sum.size()) return false;
    std::memcpy(sum.data(), bytes.data(), sum.size());
    return true;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would give a negative index after the shift. Byte 0xaf
    // gives 10 and 15, hence "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Unhex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        // hexValue returns -1 for a non-digit, so this must come before the shift below. The pair
        // "4f" gives 4 << 4 | 15 = 79.
        if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex string: " + hex);
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

BlockCodec::BlockCodec(int zlibLevel)
    : m_qlzCompress(new unsigned char[QLZ_SCRATCH_COMPRESS]), m_qlzDecompress(new unsigned char[QLZ_SCRATCH_DECOMPRESS]) {
    // zlib reads the allocator fields during init; null there selects its default allocator.
    std::memset(&m_deflate, 0, sizeof m_deflate);
    std::memset(&m_inflate, 0, sizeof m_inflate);
    if (deflateInit(&m_deflate, zlibLevel) != Z_OK) {
        throw std::invalid_argument("zlib refuses compression level " + std::to_string(zlibLevel));
    }
    if (inflateInit(&m_inflate) != Z_OK) {
        // The destructor does not run when a constructor throws, so the deflate stream has to be
        // released here.
        deflateEnd(&m_deflate);
        throw std::runtime_error("cannot create a zlib inflate stream");
    }
}

BlockCodec::~BlockCodec() {
    deflateEnd(&m_deflate);
    inflateEnd(&m_inflate);
}

void BlockCodec::Encode(const void* block, std::size_t length, BlockEncoding encoding, std::string& out) {
    switch (encoding) {
        case BlockEncoding::Raw:
            out.assign(static_cast<const char*>(block), length);
            return;
        case BlockEncoding::Zlib: {
            // With room for the worst case, a single deflate call with Z_FINISH can complete the
            // stream.
            out.resize(deflateBound(&m_deflate, length));
            deflateReset(&m_deflate);
            m_deflate.next_in = static_cast<Bytef*>(const_cast<void*>(block));
            m_deflate.avail_in = static_cast<uInt>(length);
            m_deflate.next_out = reinterpret_cast<Bytef*>(&out[0]);
            m_deflate.avail_out = static_cast<uInt>(out.size());
            if (deflate(&m_deflate, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate failed");
            // avail_out is the unused space: a buffer of 4109 bytes with 3000 left shrinks to
            // 1109.
            out.resize(out.size() - m_deflate.avail_out);
            return;
        }
        case BlockEncoding::QuickLz: {
            out.resize(length + QLZ_MAX_OVERHEAD);
            const std::size_t n = qlz_compress(block, &out[0], length, m_qlzCompress.get());
            if (n == 0) throw std::runtime_error("QuickLZ cannot compress a block of " + std::to_string(length) + " bytes");
            out.resize(n);
            return;
        }
    }
}

// Returns true only if the stored bytes decode to exactly blockSize bytes. On false, why holds the
// reason and out may hold partial data, so it must not be used.
bool BlockCodec::Decode(const std::string& stored, BlockEncoding encoding, uint32_t blockSize, std::string& out,
                        std::string& why) {
    const std::string size = std::to_string(stored.size());
    switch (encoding) {
        case BlockEncoding::Raw:
            if (stored.size() != blockSize) {
                why = "a raw block of " + size + " bytes";
                return false;
            }
            out = stored;
            return true;
        case BlockEncoding::Zlib: {
            out.resize(blockSize);
            inflateReset(&m_inflate);
            m_inflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
            m_inflate.avail_in = static_cast<uInt>(stored.size());
            m_inflate.next_out = reinterpret_cast<Bytef*>(&out[0]);
            m_inflate.avail_out = blockSize;
            const int rc = inflate(&m_inflate, Z_FINISH);
            const uint64_t produced = blockSize - m_inflate.avail_out;
            // All three conditions matter: the stream ended, it filled the block exactly, and no
            // input was left over.
            if (rc == Z_STREAM_END && produced == blockSize && m_inflate.avail_in == 0) return true;
            if (rc == Z_STREAM_END) {
                // With a block size of 4096 and 96 bytes of output unused, this reports "a zlib
                // stream of 4000 bytes".
                why = produced != blockSize ? "a zlib stream of " + std::to_string(produced) + " bytes"
                                            : std::to_string(m_inflate.avail_in) + " bytes after the zlib stream";
            } else if (m_inflate.avail_out == 0 && m_inflate.avail_in > 0) {
                why = "a zlib stream longer than the block";
            } else {
                why = std::string("a broken zlib stream (") + (m_inflate.msg ? m_inflate.msg : "truncated") + ", " +
                      std::to_string(produced) + " bytes decoded)";
            }
            return false;
        }
        case BlockEncoding::QuickLz: {
            // The empty test comes first because the header length is read from the data itself.
            if (stored.empty() || stored.size() < qlz_header_length(stored.data())) {
                why = "a QuickLZ block of " + size + " bytes, shorter than its header";
                return false;
            }
            const std::size_t total = qlz_size_compressed(stored.data());
            const std::size_t decoded = qlz_size_decompressed(stored.data());
            // Both sizes in the header must agree with what is expected before decompression
            // starts, since out is sized from blockSize and not from the header.
            if (total != stored.size() || decoded != blockSize) {
                why = "a QuickLZ block of " + size + " bytes whose header states " + std::to_string(total) +
                      " stored and " + std::to_string(decoded) + " decoded bytes";
                return false;
            }
            out.resize(blockSize);
            if (qlz_decompress(stored.data(), stored.size(), &out[0], blockSize, m_qlzDecompress.get()) != blockSize) {
                why = "a corrupt QuickLZ block";
                return false;
            }
            return true;
        }
    }
    why = "an unknown encoding";
    return false;
}

}}  // namespace kyt::peer

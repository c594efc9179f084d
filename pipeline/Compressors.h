// One-shot block compressors of the encode transformer: none, zlib (a deflate stream reset per
// block) and QuickLZ level 1 (with its scratch area). compress() answers whether the block was
// stored compressed and how long the output is; a block that does not shrink stays raw.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>
#include <zlib.h>

#include "pipeline/BlockStream.h"

namespace async { namespace options {

enum CompressionAlgorithm { CompressionNone = 0, CompressionZlib = 1, CompressionQuickLZ = 2 };

}}  // namespace async::options

class null_compressor {
public:
    bool compress(const unsigned char*, std::size_t, unsigned char*, std::size_t, std::size_t&) { return false; }
};

class zlib_compressor {
public:
    // Throws std::invalid_argument for a level outside -1..9, AgentException when the stream
    // cannot be made.
    explicit zlib_compressor(int level);
    // Output room is the input length: success only on Z_STREAM_END (output may equal the input).
    bool compress(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t window,
                  std::size_t& out_size);

    static bool valid_level(int level) { return level >= -1 && level <= 9; }

private:
    std::shared_ptr<z_stream> stream_;
};

class quicklz_compressor {
public:
    // Allocates the cache-aligned, zero-filled scratch area and prints QuickLZ's build settings.
    quicklz_compressor();
    // The window must hold size + 400 bytes; success when 0 < result < size.
    bool compress(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t window,
                  std::size_t& out_size);

    // "QuickLZ version(1.4.1) Level(1) ScratchCompress(69648) ..." from the codec's settings.
    static std::string settings_line();

private:
    shared_buffer scratch_;
};

typedef std::variant<null_compressor, zlib_compressor, quicklz_compressor> block_compressor;

block_compressor make_compressor(async::options::CompressionAlgorithm algorithm, int level);

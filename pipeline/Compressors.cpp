/*
 * Compresses single blocks with zlib or QuickLZ and reports whether the result may replace the raw
 * bytes. make_compressor picks one by algorithm and returns it in a variant. The zlib stream and
 * the QuickLZ scratch area are reused from block to block, and copies of a compressor share them,
 * so two copies must not compress at the same time.
 */
#include "pipeline/Compressors.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <tbb/cache_aligned_allocator.h>

#include "common/Exceptions.h"
#include "pipeline/QuickLZ.h"
#include "pipeline/Verify.h"

zlib_compressor::zlib_compressor(int level) {
    if (!valid_level(level)) throw std::invalid_argument("zlib compression level must be between -1 and 9");
    std::unique_ptr<z_stream> stream(new z_stream);
    std::memset(stream.get(), 0, sizeof(z_stream));
    if (deflateInit(stream.get(), level) != Z_OK) KYT_THROW(AgentException, "Could not initialise zlib compression");
    // The stream stays at one heap address because zlib's internal state points back to it; moving
    // the z_stream itself would break later calls.
    stream_.reset(stream.release(), [](z_stream* s) {
        deflateEnd(s);
        delete s;
    });
}

bool zlib_compressor::compress(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t window,
                               std::size_t& out_size) {
    KYT_VERIFY(window >= size);
    z_stream& s = *stream_;
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out;
    // Offers only size bytes even if the window is larger, so a 4096-byte block that would need
    // 4100 runs out of room, misses Z_STREAM_END and stays raw.
    s.avail_out = static_cast<uInt>(size);
    const int rc = deflate(&s, Z_FINISH);
    out_size = size - s.avail_out;
    // Runs after a failed block too, so the next one starts with a fresh stream.
    deflateReset(&s);
    return rc == Z_STREAM_END;
}

quicklz_compressor::quicklz_compressor() {
    tbb::cache_aligned_allocator<unsigned char> allocator;
    unsigned char* area = allocator.allocate(QLZ_SCRATCH_COMPRESS);
    std::memset(area, 0, QLZ_SCRATCH_COMPRESS);
    scratch_ = shared_buffer(
        area, [allocator](unsigned char* p) mutable { allocator.deallocate(p, QLZ_SCRATCH_COMPRESS); },
        QLZ_SCRATCH_COMPRESS, QLZ_SCRATCH_COMPRESS);
    std::cout << settings_line() + "\n" << std::flush;
}

std::string quicklz_compressor::settings_line() {
    std::ostringstream line;
    line << "QuickLZ version(" << qlz_get_setting(7) << "." << qlz_get_setting(8) << "." << qlz_get_setting(9)
         << ") "
         << "Level(" << qlz_get_setting(0) << ") "
         << "ScratchCompress(" << qlz_get_setting(1) << ") "
         << "ScratchDecompress(" << qlz_get_setting(2) << ") "
         << "StreamingBuffer(" << qlz_get_setting(3) << ") "
         << "MemorySafe(" << qlz_get_setting(6) << ") ";
    return line.str();
}

bool quicklz_compressor::compress(const unsigned char* in, std::size_t size, unsigned char* out,
                                  std::size_t window, std::size_t& out_size) {
    // QuickLZ can write past the input length on data that does not shrink, so the room must cover
    // its worst case before the result is known.
    KYT_VERIFY(window >= size + QLZ_MAX_OVERHEAD);
    const std::size_t result = qlz_compress(in, out, size, scratch_.get());
    out_size = result;
    return result > 0 && result < size;
}

block_compressor make_compressor(async::options::CompressionAlgorithm algorithm, int level) {
    switch (algorithm) {
        case async::options::CompressionNone: return null_compressor();
        case async::options::CompressionZlib: return zlib_compressor(level);
        case async::options::CompressionQuickLZ: return quicklz_compressor();
    }
    // Reached only by a number cast to the enum that matches none of its values.
    throw std::invalid_argument("unknown compression algorithm");
}

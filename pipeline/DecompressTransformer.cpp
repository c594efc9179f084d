/*
 * Decodes a batch so that each block takes exactly block_size_ bytes, and checks the MD5 sums that
 * came with it. initialize_thread must have run on a thread before transform is called there,
 * since the inflate stream, QuickLZ state and digest live in that thread's context. A batch is
 * taken whole or refused whole: the first bad block makes refuse() clear all the enabled flags, by
 * which the writer recognises it. The reason for the first refusal is kept under mutex_, shared by
 * the threads.
 */
#include "pipeline/DecompressTransformer.h"

#include <cstring>
#include <memory>
#include <new>
#include <zlib.h>

#include "pipeline/BareMetalWriter.h"
#include "pipeline/Md5.h"
#include "pipeline/QuickLZ.h"
#include "pipeline/Verify.h"

struct transform_zlib_or_qlz_decompress::thread_context {
    // The trailing parentheses zero the scratch area.
    thread_context() : scratch(new unsigned char[QLZ_SCRATCH_DECOMPRESS]()) {
        std::memset(&inflater, 0, sizeof inflater);
        if (inflateInit(&inflater) != Z_OK) throw std::bad_alloc();
    }
    ~thread_context() { inflateEnd(&inflater); }
    thread_context(const thread_context&) = delete;
    thread_context& operator=(const thread_context&) = delete;

    std::unique_ptr<unsigned char[]> scratch;  // QuickLZ decompression state
    z_stream inflater;
    md5_digester md5;
    unsigned char sum[16];
};

namespace {

// Why a block stored raw cannot be taken; empty when it holds exactly one block.
std::string raw_size_error(uint32_t size, uint32_t block_size) {
    if (size == block_size) return std::string();
    return "it is stored raw with " + std::to_string(size) + " bytes, not " + std::to_string(block_size);
}

}  // namespace

transform_zlib_or_qlz_decompress::transform_zlib_or_qlz_decompress(uint32_t block_size) : block_size_(block_size) {
    KYT_VERIFY(block_size > 0);
}

transform_zlib_or_qlz_decompress::~transform_zlib_or_qlz_decompress() = default;

void transform_zlib_or_qlz_decompress::initialize_thread() { context_.reset(new thread_context); }

void transform_zlib_or_qlz_decompress::shutdown_thread() { context_.reset(); }

std::string transform_zlib_or_qlz_decompress::first_failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_failure_;
}

void transform_zlib_or_qlz_decompress::refuse(block_stream& blocks, const std::string& why) {
    // The batch belongs to the calling thread, so its flags need no lock; only the shared failure
    // text below does.
    for (uint32_t i = 0; i < blocks.enabled_.size(); ++i) blocks.enabled_.set(i, false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_.load()) {
        // The text is stored before failed_ is set, so whoever sees failed_ true finds the reason
        // in first_failure(). Later refusals do not replace it.
        first_failure_ = why;
        failed_ = true;
    }
}

std::string transform_zlib_or_qlz_decompress::decode(thread_context& context, const block_stream& blocks,
                                                     uint32_t index, const unsigned char* data, uint32_t size,
                                                     unsigned char* out) {
    const std::string want = std::to_string(block_size_);
    if (!blocks.compressed_.test(index)) {
        std::string why = raw_size_error(size, block_size_);
        if (why.empty()) std::memcpy(out, data, size);
        return why;
    }
    // The type bit is 1 for zlib and 0 for QuickLZ, so a clear bit falls through to the QuickLZ
    // part.
    if (blocks.compressed_type_.test(index) == bool(block_stream::zlib)) {
        z_stream& z = context.inflater;
        // An earlier block may have stopped in the middle of its stream, so the inflater is reset
        // before each use.
        if (inflateReset(&z) != Z_OK) return "the inflate stream cannot be reset";
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = size;
        z.next_out = out;
        z.avail_out = block_size_;
        const int rc = inflate(&z, Z_FINISH);
        // Only a stream that ends, fills the slot and uses up its input is taken. With 65536-byte
        // blocks, one giving 65000 bytes leaves avail_out at 536 and is refused as short.
        if (rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0) return std::string();
        if (rc == Z_STREAM_END && z.avail_out != 0)
            return "its zlib stream gives " + std::to_string(block_size_ - z.avail_out) + " bytes, not " + want;
        if (rc == Z_STREAM_END) return "its zlib stream is followed by " + std::to_string(z.avail_in) + " more bytes";
        // The slot is full but the stream has not ended, so more output was still to come.
        if (rc == Z_BUF_ERROR && z.avail_out == 0) return "its zlib stream gives more than " + want + " bytes";
        return "its zlib stream does not decode (inflate returned " + std::to_string(rc) +
               (z.msg ? std::string(": ") + z.msg : std::string()) + ")";
    }
    // QuickLZ: the header must lie within the block and state exactly one block size.
    if (size < 3 || size < qlz_header_length(data))
        return "its QuickLZ block of " + std::to_string(size) + " bytes is shorter than its header";
    const std::size_t stored = qlz_size_compressed(data);
    const std::size_t decoded = qlz_size_decompressed(data);
    if (stored > size)
        return "its QuickLZ header states " + std::to_string(stored) + " stored bytes, more than the " +
               std::to_string(size) + " sent";
    // Checked before decoding, because out has room for one block and the next block's slot
    // follows directly.
    if (decoded != block_size_) return "its QuickLZ header states " + std::to_string(decoded) + " bytes, not " + want;
    if (qlz_decompress(data, size, out, block_size_, context.scratch.get()) != block_size_)
        return "its QuickLZ block does not decode";
    return std::string();
}

void transform_zlib_or_qlz_decompress::transform(asio_block_stream batch) {
    thread_context* context = context_.get();
    KYT_VERIFY(context != nullptr);
    block_stream& blocks = *batch;
    const uint32_t n = static_cast<uint32_t>(blocks.num_blocks());
    if (n == 0) return;
    KYT_VERIFY(blocks.compressed_.size() == n && blocks.enabled_.size() == n);
    KYT_VERIFY(blocks.total_bytes() <= blocks.block_data_.get_max());
    const bool sums = blocks.md5_given_.size() == n;
    if (sums) KYT_VERIFY(blocks.md5_data_.get_max() >= 16 * uint64_t(n));

    bool any_compressed = false;
    // A cleared flag ends the call before anything is decoded. This loop also has to finish before
    // the output is allocated, since a single compressed block decides how the whole batch is
    // handled.
    for (uint32_t i = 0; i < n; ++i) {
        if (!blocks.enabled_.test(i)) return;  // refused before: the writer refuses it again
        if (blocks.compressed_.test(i)) any_compressed = true;
    }
    if (any_compressed) KYT_VERIFY(blocks.compressed_type_.size() == n);

    // A batch of raw blocks stays in its buffer; anything else is decoded into a new one.
    shared_buffer output;
    if (any_compressed)
        output = make_aligned_buffer(uint64_t(block_size_) * n, async_service_write_baremetal::kAlignment);
    const unsigned char* in = blocks.block_data_.get();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t size = blocks.block_sizes_[i];
        // Raw blocks in a mixed batch are copied too, so that every block lands at its multiple of
        // block_size_: with 65536-byte blocks, block 2 starts at 131072. In an all-raw batch, out
        // is the input itself and is only read.
        unsigned char* out = any_compressed ? output.get() + uint64_t(block_size_) * i : const_cast<unsigned char*>(in);
        std::string why;
        if (any_compressed)
            why = decode(*context, blocks, i, in, size, out);
        else
            why = raw_size_error(size, block_size_);
        // The sum covers the decoded bytes, so it is compared after decoding and only for blocks
        // that came with one.
        if (why.empty() && sums && blocks.md5_given_.test(i)) {
            context->md5.digest(out, block_size_, context->sum);
            if (std::memcmp(context->sum, blocks.md5_data_.get() + 16 * uint64_t(i), 16) != 0)
                why = "its MD5 sum does not match the one sent with it";
        }
        if (!why.empty()) {
            refuse(blocks, "block " + std::to_string(blocks.start_block() + i) + " does not decode: " + why);
            // The batch keeps its old buffer and sizes; the partly filled output is released.
            return;
        }
        in += size;
    }
    // The size check has shown each raw block to be block_size_ long, so the packed input already
    // has the layout the writer gets.
    if (!any_compressed) return;
    output.set_used(uint64_t(block_size_) * n);
    // The buffer, flags and sizes change together, and only after the last block has passed. From
    // here the batch looks as if it had been sent raw, so a second pass would not decode it again.
    blocks.block_data_ = output;
    blocks.compressed_.reset(n);
    blocks.compressed_type_.reset(n);
    blocks.block_sizes_.assign(n, block_size_);
}

// transform_zlib_or_qlz_decompress: the bare-metal restore's transformer. Turns a batch as the
// server sent it (each block raw, one zlib stream, or one QuickLZ block) into exactly one
// block size of raw data per block, checking each block's MD5 sum where the server gave one.
// A batch with a block that does not decode to exactly the block size, or whose sum does not
// match, keeps its data, sizes and compression marks and loses its enabled bits, so that the
// device writer refuses it; the first such failure is kept for the restore to report.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <boost/thread/tss.hpp>

#include "pipeline/PipelineServices.h"

class transform_zlib_or_qlz_decompress : public async_transformer {
public:
    explicit transform_zlib_or_qlz_decompress(uint32_t block_size);
    ~transform_zlib_or_qlz_decompress() override;

    // transform() runs on threads on which initialize_thread() has run. Throws
    // std::bad_alloc when the thread's inflate stream cannot be made.
    void initialize_thread() override;
    void shutdown_thread() override;
    void transform(asio_block_stream blocks) override;

    uint32_t block_size() const { return block_size_; }
    // Whether a batch was refused, and why the first one was (thread-safe).
    bool failed() const { return failed_.load(); }
    std::string first_failure() const;

private:
    struct thread_context;
    // Decodes block `index` (stored at `data`, `size` bytes) into `out` (block_size_ bytes);
    // an empty text on success, else why not.
    std::string decode(thread_context& context, const block_stream& blocks, uint32_t index, const unsigned char* data,
                       uint32_t size, unsigned char* out);
    void refuse(block_stream& blocks, const std::string& why);

    uint32_t block_size_;
    boost::thread_specific_ptr<thread_context> context_;
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::string first_failure_;
};

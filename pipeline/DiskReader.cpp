/*
 * Each call of async_read_blocks takes the next dirty run, sizes and marks the batch for it, waits
 * for the throttle and starts one positioned read; read_done then settles the count, the error and
 * the used size before it hands the batch on. next_block_ ties the methods together: it is the
 * first block not yet given to a read, or block_count_ when none is left. status() derives its
 * answer from that position, the recorded error and the number of reads in flight. The first
 * recorded error stays, and from then on the reader reports itself as failed.
 */
#include "pipeline/DiskReader.h"

#include <stdexcept>
#include <boost/asio/post.hpp>
#include <boost/asio/read_at.hpp>

#include "logging/LogStreams.h"

async_service_read_disk::async_service_read_disk(boost::asio::io_context& io, const MapBitmap& blocks,
                                                 boost::iostreams::file_descriptor device, uint32_t block_size,
                                                 uint64_t block_count, uint32_t max_reads,
                                                 uint32_t max_bytes_per_read, trace_option trace_after,
                                                 uint64_t rate_limit)
    : io_(io),
      // Two reads per descriptor: the C library serves each descriptor's queue on one helper
      // thread, so a second queued read keeps that thread busy without a hand-over, while
      // several descriptors give real queue depth.
      device_(io, duplicate_descriptor(device), (max_reads + 1) / 2),
      block_size_(block_size),
      block_count_(block_count),
      cursor_(blocks),
      max_reads_(max_reads == 0 ? 1 : max_reads),
      max_bytes_(max_bytes_per_read),
      trace_after_(trace_after),
      throttle_(std::chrono::seconds(5), static_cast<double>(rate_limit)) {
    // This keeps max_bytes_ / block_size_ at 1 or more; with 0 blocks per read,
    // generate_read_batch would return empty runs and never advance.
    if (block_size_ == 0 || block_size_ > max_bytes_)
        throw std::invalid_argument("block size must be between 1 and the bytes per read");
}

// Skipping the clean gap at once lets status() report the end as soon as the last dirty run is
// taken, instead of inviting one more read that finds nothing.
void async_service_read_disk::move_to_dirty() {
    uint64_t first, end;
    next_block_ = cursor_.next(next_block_, block_count_, first, end) ? first : block_count_;
}

bool async_service_read_disk::generate_read_batch(uint64_t& start, uint64_t& count) {
    uint64_t first, end;
    if (next_block_ >= block_count_ || !cursor_.next(next_block_, block_count_, first, end)) {
        next_block_ = block_count_;
        return false;
    }
    // With blocks of 4096 bytes and 1 MiB per read this is 256 blocks, so a dirty run [100, 700)
    // is read as 100 to 355, 356 to 611 and 612 to 699.
    const uint64_t per_read = max_bytes_ / block_size_;
    start = first;
    count = end - first;
    const bool cut = count > per_read;
    if (cut) count = per_read;
    next_block_ = start + count;
    // A cut run resumes at its remainder; otherwise rest on the next dirty block (or the end).
    if (!cut) move_to_dirty();
    return true;
}

// Done is tested before the read count, so it can be reported while reads are still in flight;
// outstanding_reads() tells when they have ended.
AsyncEndpointStatus async_service_read_disk::status() const {
    if (error_) return AsyncEndpointFailed;
    if (next_block_ >= block_count_) return AsyncEndpointDone;
    return reads_outstanding_ < max_reads_ ? AsyncEndpointReady : AsyncEndpointBusy;
}

void async_service_read_disk::cancel() {
    if (!error_) error_ = boost::asio::error::operation_aborted;
    device_.cancel();
}

void async_service_read_disk::async_read_blocks(asio_block_stream blocks, asio_handler handler) {
    if (trace_enabled(trace_after_, next_block_)) {
        LOG_DEBUG << "[async_service_read_disk] Issuing read with next_block_ = " << next_block_;
    }
    uint64_t start = 0, count = 0;
    // With no dirty block left the batch comes back empty and without error. The handler is
    // posted, so it does not run inside this call.
    if (!generate_read_batch(start, count)) {
        blocks->block_sizes_.clear();
        blocks->start_block_ = next_block_;
        blocks->block_data_.reset();
        boost::asio::post(io_, [handler]() { handler(boost::system::error_code(), 0); });
        return;
    }
    const uint64_t bytes = count * block_size_;
    // The product is 64 bits wide because start is: block 2,000,000 of 4096 bytes lies at
    // 8,192,000,000, beyond a 32-bit offset.
    const uint64_t offset = start * block_size_;
    blocks->start_block_ = start;
    // With room for the encoder's output, so that it can reuse the buffer for the next batch.
    blocks->block_data_ = make_aligned_buffer(bytes + block_encode_room * count, block_size_);
    unsigned char* memory = blocks->block_data_.get();
    blocks->block_sizes_.assign(count, block_size_);
    blocks->enabled_.reset(static_cast<uint32_t>(count));
    for (uint32_t i = 0; i < count; ++i) blocks->enabled_.set(i, true);
    blocks->compressed_.reset(static_cast<uint32_t>(count));

    try {
        throttle_.request(start);  // throws at shutdown
    } catch (...) {
        // The read ends as a failure; the exception ends the run.
        if (!error_) error_ = boost::asio::error::operation_aborted;
        boost::asio::post(io_, [handler]() { handler(boost::asio::error::operation_aborted, 0); });
        throw;
    }
    // Counted only once the throttle has let the read through, so the failure path above has
    // nothing to take back.
    ++reads_outstanding_;
    boost::asio::async_read_at(
        device_, offset, boost::asio::buffer(memory, bytes),
        token_.wrap([this, blocks, handler](const boost::system::error_code& error, std::size_t n) {
            read_done(blocks, handler, error, n);
        }));
}

void async_service_read_disk::read_done(const asio_block_stream& blocks, const asio_handler& handler,
                                        const boost::system::error_code& error, std::size_t bytes) {
    throttle_.complete(blocks->start_block(), bytes);
    if (trace_enabled(trace_after_, blocks->start_block())) {
        LOG_DEBUG << "[async_service_read_disk] Finished reading [" << blocks->start_block() << ", "
                  << blocks->end_block() << "].  bytes=" << bytes << ", error=" << error.value()
                  << ", msg=" << error.message();
    }
    // Lowered before the handler runs, so that a handler which asks status() finds this read's
    // place free.
    --reads_outstanding_;
    // A read that ends short fails the reader even without an error code, and is reported as end
    // of file: a partial batch is not passed on as good.
    if (error || bytes != blocks->total_bytes()) {
        const boost::system::error_code failure = error ? error : boost::asio::error::eof;
        if (!error_) error_ = failure;
        handler(failure, bytes);
        return;
    }
    blocks->block_data_.set_used(bytes);
    blocks->md5_data_.set_used(0);
    handler(error, bytes);
}

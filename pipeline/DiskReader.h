// async_service_read_disk: the block backup's input service. Reads every block that a
// MapBitmap marks dirty from the snapshot device, in runs of consecutive blocks cut to at most
// a given number of bytes, with several positioned asynchronous reads in flight, each into a
// block-size-aligned buffer, held to the disk rate limit. Shutdown during the throttle's wait
// fails the reader and throws; that read's handler still comes once, through the loop.
#pragma once

#include <cstdint>
#include <boost/asio/io_context.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/noncopyable.hpp>

#include "engine/MapBitmap.h"
#include "pipeline/DirtyRunCursor.h"
#include "pipeline/PipelineServices.h"
#include "pipeline/PipelineTrace.h"
#include "pipeline/RandomAccessDescriptor.h"
#include "pipeline/RateThrottle.h"

class async_service_read_disk : public async_input_service, private boost::noncopyable {
public:
    // Reads through a duplicate of `device` (the caller's descriptor stays open). The map
    // must stay alive and unchanged while the reader runs. Throws boost::system::system_error
    // when the descriptor cannot be duplicated, std::invalid_argument for a block size of 0
    // or above max_bytes_per_read.
    async_service_read_disk(boost::asio::io_context& io, const MapBitmap& blocks,
                            boost::iostreams::file_descriptor device, uint32_t block_size, uint64_t block_count,
                            uint32_t max_reads, uint32_t max_bytes_per_read, trace_option trace_after,
                            uint64_t rate_limit);

    void async_read_blocks(asio_block_stream blocks, asio_handler handler) override;
    uint32_t get_block_size() const override { return block_size_; }
    uint64_t get_block_count() const override { return block_count_; }
    AsyncEndpointStatus status() const override;
    void cancel() override;

    // The failure that put the reader into AsyncEndpointFailed (success before).
    const boost::system::error_code& error() const { return error_; }
    uint64_t next_block() const { return next_block_; }
    uint32_t outstanding_reads() const { return reads_outstanding_; }

    // Chooses the next run to read (start, count); false when none is left.
    bool generate_read_batch(uint64_t& start, uint64_t& count);

private:
    void read_done(const asio_block_stream& blocks, const asio_handler& handler,
                   const boost::system::error_code& error, std::size_t bytes);
    void move_to_dirty();

    boost::asio::io_context& io_;
    boost::asio::posix::basic_random_access_descriptor device_;
    uint32_t block_size_;
    uint64_t block_count_;
    uint32_t reads_outstanding_ = 0;
    uint64_t next_block_ = 0;
    dirty_run_cursor cursor_;  // over the blocks to read
    uint32_t max_reads_;
    uint32_t max_bytes_;
    trace_option trace_after_;
    util::rate_throttle throttle_;
    boost::system::error_code error_;
    lifetime_token token_;
};

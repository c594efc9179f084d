// async_service_write_baremetal: the output service of the bare-metal restore. Writes each
// decoded batch to the target device at block size x its first block, with up to 10
// positioned asynchronous writes in flight, and reports finished once the expected number of
// blocks is on the device. A batch that is not fully decoded or that reaches past the restored
// extent is refused without writing anything; a refusal or a failed write fails the writer
// for good.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/noncopyable.hpp>

#include "pipeline/PipelineServices.h"
#include "pipeline/RandomAccessDescriptor.h"

class async_service_write_baremetal : public async_output_service, private boost::noncopyable {
public:
    static constexpr std::size_t kMaxOutstandingWrites = 10;
    // Buffers of direct writes are aligned to this (the restore's reader and decompressor make
    // theirs so); batches that are not get copied first.
    static constexpr std::size_t kAlignment = 4096;

    // Writes through a duplicate of `device`, or, on a block device whose logical sector size
    // divides the block size, through a descriptor of its own opened for direct I/O (a sync of
    // `device` still flushes the device's cache). Blocks 0 .. block_count - 1 form the restored
    // extent. Throws boost::system::system_error when the descriptor cannot be duplicated,
    // std::invalid_argument for a block size of 0 or an extent past the largest file offset.
    async_service_write_baremetal(boost::asio::io_context& io, boost::iostreams::file_descriptor device,
                                  uint64_t block_count, uint64_t alloc_count, uint64_t block_size);

    void async_write_data(asio_block_stream blocks, asio_handler handler) override;
    AsyncEndpointStatus status() const override;
    std::size_t max_outstanding_writes() const override { return kMaxOutstandingWrites; }
    std::size_t outstanding_writes() const override { return static_cast<std::size_t>(outstanding_); }
    // Cancels what the system lets cancel; every write still calls its handler.
    void cancel() override;

    // Called once, on the loop, when the writer fails (a refusal or a failed write).
    void on_failure(std::function<void()> hook) { on_failure_ = std::move(hook); }

    // The failure (success before) and its description for an operator.
    const boost::system::error_code& error() const { return error_; }
    const std::string& error_detail() const { return detail_; }
    // Blocks of the writes that succeeded whole.
    uint64_t blocks_written() const { return written_; }
    // Whether the writes bypass the page cache (a block device whose sector size suits).
    bool direct() const { return direct_fd_ != -1; }

    // Why the batch may not be written; empty when it may.
    std::string validate_block_stream(const block_stream& blocks) const;

private:
    // Whether a batch with blocks reaches outside the restored extent.
    bool beyond_extent(const block_stream& blocks) const {
        return blocks.start_block() >= block_count_ || blocks.num_blocks() > block_count_ - blocks.start_block();
    }
    void write_data_handler(const asio_block_stream& blocks, const asio_handler& handler,
                            const boost::system::error_code& error, std::size_t bytes);
    void fail(const boost::system::error_code& error, const std::string& detail);

    uint64_t block_count_;
    uint64_t alloc_count_;
    uint64_t block_size_;
    boost::asio::io_context& io_;
    int direct_fd_;  // the device opened for direct I/O (owned by device_), or -1
    boost::asio::posix::basic_random_access_descriptor device_;
    uint64_t outstanding_ = 0;
    uint64_t written_ = 0;
    boost::system::error_code error_;
    std::string detail_;
    std::function<void()> on_failure_;
    lifetime_token token_;
};

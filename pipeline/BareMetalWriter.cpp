/*
 * Checks decoded batches and writes them at their place on the target, several at a time. A batch
 * passes validate_block_stream, gets an aligned buffer if direct I/O needs one, and goes to the
 * device; write_data_handler then settles the counts and calls the batch's handler. The first
 * error goes through fail() into error_, which is never reset: from then on status() reports
 * failure and new batches are turned away. The counters and the error have no lock, so calls and
 * completions must not run concurrently.
 */
#include "pipeline/BareMetalWriter.h"

#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write_at.hpp>

#include "logging/LogStreams.h"
#include "pipeline/RestoreErrors.h"

namespace {

// A descriptor of its own on the block device, for direct I/O, when the blocks suit the
// device's logical sector size; -1 otherwise (the caller then writes through the page cache).
int open_direct(const boost::iostreams::file_descriptor& device, uint64_t block_size) {
    // Direct I/O needs offset, length and buffer address to suit the sector size. Offsets and
    // lengths are multiples of the block size, so 4096-byte blocks suit 512-byte sectors, while
    // 1024-byte blocks on 4096-byte sectors fall back to the page cache.
    struct stat st;
    int sector = 0;
    if (::fstat(device.handle(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        ::ioctl(device.handle(), BLKSSZGET, &sector) != 0 || sector <= 0 ||
        std::size_t(sector) > async_service_write_baremetal::kAlignment || block_size % sector != 0)
        return -1;
    // Opening through /proc gives a new open file description, so O_DIRECT does not change the
    // caller's descriptor. A failed open also returns -1 and so selects the fallback.
    const std::string self = "/proc/self/fd/" + std::to_string(device.handle());
    return ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
}

std::string range(const block_stream& blocks) {
    return std::to_string(blocks.start_block()) + " to " + std::to_string(blocks.end_block());
}

}  // namespace

// direct_fd_ is declared before device_ and so is set when device_ chooses its descriptor; keep
// that order. The extent check in the body lets later products of block number and block size go
// unchecked: with 4096-byte blocks and a 64-bit off_t, at most 2^51 - 1 blocks pass.
async_service_write_baremetal::async_service_write_baremetal(boost::asio::io_context& io,
                                                             boost::iostreams::file_descriptor device,
                                                             uint64_t block_count, uint64_t alloc_count,
                                                             uint64_t block_size)
    : block_count_(block_count),
      alloc_count_(alloc_count),
      block_size_(block_size),
      io_(io),
      direct_fd_(block_size == 0 ? -1 : open_direct(device, block_size)),
      device_(io, direct_fd_ != -1 ? direct_fd_ : duplicate_descriptor(device)) {
    if (block_size_ == 0) throw std::invalid_argument("block size 0");
    // Every offset inside the extent must be a file offset.
    if (block_count_ > uint64_t(std::numeric_limits<off_t>::max()) / block_size_)
        throw std::invalid_argument("the restored extent reaches past the largest file offset");
}

// Done needs both no write in flight and enough blocks written, so it cannot be reported ahead of
// a pending completion. With an alloc_count_ of 0 the writer is done from the start.
AsyncEndpointStatus async_service_write_baremetal::status() const {
    if (error_) return AsyncEndpointFailed;
    if (outstanding_ >= kMaxOutstandingWrites) return AsyncEndpointBusy;
    if (outstanding_ > 0) return AsyncEndpointReady;
    if (written_ >= alloc_count_) return AsyncEndpointDone;
    return AsyncEndpointReady;
}

void async_service_write_baremetal::cancel() {
    // Recorded before the device is cancelled, so the aborted writes find error_ set and leave
    // this description alone. It also runs the failure hook.
    fail(boost::asio::error::operation_aborted, "the restore was cancelled");
    device_.cancel();
}

void async_service_write_baremetal::fail(const boost::system::error_code& error, const std::string& detail) {
    // The first failure wins; later ones neither replace its description nor call the hook again.
    if (error_) return;
    error_ = error;
    detail_ = detail;
    if (on_failure_) on_failure_();
}

std::string async_service_write_baremetal::validate_block_stream(const block_stream& blocks) const {
    const uint64_t n = blocks.num_blocks();
    if (n == 0) return "a batch without blocks";
    // Numbers first, so nothing below can wrap.
    if (beyond_extent(blocks))
        return "blocks " + range(blocks) + " reach past the restored extent of " + std::to_string(block_count_) +
               " blocks";
    // Both flag sets must have one bit per block before the loop tests them by index.
    if (blocks.enabled_.size() != n || blocks.compressed_.size() != n)
        return "blocks " + range(blocks) + " lack their flags";
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t b = blocks.start_block() + i;
        if (!blocks.enabled_.test(i)) return "blocks " + range(blocks) + " were refused by the decompressor";
        if (blocks.compressed_.test(i)) return "block " + std::to_string(b) + " is still compressed";
        if (blocks.block_sizes_[i] != block_size_)
            return "block " + std::to_string(b) + " holds " + std::to_string(blocks.block_sizes_[i]) + " bytes, not " +
                   std::to_string(block_size_);
    }
    // The product cannot wrap: n is within block_count_, and the constructor bounded block_count_
    // times block_size_.
    if (blocks.block_data_.get_max() < n * block_size_) return "blocks " + range(blocks) + " lack their data";
    return std::string();
}

void async_service_write_baremetal::async_write_data(asio_block_stream blocks, asio_handler handler) {
    if (error_) {
        // Posted rather than called here, so the handler does not run inside the caller's own
        // call.
        boost::asio::post(io_, token_.wrap([handler, error = error_] { handler(error, 0); }));
        return;
    }
    const std::string refusal = validate_block_stream(*blocks);
    if (!refusal.empty()) {
        // An empty batch counts as not decoded wherever it starts. In an extent of 100 blocks, a
        // batch of 4 starting at 98 is beyond the device, as only 2 blocks remain.
        const boost::system::error_code error = blocks->num_blocks() > 0 && beyond_extent(*blocks)
                                                    ? make_error_code(restore_errc::beyond_device)
                                                    : make_error_code(restore_errc::batch_not_decoded);
        LOG_ERROR << "Refusing to write a batch to the target: " << refusal;
        fail(error, refusal);
        boost::asio::post(io_, token_.wrap([handler, error] { handler(error, 0); }));
        return;
    }
    // The aligned copy replaces the buffer in the batch itself, so it lives as long as the batch
    // does.
    if (direct_fd_ != -1 && reinterpret_cast<uintptr_t>(blocks->block_data_.get()) % kAlignment != 0) {
        // Direct I/O needs an aligned buffer.
        shared_buffer aligned = make_aligned_buffer(blocks->total_bytes(), kAlignment);
        std::memcpy(aligned.get(), blocks->block_data_.get(), blocks->total_bytes());
        aligned.set_used(blocks->total_bytes());
        blocks->block_data_ = aligned;
    }
    // The limit of 10 is not enforced here: status() turns busy at that count, and the caller has
    // to respect it.
    ++outstanding_;
    const uint64_t offset = block_size_ * blocks->start_block();
    const uint64_t length = block_size_ * blocks->num_blocks();
    // With 4096-byte blocks, 3 blocks from block 10 go to offset 40960 with length 12288. The
    // completion captures the batch, which keeps the buffer alive during the write.
    boost::asio::async_write_at(
        device_, offset, boost::asio::buffer(blocks->block_data_.get(), length),
        token_.wrap([this, blocks, handler](const boost::system::error_code& error, std::size_t bytes) {
            write_data_handler(blocks, handler, error, bytes);
        }));
}

void async_service_write_baremetal::write_data_handler(const asio_block_stream& blocks, const asio_handler& handler,
                                                       const boost::system::error_code& error, std::size_t bytes) {
    // Counted down first, so that the hook and the handler see this write as finished when they
    // ask for status().
    --outstanding_;
    boost::system::error_code result = error;
    if (!error && bytes != blocks->total_bytes()) result = make_error_code(restore_errc::short_write);
    if (!result) written_ += blocks->num_blocks();
    // An aborted write is the result of a cancellation and is not logged as a device error.
    if (result && result != boost::asio::error::operation_aborted) {
        const std::string detail = "blocks " + range(*blocks) + " could not be written (" + std::to_string(bytes) +
                                   " of " + std::to_string(blocks->total_bytes()) + " bytes): " + result.message();
        LOG_ERROR << "Writing to the target failed: " << detail;
        fail(result, detail);
    } else if (result) {
        fail(result, "the restore was cancelled");
    }
    // Called last, when the counts and error_ already reflect this write.
    handler(result, bytes);
}

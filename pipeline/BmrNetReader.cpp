/*
 * Turns the bytes arriving from the server into batches, one block message per async_read_blocks
 * call. A call is answered from frames already cut if there are some; otherwise start_read and
 * read_done take turns until a frame is complete, and forward checks the message and copies it
 * into the caller's batch. The first failure is kept in error_ and answers later calls too.
 * Callers wait for the handler before calling again, because reads share temp_buf_ and the oldest
 * frame is the one taken.
 */
#include "pipeline/BmrNetReader.h"

#include <cstring>
#include <boost/asio/post.hpp>

#include "pipeline/BareMetalWriter.h"
#include "pipeline/RestoreErrors.h"

void socket_input_source::async_read(boost::asio::mutable_buffer buffer, asio_handler handler) {
    socket_.async_read_some(buffer, std::move(handler));
}

void socket_input_source::cancel() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

async_service_read_bmr_net::async_service_read_bmr_net(boost::asio::io_context& io, async_input_source& source,
                                                       bool encrypted, uint32_t block_size, uint64_t block_count,
                                                       uint64_t alloc_count, uint32_t max_frame)
    : io_(io),
      source_(source),
      encrypted_(encrypted),
      block_size_(block_size),
      block_count_(block_count),
      alloc_count_(alloc_count),
      frames_(max_frame),
      temp_buf_(std::make_shared<std::vector<uint8_t>>(kReadBytes)) {}

async_service_read_bmr_net::~async_service_read_bmr_net() {
    // The read's handler and buffer outlive the reader; the read itself must end.
    if (read_in_progress_) source_.cancel();
}

AsyncEndpointStatus async_service_read_bmr_net::status() const {
    // A failure outranks the end, so a reader that fails after its last block reports Failed and
    // not Done.
    if (error_) return AsyncEndpointFailed;
    if (end_seen_ || forwarded_ >= alloc_count_) return AsyncEndpointDone;
    return read_in_progress_ ? AsyncEndpointBusy : AsyncEndpointReady;
}

bool async_service_read_bmr_net::read_to_end() const {
    // end_taken_ is tested rather than end_seen_, which stays false when the message carrying the
    // end flag is refused; the stream has ended in both cases.
    if (!end_taken_ && forwarded_ < alloc_count_) return false;
    // Held bytes are the start of a further frame whose remainder is still on the connection, so
    // the next reader would begin in the middle of it.
    if (frames_.failed() || frames_.pending_bytes() != 0) return false;
    // Whole block messages behind the end belong to the stream; anything else read with them
    // (a request the server sent without waiting) is lost.
    for (const auto& f : frames_.ready()) {
        if (!f.parsed || !f.message.has_block_data_stream()) return false;
    }
    return true;
}

void async_service_read_bmr_net::cancel() {
    // The aborted read's handler runs later on the loop and finds error_ already set by the line
    // below. With no read in flight, the next async_read_blocks call reports the cancellation.
    if (read_in_progress_) source_.cancel();
    fail(boost::asio::error::operation_aborted, "the restore was cancelled");
}

void async_service_read_bmr_net::fail(const boost::system::error_code& error, const std::string& detail) {
    // The first failure wins: later ones are mostly its consequences, such as the aborted read
    // after a cancel.
    if (error_) return;
    error_ = error;
    detail_ = detail;
}

void async_service_read_bmr_net::post(const asio_handler& handler, const boost::system::error_code& error,
                                      std::size_t bytes) {
    boost::asio::post(io_, token_.wrap([handler, error, bytes] { handler(error, bytes); }));
}

void async_service_read_bmr_net::async_read_blocks(asio_block_stream blocks, asio_handler handler) {
    if (error_) {
        post(handler, error_, 0);
        return;
    }
    if (status() == AsyncEndpointDone) {
        post(handler, boost::system::error_code(), 0);  // nothing left: a batch without blocks
        return;
    }
    // One read can complete several frames, so later calls are served from the queue without
    // touching the source. Frames completed before an oversized length are still forwarded; the
    // refusal comes once the queue is empty.
    if (frames_.has_ready() || frames_.failed()) {
        std::size_t bytes = 0;
        const boost::system::error_code error = forward(*blocks, bytes);
        post(handler, error, bytes);
        return;
    }
    start_read(blocks, handler);
}

void async_service_read_bmr_net::start_read(const asio_block_stream& blocks, const asio_handler& handler) {
    read_in_progress_ = true;
    std::shared_ptr<std::vector<uint8_t>> buffer = temp_buf_;
    // The handler holds its own reference to the buffer, so the memory being read into stays valid
    // even if the reader is destroyed first.
    source_.async_read(
        boost::asio::buffer(*buffer),
        token_.wrap([this, blocks, handler, buffer](const boost::system::error_code& error, std::size_t bytes) {
            read_done(blocks, handler, error, bytes);
        }));
}

void async_service_read_bmr_net::read_done(const asio_block_stream& blocks, const asio_handler& handler,
                                           const boost::system::error_code& error, std::size_t bytes) {
    read_in_progress_ = false;
    // error_ alone can be set when the read had already succeeded before cancel() was called; its
    // bytes are then dropped.
    if (error || error_) {
        // A cancelled read finds the reader failed already.
        if (error == boost::asio::error::eof)
            fail(error, "the server closed the connection");
        else
            fail(error ? error : error_, "reading from the server failed: " + (error ? error : error_).message());
        handler(error_, bytes);
        return;
    }
    frames_.accept(temp_buf_->data(), bytes);
    if (frames_.has_ready() || frames_.failed()) {
        std::size_t forwarded = 0;
        const boost::system::error_code result = forward(*blocks, forwarded);
        handler(result, forwarded);
        return;
    }
    // The bytes so far end inside a frame. accept() has taken them all, so the same buffer can be
    // filled again for the same batch and handler.
    start_read(blocks, handler);
}

boost::system::error_code async_service_read_bmr_net::forward(block_stream& blocks, std::size_t& bytes) {
    bytes = 0;
    // Built only for a refusal: the message's place in the stream.
    auto where = [this] { return "block message " + std::to_string(messages_ + 1) + ": "; };
    // Callers come here only with a frame ready or the frame reader failed, so an empty queue
    // means a refused length.
    if (!frames_.has_ready()) {
        fail(restore_errc::frame_too_large, where() + "its frame of " + std::to_string(frames_.refused_length()) +
                                                " bytes is longer than a block message may be");
        return error_;
    }
    // Pops the frame on every way out, refusals included. f and stream refer into that frame and
    // are not used after the return.
    struct pop_guard {
        buffered_block_stream_reader& frames;
        ~pop_guard() { frames.pop(); }
    } pop{frames_};
    const buffered_block_stream_reader::frame& f = frames_.front();
    auto malformed = [&](const std::string& why) {
        fail(restore_errc::malformed_message, where() + why);
        return error_;
    };
    if (!f.parsed) return malformed("its frame of " + std::to_string(f.length) + " bytes does not parse");
    if (!f.message.has_block_data_stream()) return malformed("it carries no block stream");
    const net::BlockDataStream& stream = f.message.block_data_stream();
    // Recorded before the checks below, so that read_to_end() also counts an end message that is
    // refused.
    if (stream.is_end_of_stream()) end_taken_ = true;
    const int n = stream.blocks_size();
    // Only a message with blocks may end the stream early: an empty end after fewer blocks than
    // announced is a cut stream, not a finished one.
    if (n == 0) {
        if (!stream.is_end_of_stream()) return malformed("it carries no blocks and does not end the stream");
        return malformed("it ends the stream without blocks after " + std::to_string(forwarded_) + " of the " +
                         std::to_string(alloc_count_) + " blocks announced");
    }

    // Everything is checked before the batch is touched.
    const uint64_t first = stream.blocks(0).block_num();
    uint64_t total = 0;
    bool sums = false;
    for (int i = 0; i < n; ++i) {
        const net::BlockData& b = stream.blocks(i);
        // For a first block without a number, first is only the field's default; this check
        // refuses the message at i = 0 before that value matters.
        if (!b.has_block_num()) return malformed("its block " + std::to_string(i) + " has no block number");
        // With first = 100, the block at position 2 must be 102. The second test catches numbers
        // that wrap: after 2^64 - 1, block 0 gives the expected difference of 1 but is smaller
        // than first.
        if (b.block_num() - first != uint64_t(i) || b.block_num() < first)
            return malformed("its blocks are not consecutive (block " + std::to_string(b.block_num()) +
                             " at position " + std::to_string(i) + " after block " + std::to_string(first) + ")");
        if (b.has_md5_bytes()) {
            if (b.md5_bytes().size() != 16)
                return malformed("block " + std::to_string(b.block_num()) + " carries an MD5 sum of " +
                                 std::to_string(b.md5_bytes().size()) + " bytes");
            sums = true;
        }
        total += b.block_bytes().size();
    }
    // make_aligned_buffer needs a capacity above zero. A single empty block among others passes
    // here and is refused when it is decoded.
    if (total == 0)
        return malformed("its " + std::to_string(n) + " blocks from block " + std::to_string(first) +
                         " carry no bytes");
    // Bounds the decoded size, which a small compressed message could otherwise make very large:
    // with 65536-byte blocks, 256 blocks pass and 257 do not.
    if (uint64_t(n) * block_size_ > kMaxBatchBytes)
        return malformed("its " + std::to_string(n) + " blocks of " + std::to_string(block_size_) +
                         " bytes are more than one batch may hold");

    const uint32_t count = static_cast<uint32_t>(n);
    blocks.start_block_ = first;
    blocks.encrypted_ = encrypted_;
    blocks.block_sizes_.resize(count);
    // Aligned for the writer already here, because a batch of raw blocks keeps this buffer through
    // the decoder.
    blocks.block_data_ = make_aligned_buffer(total, async_service_write_baremetal::kAlignment);
    blocks.compressed_.reset(count);
    blocks.compressed_type_.reset(count);
    blocks.enabled_.reset(count);
    // Sums are optional per block. If some blocks carry one, the others leave their 16 bytes
    // undefined and md5_given_ tells them apart; an empty md5_given_ makes the decoder skip the
    // comparison altogether.
    if (sums) {
        blocks.md5_data_.reset(16 * uint64_t(count));
        blocks.md5_data_.set_used(16 * uint64_t(count));
        blocks.md5_given_.reset(count);
    } else {
        blocks.md5_data_.reset();
        blocks.md5_given_.reset(0);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const net::BlockData& b = stream.blocks(int(i));
        const std::string& data = b.block_bytes();
        blocks.block_sizes_[i] = static_cast<uint32_t>(data.size());
        blocks.enabled_.set(i, true);
        if (b.compressed()) {
            blocks.compressed_.set(i, true);
            blocks.compressed_type_.set(i, b.compression() == net::BlockData::ZLIB);
        }
        // add_used moves get_output() on, which packs the blocks in order: sizes 100 and 200 land
        // at offsets 0 and 100. The total summed above is exactly the capacity.
        std::memcpy(blocks.block_data_.get_output(), data.data(), data.size());
        blocks.block_data_.add_used(data.size());
        if (b.has_md5_bytes()) {
            std::memcpy(blocks.md5_data_.get() + 16 * uint64_t(i), b.md5_bytes().data(), 16);
            blocks.md5_given_.set(i, true);
        }
    }
    end_seen_ = stream.is_end_of_stream();
    forwarded_ += count;
    ++messages_;
    bytes = f.length;
    return boost::system::error_code();
}

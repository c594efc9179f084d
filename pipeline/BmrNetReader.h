// The input service of the bare-metal restore: reads the server's block messages straight
// from the connection's socket (async_input_source / socket_input_source), cuts them into
// frames (buffered_block_stream_reader) and turns each message into one batch of consecutive
// blocks, still compressed as the server sent them (async_service_read_bmr_net).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>

#include "pipeline/BlockFrameReader.h"
#include "pipeline/PipelineServices.h"

// One operation: read whatever has arrived (at least one byte) into the buffer. The handler
// runs on the event loop, with eof once the peer has closed.
class async_input_source {
public:
    virtual ~async_input_source() = default;
    virtual void async_read(boost::asio::mutable_buffer buffer, asio_handler handler) = 0;
    // Ends a read in flight early: its handler gets operation_aborted.
    virtual void cancel() = 0;
};

class socket_input_source : public async_input_source {
public:
    explicit socket_input_source(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
    void async_read(boost::asio::mutable_buffer buffer, asio_handler handler) override;
    void cancel() override;

private:
    boost::asio::ip::tcp::socket& socket_;
};

class async_service_read_bmr_net : public async_input_service, private boost::noncopyable {
public:
    // Bytes asked of the source per read: a few batches' frames, so that most frames are
    // parsed straight from the read buffer.
    static constexpr std::size_t kReadBytes = 262144;
    // The largest batch a message may describe (block count x block size).
    static constexpr uint64_t kMaxBatchBytes = 16u << 20;

    // `encrypted` is copied into every batch. Finished once `alloc_count` blocks have been
    // forwarded or a message marked end of stream has been.
    async_service_read_bmr_net(boost::asio::io_context& io, async_input_source& source, bool encrypted,
                               uint32_t block_size, uint64_t block_count, uint64_t alloc_count,
                               uint32_t max_frame = buffered_block_stream_reader::kDefaultMaxFrame);
    ~async_service_read_bmr_net() override;

    // Fills the batch from the next message; the handler runs on the loop, never inside this
    // call. A message without blocks is refused, an end-of-stream one too.
    void async_read_blocks(asio_block_stream blocks, asio_handler handler) override;
    uint32_t get_block_size() const override { return block_size_; }
    uint64_t get_block_count() const override { return block_count_; }
    AsyncEndpointStatus status() const override;
    void cancel() override;

    // The failure that put the reader into AsyncEndpointFailed (success before), and its
    // description for an operator.
    const boost::system::error_code& error() const { return error_; }
    const std::string& error_detail() const { return detail_; }
    uint64_t blocks_forwarded() const { return forwarded_; }
    // The server's stream was read to its end (a message ending it, forwarded or refused, or
    // the announced blocks) and nothing but whole block messages was taken beyond it; the
    // connection's next frame is then the server's next message. Otherwise the rest of the
    // stream is still on the connection, or what followed it was lost with the reader.
    bool read_to_end() const;
    uint64_t messages_forwarded() const { return messages_; }

private:
    void start_read(const asio_block_stream& blocks, const asio_handler& handler);
    void read_done(const asio_block_stream& blocks, const asio_handler& handler, const boost::system::error_code& error,
                   std::size_t bytes);
    // Takes the oldest frame into the batch; an error when the message cannot be taken.
    boost::system::error_code forward(block_stream& blocks, std::size_t& bytes);
    void fail(const boost::system::error_code& error, const std::string& detail);
    void post(const asio_handler& handler, const boost::system::error_code& error, std::size_t bytes);

    boost::asio::io_context& io_;
    async_input_source& source_;
    bool encrypted_;
    bool read_in_progress_ = false;
    uint32_t block_size_;
    uint64_t block_count_;
    uint64_t alloc_count_;
    uint64_t forwarded_ = 0;
    uint64_t messages_ = 0;
    bool end_seen_ = false;
    bool end_taken_ = false;  // a message with the end flag was taken, forwarded or refused
    buffered_block_stream_reader frames_;
    // Shared with the read in flight, which may outlive the reader.
    std::shared_ptr<std::vector<uint8_t>> temp_buf_;
    boost::system::error_code error_;
    std::string detail_;
    lifetime_token token_;
};

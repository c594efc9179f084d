// async_service_write_network: the output service at the end of the backup chain. For every
// encoded batch it writes one BlockDataStream (and, at every 2000-block crossing and with the
// last batch, a BackupProgress) as length-prefixed frames straight onto the connection's
// socket, one asynchronous write at a time, held to the network rate limit. In MD5 scan mode it
// first asks the server for the checksums it holds (Md5Request2 / Md5Response2) and leaves out
// every block whose checksum matches.
//
// Every failure is fatal: a write error or short write, a malformed or oversized MD5 answer,
// and shutdown during the throttle's wait mark the writer failed and throw out of the event
// loop's run (the write's handler still comes once, through the loop, with the error). A batch
// counts as processed only once its frames are fully written, so status() reports
// AsyncEndpointDone only after the end-of-stream message has gone out.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>

#include "engine/MapBitmap.h"
#include "pipeline/BlockFrame.h"
#include "pipeline/DirtyRunCursor.h"
#include "pipeline/PipelineServices.h"
#include "pipeline/PipelineTrace.h"
#include "pipeline/RateThrottle.h"
#include "protogen/master.pb.h"

class async_service_write_network : public async_output_service, private boost::noncopyable {
public:
    // `send_set` (the blocks to send) must outlive the writer; `blocks_to_process` is its count
    // of dirty blocks; `rate` is in bytes per second, 0 for no limit.
    async_service_write_network(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                                const MapBitmap& send_set, uint64_t total_fs_blocks, uint64_t blocks_to_process,
                                bool need_md5s, trace_option trace_after, uint64_t rate);
    ~async_service_write_network() override;

    // Only while status() is AsyncEndpointReady. Calls the handler before returning when the
    // batch has nothing to send.
    void async_write_data(asio_block_stream blocks, asio_handler handler) override;
    AsyncEndpointStatus status() const override;
    std::size_t max_outstanding_writes() const override { return 1; }
    std::size_t outstanding_writes() const override { return output_pending_ ? 1 : 0; }
    // No further writes; a write in flight gets a short grace period to finish its frame.
    void cancel() override;

    uint64_t blocks_processed() const { return blocks_processed_; }
    // The server's MD5 answer was not read to its end (refused over the size cap, or its read
    // failed or was ended part-way): the rest of it is still on the connection.
    bool answer_cut() const { return answer_cut_; }

    // Blocks in the MD5 exchange: batch size, per-block answer allowance and fixed allowance.
    static const uint64_t kMd5BatchSize = 10000;
    static const uint64_t kMd5AnswerBytesPerBlock = 64;
    static const uint64_t kMd5AnswerBytesFixed = 64 * 1024;

private:
    void analyze_md5s(block_stream& blocks);
    void request_more_md5s(uint64_t at_least_until, uint64_t batch_size);
    void write_frames(const asio_block_stream& blocks, uint64_t processed_after, const asio_handler& handler);
    void write_data_handler(const asio_block_stream& blocks, uint64_t processed_after, const asio_handler& handler,
                            const boost::system::error_code& error, std::size_t bytes);
    static void frame(std::vector<unsigned char>& out, const std::vector<const net::MasterMessage*>& messages);
    // Closes the connection: nothing may be written behind a partly written frame.
    void cut_connection();
    void fail(const asio_handler& handler, const boost::system::error_code& error);
    [[noreturn]] void protocol_error(const std::string& what);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::socket& socket_;
    uint64_t blocks_processed_ = 0;
    uint64_t blocks_to_process_;
    uint64_t total_fs_blocks_;
    const MapBitmap& effective_changes_;
    block_frame frame_;  // the frames of the write in flight
    bool output_pending_ = false;
    bool fatal_ = false;
    bool need_md5s_;
    bool havent_cached_md5s_ = true;
    bool answer_cut_ = false;
    uint64_t largest_requested_md5_ = 0;
    std::unordered_map<uint64_t, std::string> md5_lookup_;
    dirty_run_cursor md5_cursor_;
    net::MasterMessage progress_msg_;
    net::MasterMessage md5_msg_;
    trace_option trace_after_;
    util::rate_throttle throttle_;
    boost::asio::steady_timer grace_;
    lifetime_token token_;
};

/*
 * Sends batches to the server, one asynchronous write at a time, as a single run of bytes holding
 * a progress message, the block frame or both. When MD5 sums are wanted, a batch is first compared
 * with the server's sums, and blocks the server already has are disabled; that exchange blocks on
 * the same socket, so it runs only while no write is in flight. output_pending_ guards the frame
 * and the socket from the start of a write to its handler. blocks_processed_ moves on only when a
 * batch is finished, and fatal_, once set, stays.
 */
#include "pipeline/NetworkWriter.h"

#include <chrono>
#include <cstring>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/Exceptions.h"
#include "logging/LogStreams.h"
#include "logging/NetLogTarget.h"
#include "pipeline/SocketIo.h"
#include "pipeline/Verify.h"

namespace {

const uint64_t kProgressEvery = 2000;
// How long a write in flight may go on after cancel() before it is cut off.
const std::chrono::seconds kCancelGrace(2);

// Most significant byte first, whatever the machine's order: 300 is written as 0, 0, 1, 44.
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

async_service_write_network::async_service_write_network(boost::asio::io_context& io,
                                                         boost::asio::ip::tcp::socket& socket,
                                                         const MapBitmap& send_set, uint64_t total_fs_blocks,
                                                         uint64_t blocks_to_process, bool need_md5s,
                                                         trace_option trace_after, uint64_t rate)
    : io_(io),
      socket_(socket),
      blocks_to_process_(blocks_to_process),
      total_fs_blocks_(total_fs_blocks),
      effective_changes_(send_set),
      need_md5s_(need_md5s),
      md5_cursor_(send_set),
      trace_after_(trace_after),
      throttle_(std::chrono::seconds(5), static_cast<double>(rate)),
      grace_(io) {}

async_service_write_network::~async_service_write_network() {
    if (output_pending_) {
        // The frame cannot be finished any more: the socket forgets the buffer, and the
        // connection closes, since nothing may follow a cut frame.
        cut_connection();
        // Releases the hold that write_frames set, after the socket is closed, so that no held
        // line can follow the cut frame.
        NetLogTarget::HoldLines(false);
    }
}

AsyncEndpointStatus async_service_write_network::status() const {
    if (fatal_) return AsyncEndpointFailed;
    if (output_pending_) return AsyncEndpointBusy;
    // Blocks that were skipped count as processed too, so the end is reached even when the server
    // already had everything.
    return blocks_processed_ < blocks_to_process_ ? AsyncEndpointReady : AsyncEndpointDone;
}

void async_service_write_network::cancel() {
    if (!output_pending_) {
        fatal_ = true;
        return;
    }
    // A write in flight gets this time to end whole, because a frame cut midway costs the
    // connection.
    grace_.expires_after(kCancelGrace);
    grace_.async_wait(token_.wrap([this](const boost::system::error_code& error) {
        // The write's handler cancels the timer, which arrives here as an error. The second test
        // covers a timer that had already run out when the write ended.
        if (error || !output_pending_) return;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }));
}

void async_service_write_network::cut_connection() {
    LOG_WARN << "A block frame was cut off; closing the connection";
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void async_service_write_network::fail(const asio_handler& handler, const boost::system::error_code& error) {
    fatal_ = true;
    // The exception thrown next ends the run; the handler still comes once, through the loop,
    // so that whoever counts writes in flight sees this one end.
    boost::asio::post(io_, [handler, error]() { handler(error, 0); });
}

// Always throws, so the checks that call it continue only with a good answer. The exception passes
// through async_write_data, which also ends the caller's handler.
void async_service_write_network::protocol_error(const std::string& what) {
    fatal_ = true;
    throw AgentException("Protocol error in the MD5 exchange with the server: " + what);
}

void async_service_write_network::async_write_data(asio_block_stream blocks, asio_handler handler) {
    trace_batch(trace_after_, " [async_service_write_network] writing [", *blocks);
    KYT_VERIFY(!fatal_);
    KYT_VERIFY(!output_pending_);

    if (need_md5s_) {
        try {
            analyze_md5s(*blocks);
        } catch (...) {
            fail(handler, boost::asio::error::operation_aborted);
            throw;
        }
    }
    const uint64_t first = blocks->start_block();
    const uint64_t n = blocks->num_blocks();
    uint64_t enabled = 0;
    for (uint64_t i = 0; i < n; ++i)
        if (blocks->enabled(first + i)) ++enabled;

    // Progress is due when the count crosses a multiple of 2000: going from 3900 by 256 blocks to
    // 4156 changes the quotient from 1 to 2.
    const uint64_t before = blocks_processed_ / kProgressEvery;
    const uint64_t processed = blocks_processed_ + n;
    const uint64_t after = processed / kProgressEvery;
    const bool last = processed >= blocks_to_process_;
    if (last) {
        LOG_DEBUG << "Finished sending block data";
    }

    // The write uses the frame's buffers in place, so clearing is allowed only because no write is
    // pending, as checked above.
    frame_.clear();
    if (after > before || last) {
        net::BackupProgress* progress = progress_msg_.mutable_backup_progress();
        progress->set_total_blocks_processed(processed);
        progress->set_total_blocks_to_process(blocks_to_process_);
        std::vector<unsigned char> bytes;
        frame(bytes, {&progress_msg_});
        frame_.append_head(bytes.data(), bytes.size());
    }
    // The last batch is framed even when all its blocks are disabled, so that the end mark still
    // reaches the server.
    if (last || enabled > 0) frame_.append(*blocks, last);

    // Nothing to send: the handler runs inside this call, not through the loop. The count is
    // raised first, so that the handler sees the new status.
    if (frame_.size() == 0) {
        blocks_processed_ = processed;
        handler(boost::system::error_code(), 0);
        return;
    }
    write_frames(blocks, processed, handler);
}

void async_service_write_network::frame(std::vector<unsigned char>& out,
                                        const std::vector<const net::MasterMessage*>& messages) {
    std::size_t total = 0;
    std::vector<std::size_t> sizes;
    for (const net::MasterMessage* m : messages) {
        // ByteSizeLong also caches the sizes that the serializing call below relies on, so the
        // messages must not change in between. Messages of 10 and 300 bytes take 318 bytes in all,
        // the second length starting at byte 14.
        sizes.push_back(m->ByteSizeLong());
        KYT_VERIFY(sizes.back() <= 0xffffffffu);
        total += 4 + sizes.back();
    }
    out.resize(total);
    unsigned char* p = out.data();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        put_be32(p, static_cast<uint32_t>(sizes[i]));
        p = messages[i]->SerializeWithCachedSizesToArray(p + 4);
    }
}

void async_service_write_network::write_frames(const asio_block_stream& blocks, uint64_t processed_after,
                                               const asio_handler& handler) {
    KYT_VERIFY(!output_pending_);
    try {
        // The wait comes before output_pending_ is set, so a shutdown here leaves no write marked
        // and the destructor does not cut the connection.
        throttle_.request(blocks->start_block());  // throws at shutdown
    } catch (...) {
        fail(handler, boost::asio::error::operation_aborted);
        throw;
    }
    output_pending_ = true;
    // Lines for the server must not land inside this write.
    NetLogTarget::HoldLines(true);
    // The handler holds the batch, whose bytes the write uses in place.
    boost::asio::async_write(
        socket_, frame_.buffers(),
        token_.wrap([this, blocks, processed_after, handler](const boost::system::error_code& error,
                                                             std::size_t bytes) {
            write_data_handler(blocks, processed_after, handler, error, bytes);
        }));
}

void async_service_write_network::write_data_handler(const asio_block_stream& blocks, uint64_t processed_after,
                                                     const asio_handler& handler,
                                                     const boost::system::error_code& error, std::size_t bytes) {
    throttle_.complete(blocks->start_block(), bytes);
    trace_batch(trace_after_, " [async_service_write_network] finished writing [", *blocks, bytes, error);
    output_pending_ = false;
    grace_.cancel();
    // A cut frame (its write failed or was cut off after the cancel grace) leaves the server
    // mid-frame: held lines or a reply written behind it would be misread.
    if (bytes > 0 && bytes < frame_.size()) cut_connection();
    // Released on success and failure alike, but after a cut frame has closed the socket. A write
    // that failed before its first byte left the server between frames, so the connection is kept.
    NetLogTarget::HoldLines(false);
    if (error || bytes != frame_.size()) {
        const boost::system::error_code failure = error ? error : boost::asio::error::eof;
        fail(handler, failure);
        throw boost::system::system_error(failure, "An error occured writing data to the network.");
    }
    blocks_processed_ = processed_after;
    handler(error, bytes);
}

// Batches must come in ascending order, since the cursor behind the requests only moves forward
// and a range once asked for is not asked for again.
void async_service_write_network::analyze_md5s(block_stream& blocks) {
    const uint64_t first = blocks.start_block();
    for (uint64_t b = first; b <= blocks.end_block(); ++b) {
        if (!blocks.enabled(b)) continue;
        if (havent_cached_md5s_ || b > largest_requested_md5_) request_more_md5s(b, kMd5BatchSize);
        const auto found = md5_lookup_.find(b);
        // No answer for a block means that it stays enabled and is sent; so does a sum that is too
        // short or differs.
        if (found == md5_lookup_.end()) continue;
        const std::string& theirs = found->second;
        if (theirs.size() >= 16 && std::memcmp(theirs.data(), blocks.get_md5(b), 16) == 0) blocks.enabled(b, false);
        md5_lookup_.erase(found);
    }
}

// Asks for the sums of the next stretch of the send set in one request, waits for the answer and
// files it in md5_lookup_ for analyze_md5s. It looks ahead so that most batches need no round trip
// of their own.
void async_service_write_network::request_more_md5s(uint64_t at_least_until, uint64_t batch_size) {
    md5_msg_.Clear();
    const uint64_t start = havent_cached_md5s_ ? 0 : largest_requested_md5_ + 1;
    net::Md5Request2* request = md5_msg_.mutable_md5_request2();

    // Walk the send set: every changed block before at_least_until, and at least batch_size.
    uint64_t listed = 0;
    uint64_t next = start;
    uint64_t first = 0, end = 0;
    while (next < total_fs_blocks_ && (next < at_least_until || listed < batch_size)) {
        if (!md5_cursor_.next(next, total_fs_blocks_, first, end)) {
            // No changed block is left: moving to the end marks the whole rest as examined, so
            // later blocks cause no further request.
            next = total_fs_blocks_;
            break;
        }
        next = first;
        // The jump over clean blocks may have passed at_least_until with enough blocks listed, so
        // the condition is tested again before this run is taken.
        if (!(next < at_least_until || listed < batch_size)) break;
        uint64_t take = 0;
        // The larger of the two needs wins. With a batch size of 100, at_least_until 10 and
        // changed runs [0, 50) and [200, 400), the first round takes 50 blocks instead of 10 and
        // the second takes 50 more, ending at block 249.
        if (next < at_least_until) take = std::min(end, at_least_until) - next;
        if (listed < batch_size) take = std::max(take, std::min(end - next, batch_size - listed));
        for (uint64_t b = next; b < next + take; ++b) request->add_block_list(b);
        listed += take;
        next += take;
    }
    const uint64_t last_examined = next - 1;
    LOG_DEBUG << "Requesting " << listed << "md5s in the range [" << start << ", " << last_examined << "]";
    largest_requested_md5_ = last_examined;
    havent_cached_md5s_ = false;
    if (listed == 0) return;

    std::vector<unsigned char> out;
    frame(out, {&md5_msg_});
    // Request and answer are blocking calls, so the thread waits here until the server has
    // replied.
    socket_write_all(socket_, out.data(), out.size());

    // Set until the answer's frame has been read whole.
    answer_cut_ = true;
    unsigned char header[4];
    socket_read_exact(socket_, header, 4);
    const uint64_t length = (uint64_t(header[0]) << 24) | (uint64_t(header[1]) << 16) | (uint64_t(header[2]) << 8) |
                            uint64_t(header[3]);
    // The limit grows with the number of blocks asked for and is tested before the body is
    // allocated; the 4-byte length alone could claim almost 4 GiB.
    const uint64_t cap = kMd5AnswerBytesFixed + kMd5AnswerBytesPerBlock * listed;
    if (length > cap)
        protocol_error("an answer of " + std::to_string(length) + " bytes exceeds the limit of " +
                       std::to_string(cap) + " bytes");
    std::vector<unsigned char> body(length);
    socket_read_exact(socket_, body.data(), body.size());
    answer_cut_ = false;
    md5_msg_.Clear();
    if (!md5_msg_.ParseFromArray(body.data(), static_cast<int>(body.size())))
        protocol_error("the answer does not parse");
    if (!md5_msg_.has_md5_response2()) protocol_error("the answer is not an MD5 answer");
    const net::Md5Response2& answer = md5_msg_.md5_response2();
    // Numbers and checksums are paired by position, so lists of unequal length cannot be matched
    // up.
    if (answer.block_nums_size() != answer.checksums_size())
        protocol_error("the answer lists " + std::to_string(answer.block_nums_size()) + " block numbers but " +
                       std::to_string(answer.checksums_size()) + " checksums");
    // The server has no more sums: with this value no block number lies above the requested range,
    // so no further request is made and blocks without a sum are simply sent.
    if (answer.exhausted()) largest_requested_md5_ = total_fs_blocks_;
    for (int i = 0; i < answer.block_nums_size(); ++i) {
        const uint64_t b = answer.block_nums(i);
        // Only the blocks asked for count.
        if (b < start || b > last_examined || !effective_changes_.IsDirty(b)) continue;
        md5_lookup_[b] = answer.checksums(i);
    }
    LOG_DEBUG << "Finished requesting MD5s";
}

/*
 * Sends one backup request and then lets the agent's messages drive the run: Run loops over
 * Receive and handle, which passes each message to a handler that checks its place in the flow,
 * updates the shared result and sends an answer where one is due. The backup response has to come
 * before the blocks, because it supplies the block size, the block count and the layer writer the
 * later handlers use. Departures from the flow are recorded as problems and the run goes on. Only
 * a run that ended as Finished reaches commit.
 */
#include "tools/peer/BackupServer.h"

#include <cstdio>
#include <sstream>

#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

namespace {

typedef std::chrono::steady_clock Clock;

// Caps the stored texts only, so an agent that misbehaves on each block cannot grow the result
// without limit.
const std::size_t kKeptProblems = 100;
// Duplicates are tracked with one bit per block up to this block count (128 MiB of bits).
const uint64_t kMaxTrackedBlocks = uint64_t(1) << 30;

// One backup in progress.
class BackupRun {
public:
    BackupRun(TestPeer& peer, BlockStore* store, const BackupOptions& options)
        : m_peer(peer), m_store(store), m_o(options), m_trace(peer) {}

    BackupResult Run();

private:
    void problem(const std::string& text);
    // Handles one message; true when it ended the backup.
    bool handle(const net::MasterMessage& m);
    bool onCommandResponse(net::CommandResponse_eResponse response);
    void onState(int state);
    void onBackupResponse(const net::BackupResponse& response);
    void onBlocks(const net::BlockDataStream& stream);
    void onBlock(const net::BlockData& block);
    void onMd5Request(const net::Md5Request2& request);
    void onExtents(const net::ExtentStream& stream);
    void onIntegrityRequest(const net::Md5Request& request);
    void sendPlain(const net::MasterMessage& m, const std::string& traced);
    void commit();

    TestPeer& m_peer;
    // Null is possible only in a discard run; BackupServer::Run rejects the other case before a
    // BackupRun exists.
    BlockStore* m_store;
    // Held by reference, so the caller's options must outlive the run.
    const BackupOptions& m_o;
    TraceAside m_trace;
    // Moved out at the end of Run, which makes a BackupRun good for a single use.
    BackupResult m_r;
    Clock::time_point m_start;
    Clock::time_point m_responseTime;
    std::chrono::milliseconds m_timeout{0};  // the peer's own time-out

    // Block size and count stay 0 until a usable backup response arrives; onBlock takes a size of
    // 0 as "cannot be decoded".
    uint32_t m_blockSize = 0;
    uint64_t m_blockCount = 0;
    // One bit per block number, set at the first arrival. Left empty when the volume is too large
    // to track, which turns the duplicate check off.
    std::vector<bool> m_seen;
    BlockChain m_base;  // the backup the request's session key names: the MD5 answers come from its image
    // Null in a discard run and until a backup response with a block size has come; commit stores
    // nothing without it.
    std::unique_ptr<LayerWriter> m_writer;
    std::unordered_map<uint64_t, Md5Sum> m_answered;  // sums given in MD5 exchanges
    std::unique_ptr<BlockCodec> m_codec;
    // Decoding buffer shared by all blocks, so its content is valid only until the next onBlock.
    std::string m_decoded;
    bool m_ended = false;
    std::optional<int> m_dropAtState;  // onState asked to close the connection at this state
};

void BackupRun::problem(const std::string& text) {
    if (m_r.problems.size() < kKeptProblems) m_r.problems.push_back(text);
    ++m_r.problemCount;
}

void BackupRun::sendPlain(const net::MasterMessage& m, const std::string& traced) {
    m_trace("->", traced);
    m_peer.Send(m);
}

BackupResult BackupRun::Run() {
    m_start = Clock::now();
    const net::BackupRequest& request = m_o.request;
    if (!m_o.discard) {
        m_codec.reset(new BlockCodec());
        if (request.has_session_key() && m_store && m_store->Find(request.session_key())) {
            try {
                // If Chain throws, m_base stays empty and the backup still runs, with no sums to
                // offer the agent.
                m_base = m_store->Chain(request.session_key());
            } catch (const std::exception& e) {
                problem(std::string("the previous backup's chain is broken: ") + e.what());
            }
        }
    }
    // Remembered before anything changes it, because the admission time-out below replaces it
    // until REQUEST_OK.
    m_timeout = m_peer.Timeout();
    RunTransfer(
        [this] {
            net::MasterMessage m;
            *m.mutable_backup_request() = m_o.request;
            m_trace("->", std::string(m_o.encrypt ? "(encrypted) " : "") + DescribeMessage(m));
            m_peer.Send(m, m_o.encrypt);
            if (m_o.admissionTimeout) m_peer.SetTimeout(*m_o.admissionTimeout);
            while (!m_ended) {
                // Tested between messages, so a message is always taken whole: with a limit of 100
                // and messages of 64 blocks, the connection closes after 128. A limit of 0 closes
                // it right after the request.
                if (m_o.disconnectAfterBlocks && m_r.blocksReceived >= *m_o.disconnectAfterBlocks) {
                    m_peer.Close();
                    m_r.outcome = TransferOutcome::Disconnected;
                    m_r.detail = "the peer disconnected after " + std::to_string(m_r.blocksReceived) + " blocks";
                    break;
                }
                const net::MasterMessage in = m_peer.Receive();
                // The 4 bytes are the frame's length field, which the parsed message no longer
                // shows.
                m_r.wireBytes += in.ByteSizeLong() + 4;
                m_ended = handle(in);
                // Checked after handle has returned, so the state that triggered the close is
                // already in the result.
                if (m_dropAtState) {
                    m_peer.Close();
                    m_r.outcome = TransferOutcome::Disconnected;
                    m_r.detail = "the peer disconnected at state " + std::to_string(*m_dropAtState);
                    break;
                }
            }
        },
        m_r.outcome, m_r.detail);
    // Puts the point reached in front of the time-out text, for example "awaiting the backup's
    // next message (4 states, 120 blocks received): ", so a stalled run can be told from one that
    // was never admitted.
    if (m_r.outcome == TransferOutcome::TimedOut) {
        m_r.detail = (m_r.requestOk ? "awaiting the backup's next message (" + std::to_string(m_r.states.size()) +
                                          " states, " + std::to_string(m_r.blocksReceived) + " blocks received): "
                                    : std::string("awaiting REQUEST_OK: ")) +
                     m_r.detail;
    }
    // A run that ended before REQUEST_OK still has the admission time-out set; without this it
    // would stay on the peer for its next user.
    m_peer.SetTimeout(m_timeout);
    // Taken before the trailing read, so neither the linger time nor the commit counts as backup
    // time.
    m_r.seconds = SecondsSince(m_start);
    for (const auto& m : ReadTrailing(m_peer, m_o.linger, m_trace)) {
        if (m.has_log_message()) {
            m_r.logs.push_back(m.log_message());
        } else {
            m_r.unexpected.push_back(m);
            problem("after the final answer: " + MessageKind(m));
        }
    }
    if (m_r.outcome == TransferOutcome::Finished) commit();
    // m_r is a member, not a local, so without the move the return would copy all the collected
    // blocks and messages.
    return std::move(m_r);
}

bool BackupRun::handle(const net::MasterMessage& m) {
    // Blocks, progress, MD5 requests and extents are handled ahead of the general trace below, and
    // trace a short form of their own or nothing for most messages.
    if (m.has_block_data_stream()) {
        onBlocks(m.block_data_stream());
        return m_ended;
    }
    if (m.has_log_message()) {
        m_trace("<-", DescribeMessage(m));
        m_r.logs.push_back(m.log_message());
        // An ordinary log line is just collected; one recognised as the request's failure ends the
        // run, since no command response need follow it.
        if (!IsRequestFailureLog(m)) return false;
        m_r.outcome = TransferOutcome::RequestFailed;
        m_r.detail = m.log_message().message();
        return true;
    }
    if (m.has_backup_progress()) {
        m_r.progress.push_back(m.backup_progress());
        const auto& p = m.backup_progress();
        // Every progress message is kept in the result, but only one that reports the work as
        // complete is traced.
        if (p.total_blocks_processed() >= p.total_blocks_to_process()) m_trace("<-", DescribeMessage(m));
        return false;
    }
    if (m.has_md5_request2()) {
        onMd5Request(m.md5_request2());
        return false;
    }
    if (m.has_extent_stream()) {
        onExtents(m.extent_stream());
        return false;
    }
    m_trace("<-", DescribeMessage(m));
    if (m.has_command_response()) return onCommandResponse(m.command_response().response());
    if (m.has_backup_state_notification()) {
        onState(m.backup_state_notification().backup_state());
    } else if (m.has_backup_response()) {
        onBackupResponse(m.backup_response());
    } else if (m.has_md5_request()) {
        onIntegrityRequest(m.md5_request());
    } else {
        m_r.unexpected.push_back(m);
        problem("an unexpected message: " + MessageKind(m));
    }
    return false;
}

// REQUEST_OK is the one response that keeps the run going; any other value ends it. The checks
// under REQUEST_FINISHED add problems but do not change the outcome, so a run can be Finished and
// still not ok().
bool BackupRun::onCommandResponse(net::CommandResponse_eResponse response) {
    m_r.responses.push_back(response);
    switch (response) {
        case net::CommandResponse::REQUEST_OK:
            if (m_r.requestOk) problem("a second REQUEST_OK");
            m_r.requestOk = true;
            // The agent has answered, so the rest of the run goes back to the peer's normal
            // time-out.
            if (m_o.admissionTimeout) m_peer.SetTimeout(m_timeout);
            return false;
        case net::CommandResponse::REQUEST_FINISHED:
            if (!m_r.requestOk) problem("REQUEST_FINISHED without REQUEST_OK");
            if (!m_r.response) problem("REQUEST_FINISHED without a backup response");
            if (!m_r.extentsEnded) problem("REQUEST_FINISHED before the extents ended");
            // A backup that sent no block messages at all is not expected to have ended a block
            // stream.
            if (m_r.blockMessages > 0 && !m_r.endOfStream) problem("REQUEST_FINISHED before the block stream ended");
            break;
        default:
            break;
    }
    m_r.outcome = OutcomeOf(response);
    m_r.detail = net::CommandResponse_eResponse_Name(response);
    return true;
}

void BackupRun::onState(int state) {
    if (!m_r.requestOk) problem("a state notification before REQUEST_OK");
    if (m_r.response) problem("a state notification after the backup response");
    // States are due as 0, 1, 2, 3, so the number already received is the next value. After 0 and
    // 1, a 3 is reported as "state notification 3 where 2 was due"; it is still recorded, so the
    // next one due is 3.
    if (state != static_cast<int>(m_r.states.size())) {
        problem("state notification " + std::to_string(state) + " where " + std::to_string(m_r.states.size()) +
                " was due");
    }
    m_r.states.push_back(state);
    if (m_o.onState && !m_o.onState(state)) m_dropAtState = state;
}

// Fixes the volume's geometry for the rest of the run. Only the first response counts: a second
// one is reported and ignored, so the block size cannot change under blocks already written.
void BackupRun::onBackupResponse(const net::BackupResponse& response) {
    if (m_r.response) {
        problem("a second backup response");
        return;
    }
    m_responseTime = Clock::now();
    m_r.response = response;
    if (!m_r.requestOk) problem("the backup response before REQUEST_OK");
    if (m_r.states.size() != 4) problem("the backup response after " + std::to_string(m_r.states.size()) + " of 4 states");
    if (response.new_session_key().empty()) problem("the backup response has no session key");
    if (!response.has_device() || !response.device().has_filesystem() || response.device().filesystem().block_size() == 0) {
        problem("the backup response names no file system block size: blocks cannot be decoded");
        return;
    }
    m_blockSize = response.device().filesystem().block_size();
    m_blockCount = response.device().filesystem().num_blocks();
    // assign also sizes the bitmap, which lets onBlock index it by any number below m_blockCount.
    if (m_blockCount <= kMaxTrackedBlocks) m_seen.assign(m_blockCount, false);
    if (m_o.discard) return;
    // A seed, and an MD5 backup that got no sums, send every allocated block: they build on
    // nothing. Otherwise the blocks not sent are those of the previous backup.
    const bool selfContained = m_o.request.is_seed() || (response.need_md5s() && m_base.empty());
    // An empty key begins a layer with no base. Otherwise the request's session key names the
    // base, also for a backup without need_md5s whose chain was not loaded.
    m_writer = m_store->Begin(m_o.request.device_content_id(), selfContained ? "" : m_o.request.session_key(),
                              m_blockSize, m_blockCount);
}

void BackupRun::onBlocks(const net::BlockDataStream& stream) {
    ++m_r.blockMessages;
    if (!m_r.response) problem("block data before the backup response");
    if (m_r.endOfStream) problem("block data after the end of the block stream");
    for (const net::BlockData& block : stream.blocks()) onBlock(block);
    if (stream.is_end_of_stream()) {
        m_r.endOfStream = true;
        // Without a response there is no stream start to measure from, so the time since the
        // request stands in.
        m_r.streamSeconds = SecondsSince(m_r.response ? m_responseTime : m_start);
        m_trace("<-", "block stream ended: " + std::to_string(m_r.blocksReceived) + " blocks in " +
                          std::to_string(m_r.blockMessages) + " messages");
    }
    if (m_o.onBlockMessage) m_o.onBlockMessage(m_r);
}

// Counts the block, then checks it in stages: range, duplicate, sum length, encoding, decoding,
// MD5. The first failure stops it, so Put receives only blocks whose decoded bytes match the sum
// sent with them.
void BackupRun::onBlock(const net::BlockData& block) {
    const uint64_t n = block.block_num();
    const std::string what = "block " + std::to_string(n);
    ++m_r.blocksReceived;
    m_r.storedBytes += block.block_bytes().size();
    m_r.rawBytes += m_blockSize;
    if (m_blockSize == 0) return;  // nothing to check it against
    // Must precede the bitmap lookup, which does no bounds check of its own. With 1000 blocks, 999
    // is the last valid number.
    if (n >= m_blockCount) {
        problem(what + " lies beyond the volume's " + std::to_string(m_blockCount) + " blocks");
        return;
    }
    if (!m_seen.empty()) {
        if (m_seen[n]) {
            problem(what + " came twice");
            return;
        }
        // Set before the content is verified, so a second copy counts as a duplicate even if the
        // first one failed to decode.
        m_seen[n] = true;
    }
    ReceivedBlock got;
    got.number = n;
    got.storedBytes = static_cast<uint32_t>(block.block_bytes().size());
    got.compressed = block.compressed();
    const bool sumOk = SumFromBytes(block.md5_bytes(), got.md5);
    // A discard run stops here: it has no codec and no writer to go on with.
    if (m_o.discard) return;
    // Added before verification, so the list also holds blocks that fail below.
    m_r.blocks.push_back(got);
    // A sum of the wrong length cannot verify anything, so it goes with the MD5 failures and keeps
    // the backup from being committed.
    if (!sumOk) {
        problem(what + " carries an MD5 of " + std::to_string(block.md5_bytes().size()) + " bytes");
        m_r.md5Failures.push_back(n);
        return;
    }

    BlockEncoding encoding = BlockEncoding::Raw;
    if (block.compressed()) {
        const uint32_t type = m_o.request.compression_type();
        // The block's own compression field decides when present; otherwise the requested type
        // does, 1 for zlib and 2 for QuickLZ. With requested type 0 and no such field there is no
        // way to choose a decoder.
        if (block.has_compression()) {
            encoding = block.compression() == net::BlockData::ZLIB ? BlockEncoding::Zlib : BlockEncoding::QuickLz;
        } else if (type == 1 || type == 2) {
            encoding = type == 1 ? BlockEncoding::Zlib : BlockEncoding::QuickLz;
        } else {
            problem(what + " is compressed although the request asked for compression type " + std::to_string(type));
            m_r.decodeFailures.push_back(n);
            return;
        }
    }
    std::string why;
    if (!m_codec->Decode(block.block_bytes(), encoding, m_blockSize, m_decoded, why)) {
        problem(what + " (" + ToString(encoding) + ") does not decode: " + why);
        m_r.decodeFailures.push_back(n);
        return;
    }
    if (Md5Of(m_decoded) != got.md5) {
        problem(what + " (" + ToString(encoding) + ") does not match its MD5");
        m_r.md5Failures.push_back(n);
        return;
    }
    // The agent was given this very sum for the block, so sending it was needless. That is a
    // problem to report, but the data is good and is stored all the same.
    const auto answered = m_answered.find(n);
    if (answered != m_answered.end() && answered->second == got.md5) {
        problem(what + " was sent although the peer's sum matched");
    }
    m_writer->Put(n, m_decoded, got.md5);
}

void BackupRun::onMd5Request(const net::Md5Request2& request) {
    Md5Exchange x;
    x.listed = static_cast<uint64_t>(request.block_list_size());
    if (x.listed > 0) {
        x.first = request.block_list(0);
        x.last = request.block_list(request.block_list_size() - 1);
    }
    if (!m_r.response) problem("an MD5 request before the backup response");
    if (m_r.response && !m_r.response->need_md5s()) problem("an MD5 request in a backup without need_md5s");
    if (m_o.md5Answers == Md5Answers::OverLimit && !m_o.discard) {
        // For 10 listed blocks this gives 65536 + 640 + 4 = 66180 bytes.
        const std::size_t length = 65536 + 64 * std::size_t(x.listed) + 4;
        m_r.md5Exchanges.push_back(x);
        m_trace("<-", "md5_request2 for " + std::to_string(x.listed) + " blocks");
        m_trace("->", "a frame of " + std::to_string(length) + " bytes for its answer");
        m_peer.SendFrame(std::string(length, '\0'));
        return;
    }
    net::MasterMessage answer;
    net::Md5Response2* r = answer.mutable_md5_response2();
    // A discard run always answers exhausted, whatever md5Answers asks for, because it loaded no
    // base to take sums from.
    x.exhausted = m_o.discard || m_o.md5Answers == Md5Answers::Exhausted;
    r->set_exhausted(x.exhausted);
    uint64_t previous = 0;
    for (int i = 0; i < request.block_list_size(); ++i) {
        const uint64_t b = request.block_list(i);
        // The list must rise strictly, so a repeated number is reported as well. The order and
        // range checks also run when the answer is exhausted.
        if (i > 0 && b <= previous) problem("MD5 request lists block " + std::to_string(b) + " after " + std::to_string(previous));
        if (b >= m_blockCount) problem("MD5 request lists block " + std::to_string(b) + " beyond the volume");
        previous = b;
        if (x.exhausted) continue;
        // The previous backup's image: its allocated blocks, from the newest layer holding each.
        const Md5Sum* sum = m_base.empty() || !ExtentsHold(m_base.layers().front()->info().extents, b) ? nullptr : m_base.Sum(b);
        if (sum) {
            r->add_block_nums(b);
            r->add_checksums(SumBytes(*sum));
            // Remembered so that onBlock can tell when a block is sent although its sum matched.
            m_answered[b] = *sum;
        }
    }
    x.answered = static_cast<uint64_t>(r->block_nums_size());
    m_r.md5Exchanges.push_back(x);
    m_trace("<-", "md5_request2 for " + std::to_string(x.listed) + " blocks [" + std::to_string(x.first) + ", " +
                      std::to_string(x.last) + "]");
    sendPlain(answer, "md5_response2 with " + std::to_string(x.answered) + " sums" +
                          (x.exhausted ? ", exhausted" : ""));
}

void BackupRun::onExtents(const net::ExtentStream& stream) {
    if (m_r.extentsEnded) problem("extents after the end of the extent stream");
    if (m_r.blockMessages > 0 && !m_r.endOfStream) problem("extents before the end of the block stream");
    for (const net::Extent& e : stream.extents()) {
        const Extent x{e.start(), e.length()};
        const std::string what = "extent {" + std::to_string(x.start) + ", " + std::to_string(x.length) + "}";
        if (x.length == 0) problem(what + " is empty");
        // Touching extents should have come as one: after {0, 10}, a start of 10 is reported and
        // 11 is accepted.
        if (!m_r.extents.empty() && x.start <= m_r.extents.back().start + m_r.extents.back().length) {
            problem(what + " does not follow the previous one with a gap");
        }
        // Written as a subtraction because start + length could overflow; the first test keeps the
        // subtraction from going below zero. With 1000 blocks, {990, 11} is reported since 11 >
        // 10.
        if (m_r.response && (x.start >= m_blockCount || x.length > m_blockCount - x.start)) {
            problem(what + " lies beyond the volume");
        }
        m_r.extents.push_back(x);
    }
    m_r.extentsEnded = m_r.extentsEnded || stream.is_end_of_stream();
    m_trace("<-", "extent_stream with " + std::to_string(stream.extents_size()) + " extents" +
                      (stream.is_end_of_stream() ? ", the last" : ""));
}

// Builds the answer from the extents and blocks received so far, which is why a request before the
// extents ended is reported: the range would be covered only in part.
void BackupRun::onIntegrityRequest(const net::Md5Request& request) {
    IntegrityExchange x;
    x.start = request.starting_block();
    x.count = request.num_md5s();
    if (!m_r.extentsEnded) problem("an integrity request before the extents ended");
    net::MasterMessage answer;
    if (m_o.integrityAnswers == IntegrityAnswers::NotABlockStream) {
        answer.mutable_md5_response2()->set_exhausted(true);
    } else {
        net::BlockDataStream* s = answer.mutable_block_data_stream();
        s->set_is_end_of_stream(true);
        if (m_o.integrityAnswers == IntegrityAnswers::Sums && m_writer) {
            // The allocated blocks in the range, ascending, with the sums of the image
            // this backup makes (its own blocks over those of its base).
            const BlockChain image = m_base.On(m_writer->layer());
            // Saturates at UINT64_MAX if start + count wraps, so a huge start does not turn into
            // an empty range.
            const uint64_t end = x.start + x.count < x.start ? UINT64_MAX : x.start + x.count;
            for (const Extent& e : m_r.extents) {
                // Clips the extent to the requested range. Extent {100, 50} with start 120 and
                // count 10 yields blocks 120 to 129; an extent outside the range gives from >= to
                // and adds nothing.
                const uint64_t from = std::max(e.start, x.start);
                const uint64_t to = std::min(e.start + e.length, end);
                for (uint64_t b = from; b < to; ++b) {
                    const Md5Sum* sum = image.Sum(b);
                    if (!sum) continue;
                    std::string bytes = SumBytes(*sum);
                    // Flipping all bits guarantees a different byte, for example 0x3a becomes
                    // 0xc5, so the agent is sure to see a mismatch.
                    if (m_o.alterIntegritySums.count(b)) bytes[0] = static_cast<char>(bytes[0] ^ 0xff);
                    net::BlockData* d = s->add_blocks();
                    d->set_block_num(b);
                    d->set_md5_bytes(bytes);
                }
            }
        }
        x.answered = static_cast<uint64_t>(s->blocks_size());
    }
    m_r.integrityExchanges.push_back(x);
    sendPlain(answer, m_o.integrityAnswers == IntegrityAnswers::NotABlockStream
                          ? DescribeMessage(answer)
                          : "block_data_stream with " + std::to_string(x.answered) + " sums");
}

void BackupRun::commit() {
    if (!m_writer) return;
    // Undecodable or mismatching blocks would leave holes in the stored image, so they rule out
    // the commit; problems of message order alone do not.
    if (!m_r.response || !m_r.extentsEnded || !m_r.decodeFailures.empty() || !m_r.md5Failures.empty()) return;
    try {
        // The writer is given up here whether or not the commit succeeds. A failure becomes a
        // problem in the result, not an exception to the caller.
        m_store->Commit(std::move(m_writer), m_r.newKey(), m_r.extents);
        m_r.committed = true;
    } catch (const std::exception& e) {
        problem(std::string("cannot store the backup: ") + e.what());
    }
}

}  // namespace

net::BackupRequest MakeBackupRequest(const std::string& contentId, uint32_t compressionType, uint32_t compressionLevel) {
    // Sets no session key, so a caller who wants to build on an earlier backup has to add it.
    net::BackupRequest r;
    r.set_mode(net::BackupRequest::AllBlocks);
    r.set_is_seed(false);
    r.set_compression_type(compressionType);
    r.set_compression_level(compressionLevel);
    r.set_encryption_type(0);
    r.set_force_md5_check(false);
    r.set_device_content_id(contentId);
    return r;
}

std::string BackupResult::Summary() const {
    // Stays empty when no stream time was measured, which avoids dividing by zero. 500,000,000 raw
    // bytes in 2.5 s print as " (200.0 MB/s)".
    char rate[64] = "";
    if (streamSeconds > 0) std::snprintf(rate, sizeof rate, " (%.1f MB/s)", rawBytes / streamSeconds / 1e6);
    char times[64];
    std::snprintf(times, sizeof times, "%.3f s stream, %.3f s in all", streamSeconds, seconds);
    std::ostringstream out;
    out << ToString(outcome) << ": need_md5s " << needMd5s() << ", " << blocksReceived << " blocks (" << rawBytes
        << " bytes of data, " << storedBytes << " as sent, " << wireBytes << " on the wire) in " << times << rate
        << ", " << md5Exchanges.size() << " MD5 exchanges, " << extents.size() << " extents, " << problemCount
        << " problems" << (committed ? ", stored" : "") << ", key " << (newKey().empty() ? "-" : Hex(newKey()));
    return out.str();
}

BackupResult BackupServer::Run(const BackupOptions& options) {
    // Misuse by the caller is thrown before anything is sent, unlike the agent's failures, which
    // are reported in the result.
    if (!m_store && !options.discard) throw std::invalid_argument("a backup that keeps its blocks needs a store");
    return BackupRun(m_peer, m_store, options).Run();
}

}}  // namespace kyt::peer

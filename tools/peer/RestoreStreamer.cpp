/*
 * Plays the server side of a bare-metal restore against an agent on a TestPeer connection. A block
 * source supplies the geometry, the used extents and the data; PlanRestore cuts the extents into
 * messages, and a one-shot RestoreRun sends the request, waits for REQUEST_OK, sends the planned
 * messages and waits for the final answer. Incoming messages pass through receiveOne and
 * onResponse, which fill the shared result and report whether the agent has finished. RunTransfer
 * receives the outcome and detail by reference, so the step under way when a wait fails can still
 * be named afterwards.
 */
#include "tools/peer/RestoreStreamer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/peer/BlockCodec.h"
#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

// ---- sources ----

StoreSource::StoreSource(const BlockStore& store, const std::string& key) : m_chain(store.Chain(key)) {
    // Geometry and extents come from the front layer, while the data of a block may sit in
    // whichever layer Holder names. Checking each allocated block here makes a gap fail at
    // construction, before a restore has begun, rather than in the middle of a stream.
    m_info = m_chain.layers().front()->info();
    for (const Extent& e : m_info.extents) {
        for (uint64_t b = e.start; b < e.start + e.length; ++b) {
            if (!m_chain.Holder(b)) {
                throw std::runtime_error("backup " + std::to_string(m_info.id) + " lacks its allocated block " +
                                         std::to_string(b));
            }
        }
    }
}

void StoreSource::Read(uint64_t first, uint32_t count, unsigned char* out) {
    for (uint32_t i = 0; i < count; ++i) {
        // The holder is looked up per block because neighbouring blocks can come from different
        // layers of the chain.
        const StoreLayer* holder = m_chain.Holder(first + i);
        if (!holder || !holder->Read(first + i, out + std::size_t(i) * m_info.blockSize)) {
            throw std::runtime_error("the store lacks block " + std::to_string(first + i));
        }
    }
}

ImageSource::ImageSource(const boost::filesystem::path& image, uint32_t blockSize, std::optional<std::vector<Extent>> used)
    : m_path(image), m_blockSize(blockSize) {
    if (blockSize == 0) throw std::invalid_argument("block size 0");
    m_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        throw std::runtime_error("cannot open " + image.string() + ": " + std::strerror(errno));
    }
    // Integer division drops a partial block at the end: an image of 10000 bytes with 4096-byte
    // blocks counts as 2 blocks.
    m_blockCount = static_cast<uint64_t>(st.st_size) / blockSize;
    if (used) {
        m_used = std::move(*used);
        uint64_t end = 0;
        for (const Extent& e : m_used) {
            // Subtracting from the block count keeps the bound check free of overflow, and testing
            // e.start first keeps that subtraction from wrapping. With 100 blocks, {90, 10} passes
            // and {90, 11} is refused. Comparing with the previous end enforces the ascending,
            // non-overlapping order that BlockSource::used() promises; extents that merely touch
            // are accepted.
            if (e.length == 0 || e.start < end || e.start >= m_blockCount || e.length > m_blockCount - e.start) {
                throw std::runtime_error("used extent {" + std::to_string(e.start) + ", " + std::to_string(e.length) +
                                         "} is empty, out of order or beyond the image's " +
                                         std::to_string(m_blockCount) + " blocks");
            }
            end = e.start + e.length;
        }
    } else if (m_blockCount > 0) {
        m_used.push_back({0, m_blockCount});
    }
}

ImageSource::~ImageSource() {
    if (m_fd >= 0) ::close(m_fd);
}

void ImageSource::Read(uint64_t first, uint32_t count, unsigned char* out) {
    // The offset is computed in 64 bits because first is a uint64_t, so images beyond 4 GiB are
    // addressed correctly.
    ReadFully(m_fd, out, std::size_t(count) * m_blockSize, first * m_blockSize, m_path);
}

std::vector<Extent> ReadExtentList(const boost::filesystem::path& path) {
    std::ifstream in(path.string());
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<Extent> out;
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in the error message is the
        // line's real position in the file.
        ++number;
        const std::size_t hash = line.find('#');
        // The comment is cut off before parsing, so "5 3 # boot" gives {5, 3}, while a third field
        // outside a comment is an error.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        Extent e;
        if (!(fields >> e.start)) continue;  // blank
        std::string rest;
        if (!(fields >> e.length) || (fields >> rest)) {
            throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": expected \"start length\"");
        }
        out.push_back(e);
    }
    return out;
}

// Extents are cut separately, so a message never spans two of them, even when they touch. With
// maxBlocks 16, the extent {10, 20} becomes {10, 16} and {26, 4}.
std::vector<RestoreChunk> PlanRestore(const std::vector<Extent>& used, unsigned maxBlocks, bool shuffle, uint64_t seed) {
    // A step of 0 would keep the loop below on the same block for ever.
    if (maxBlocks == 0) throw std::invalid_argument("messages of 0 blocks");
    std::vector<RestoreChunk> plan;
    for (const Extent& e : used) {
        for (uint64_t b = e.start; b < e.start + e.length; b += maxBlocks) {
            plan.push_back({b, static_cast<uint32_t>(std::min<uint64_t>(maxBlocks, e.start + e.length - b))});
        }
    }
    // Whole messages are shuffled, not the blocks inside them. The generator is seeded from the
    // argument alone, so one build repeats the same order for the same seed.
    if (shuffle) std::shuffle(plan.begin(), plan.end(), std::mt19937_64(seed));
    return plan;
}

std::string RestoreResult::Summary() const {
    // The rate uses megabytes of 1e6 bytes: 50000000 raw bytes in 0.5 s print as "0.500 s (100.0
    // MB/s)". A run that was never accepted has streamSeconds 0 and shows a rate of 0.0 instead of
    // dividing by zero.
    char text[160];
    std::snprintf(text, sizeof text, "%.3f s (%.1f MB/s)", streamSeconds,
                  streamSeconds > 0 ? rawBytes / streamSeconds / 1e6 : 0.0);
    std::ostringstream out;
    out << ToString(outcome) << ": " << blocksSent << " blocks in " << sent.size() << " messages (" << encoded[0]
        << " raw, " << encoded[1] << " zlib, " << encoded[2] << " QuickLZ; " << rawBytes << " bytes of data, "
        << wireBytes << " on the wire) in " << text;
    return out.str();
}

// ---- the restore ----

namespace {

typedef std::chrono::steady_clock Clock;

// Holds the state of a single restore. The peer, source and options are references and must
// outlive it; the message and the two buffers are members so that sendChunk can reuse their memory
// from one message to the next.
class RestoreRun {
public:
    RestoreRun(TestPeer& peer, BlockSource& source, const RestoreOptions& options)
        : m_peer(peer), m_source(source), m_o(options), m_trace(peer), m_codec(options.zlibLevel) {}
    RestoreResult Run();

private:
    // Reads one message from the agent; true when it was the final answer.
    bool receiveOne();
    bool onResponse(net::CommandResponse_eResponse response);
    // Sends the block messages; true when the agent gave its final answer meanwhile.
    bool stream();
    void sendChunk(const RestoreChunk& chunk, bool last);
    BlockEncoding encodingOf(uint64_t block) const;

    TestPeer& m_peer;
    BlockSource& m_source;
    const RestoreOptions& m_o;
    TraceAside m_trace;
    BlockCodec m_codec;
    RestoreResult m_r;
    net::MasterMessage m_message;
    std::vector<unsigned char> m_raw;
    std::string m_encoded;
};

BlockEncoding RestoreRun::encodingOf(uint64_t block) const {
    switch (m_o.encoding) {
        case RestoreEncoding::Raw: return BlockEncoding::Raw;
        case RestoreEncoding::Zlib: return BlockEncoding::Zlib;
        case RestoreEncoding::QuickLz: return BlockEncoding::QuickLz;
        case RestoreEncoding::Mixed: break;
    }
    // The turn depends on the block number, not on its place in the stream, so shuffling does not
    // change how a block is encoded. With seed 1, block 0 goes as zlib, block 1 as QuickLZ and
    // block 2 raw.
    static const BlockEncoding turns[3] = {BlockEncoding::Raw, BlockEncoding::Zlib, BlockEncoding::QuickLz};
    return turns[(block + m_o.seed) % 3];
}

bool RestoreRun::onResponse(net::CommandResponse_eResponse response) {
    m_r.responses.push_back(response);
    // The first REQUEST_OK is the one response that lets the run continue; a second one ends it as
    // a failure, and other responses are final.
    if (response == net::CommandResponse::REQUEST_OK) {
        if (!m_r.requestOk) {
            m_r.requestOk = true;
            return false;
        }
        m_r.outcome = TransferOutcome::Failed;
        m_r.detail = "a second REQUEST_OK";
        return true;
    }
    m_r.outcome = OutcomeOf(response);
    m_r.detail = net::CommandResponse_eResponse_Name(response);
    // A finish that was never preceded by an acceptance breaks the protocol order, so it must not
    // count as success.
    if (m_r.outcome == TransferOutcome::Finished && !m_r.requestOk) {
        m_r.outcome = TransferOutcome::Failed;
        m_r.detail = "REQUEST_FINISHED without REQUEST_OK";
    }
    return true;
}

bool RestoreRun::receiveOne() {
    const net::MasterMessage m = m_peer.Receive();
    m_trace("<-", DescribeMessage(m));
    // A message may carry both a log line and a response, so the line is stored before the
    // response is judged. A message with a log line alone leaves the run waiting.
    if (m.has_log_message()) m_r.logs.push_back(m.log_message());
    if (m.has_command_response()) return onResponse(m.command_response().response());
    if (!m.has_log_message()) {
        m_r.outcome = TransferOutcome::Failed;
        m_r.detail = "an unexpected message: " + MessageKind(m);
        return true;
    }
    return false;
}

void RestoreRun::sendChunk(const RestoreChunk& chunk, bool last) {
    const uint32_t size = m_source.blockSize();
    m_raw.resize(std::size_t(chunk.count) * size);
    m_source.Read(chunk.first, chunk.count, m_raw.data());
    m_message.Clear();
    net::BlockDataStream* s = m_message.mutable_block_data_stream();
    s->set_is_end_of_stream(last);
    for (uint32_t i = 0; i < chunk.count; ++i) {
        const uint64_t b = chunk.first + i;
        const unsigned char* raw = m_raw.data() + std::size_t(i) * size;
        // The chosen block is forced to zlib whatever the encoding option says, since the damage
        // below needs a zlib header. That header, read as a 16-bit number, must be a multiple of
        // 31: 78 01 is 30721 = 31 x 991, and flipping the lowest bit gives 30720, which is not.
        const bool corrupt = m_o.corruptZlibBlock && *m_o.corruptZlibBlock == b;
        const BlockEncoding encoding = corrupt ? BlockEncoding::Zlib : encodingOf(b);
        m_codec.Encode(raw, size, encoding, m_encoded);
        // A zlib header whose check bits are wrong: nothing of the block decodes.
        if (corrupt) m_encoded[1] = static_cast<char>(m_encoded[1] ^ 1);
        net::BlockData* d = s->add_blocks();
        d->set_block_num(b);
        // The checksum covers the raw block, not the encoded bytes, and stays correct for a
        // deliberately damaged block.
        d->set_md5_bytes(SumBytes(Md5Of(raw, size)));
        d->set_block_bytes(m_encoded);
        d->set_compressed(encoding != BlockEncoding::Raw);
        if (encoding == BlockEncoding::Zlib) d->set_compression(net::BlockData::ZLIB);
        if (encoding == BlockEncoding::QuickLz) d->set_compression(net::BlockData::QUICKLZ);
        // The enum value serves as the index, so it must keep the order in which Summary prints
        // the counters: raw, zlib, QuickLZ.
        ++m_r.encoded[static_cast<int>(encoding)];
        m_r.storedBytes += m_encoded.size();
    }
    m_peer.Send(m_message);
    m_r.sent.push_back(chunk);
    m_r.blocksSent += chunk.count;
    m_r.rawBytes += std::size_t(chunk.count) * size;
    // The 4 added bytes are the length field in front of the frame.
    m_r.wireBytes += m_message.ByteSizeLong() + 4;
}

bool RestoreRun::stream() {
    const std::vector<RestoreChunk> plan = PlanRestore(m_source.used(), m_o.maxBlocksPerMessage, m_o.shuffle, m_o.seed);
    bool ended = false;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Tested before sending, so a value of 2 closes after two messages and 0 closes before the
        // first. A value at or above the plan's size never triggers.
        if (m_o.disconnectAfterMessages && i == *m_o.disconnectAfterMessages) {
            m_peer.Close();
            m_r.outcome = TransferOutcome::Disconnected;
            m_r.detail = "the peer disconnected after " + std::to_string(i) + " of " + std::to_string(plan.size()) +
                         " messages";
            m_trace("==", m_r.detail);
            return false;
        }
        // The agent may give up part-way (a block that does not decode).
        while (!ended && !m_peer.Idle()) ended = receiveOne();
        if (ended) {
            m_r.answeredEarly = true;
            break;
        }
        // The end flag goes on the message sent last, which after a shuffle is usually not the one
        // with the highest blocks.
        sendChunk(plan[i], i + 1 == plan.size());
    }
    m_trace("->", "block stream: " + std::to_string(m_r.blocksSent) + " blocks in " + std::to_string(m_r.sent.size()) +
                      " messages");
    return ended;
}

RestoreResult RestoreRun::Run() {
    const Clock::time_point start = Clock::now();
    Clock::time_point okTime = start;
    net::BmrRequest& req = m_r.request;
    net::DeviceInfo* target = req.mutable_target_device();
    target->set_device_type(net::DeviceTypeVolume);
    target->set_content_id("");
    target->set_device_path(m_o.targetPath);
    target->set_device_size(0);
    target->set_content_type(net::ContentUnknown);
    // An override changes just what the request claims; the source's own block size and extents
    // still shape the stream.
    req.set_block_size(m_o.blockSize ? *m_o.blockSize : m_source.blockSize());
    req.set_block_count(m_o.blockCount ? *m_o.blockCount : m_source.blockCount());
    req.set_alloc_count(m_o.allocCount ? *m_o.allocCount : CountBlocks(m_source.used()));
    req.set_encrypted(m_o.encryptedFlag);
    // Captured by reference and updated as the run proceeds, so a time-out can say which answer
    // was missing.
    std::string awaiting = "REQUEST_OK";
    RunTransfer(
        [&] {
            net::MasterMessage m;
            *m.mutable_bmr_request() = req;
            m_trace("->", std::string(m_o.encrypt ? "(encrypted) " : "") + DescribeMessage(m));
            m_peer.Send(m, m_o.encrypt);
            // No block may go out before the agent accepts. Log lines that arrive first are
            // stored, and a refusal sets ended, which skips the stream.
            bool ended = false;
            while (!ended && !m_r.requestOk) ended = receiveOne();
            okTime = Clock::now();
            awaiting = "the agent to take the block stream";
            // The announced count decides, not the source's: an allocCount override of 0
            // suppresses the stream even when there are used blocks.
            if (!ended && req.alloc_count() > 0) ended = stream();
            awaiting = "the final answer, which follows the target's sync";
            while (!ended && m_r.outcome != TransferOutcome::Disconnected) ended = receiveOne();
        },
        m_r.outcome, m_r.detail);
    if (m_r.outcome == TransferOutcome::TimedOut) m_r.detail = "awaiting " + awaiting + ": " + m_r.detail;
    // Both durations are taken before the trailing log lines are read, so the linger time does not
    // inflate them.
    m_r.seconds = SecondsSince(start);
    m_r.streamSeconds = m_r.requestOk ? SecondsSince(okTime) : 0;
    for (const auto& m : ReadTrailing(m_peer, m_o.linger, m_trace)) {
        if (m.has_log_message()) m_r.logs.push_back(m.log_message());
    }
    // The result is moved out of the member, so a RestoreRun serves for one call.
    return std::move(m_r);
}

}  // namespace

RestoreResult RestoreStreamer::Run(BlockSource& source, const RestoreOptions& options) {
    return RestoreRun(m_peer, source, options).Run();
}

}}  // namespace kyt::peer

/*
 * Plays the agent's end of a block backup or a bare-metal restore over a PeerSocketStream and
 * records what passed in a report for the test to check. A backup goes through BackupPlayer, which
 * sends acceptance, states, backup response, block batches, extents and a final response in that
 * order, stopping for MD5 sums or integrity answers where asked. A restore runs the other way: the
 * received blocks are decoded into an image in memory. PeerAndAgent joins a TestPeer to a
 * FakeAgent and finishes the handshake before a test can use the pair. Both ends share one stream,
 * so a step moved here must still match what the peer reads next.
 */
#include "tests/peer/FakeBlockAgent.h"

#include <algorithm>
#include <random>

#include "tools/peer/BlockCodec.h"

using kyt::peer::BlockCodec;
using kyt::peer::BlockEncoding;
using kyt::peer::Extent;
using kyt::peer::Md5Of;
using kyt::peer::PeerSocketStream;
using kyt::peer::SumBytes;

namespace peertest {

namespace {

net::MasterMessage response(net::CommandResponse_eResponse r) {
    net::MasterMessage m;
    m.mutable_command_response()->set_response(r);
    return m;
}

net::MasterMessage logLine(const std::string& text) {
    net::MasterMessage m;
    m.mutable_log_message()->set_severity(net::LogMessage::Error);
    m.mutable_log_message()->set_message(text);
    m.mutable_log_message()->set_epoch_utc(1);
    return m;
}

// The seed picks both the kind and the bytes, so one seed gives the same block in each run. Seeds
// 3, 4 and 5 give random, text-like and mostly zero content, as their remainders by 3 are 0, 1 and
// 2. The size must be above 0 for the last kind, which takes a remainder by it.
std::string content(uint32_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    switch (seed % 3) {
        case 0:  // random: stays raw under compression
            for (auto& c : out) c = static_cast<char>(rng());
            break;
        case 1:  // text-like: compresses
            // The ten characters repeat and the seed shifts where they begin: with seed 4, byte 0
            // is the character at index 4, so the block starts "block kyt ".
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = "kyt block "[(i + seed) % 10];
            break;
        default:  // mostly zeros with a few bytes set
            for (int i = 0; i < 8; ++i) out[rng() % size] = static_cast<char>(rng());
            break;
    }
    return out;
}

}  // namespace

// Neighbouring blocks get successive seeds, so three blocks in a row show all three kinds of
// content. With seed 3, block 0 uses seed 3 (random) and block 2 uses seed 5 (mostly zeros).
FakeVolume FakeVolume::Make(uint32_t blockSize, uint64_t blockCount, std::vector<Extent> allocated, unsigned seed) {
    FakeVolume v;
    v.blockSize = blockSize;
    v.blockCount = blockCount;
    v.allocated = std::move(allocated);
    for (uint64_t b : v.AllocatedBlocks()) v.data[b] = content(blockSize, seed + static_cast<unsigned>(b));
    return v;
}

std::string FakeVolume::Block(uint64_t n) const {
    const auto it = data.find(n);
    return it == data.end() ? std::string(blockSize, '\0') : it->second;
}

// Extents are walked in list order as half-open ranges, so {2, 3} gives 2, 3, 4. The result
// ascends only if the extents do.
std::vector<uint64_t> FakeVolume::AllocatedBlocks() const {
    std::vector<uint64_t> out;
    for (const Extent& e : allocated) {
        for (uint64_t b = e.start; b < e.start + e.length; ++b) out.push_back(b);
    }
    return out;
}

// The seed is used as given, without adding the block number, so rewriting block n with Make's
// seed plus n brings its first content back.
void FakeVolume::Rewrite(uint64_t n, unsigned seed) { data[n] = content(blockSize, seed); }

// ---- backup ----

namespace {

// Plays one backup and then is done: the MD5 state carries over from batch to batch and is not
// reset. It keeps references, so the stream, script, report and volume must outlive it.
class BackupPlayer {
public:
    // The volume pointer is dereferenced here, so a script must set it even when it is silent or
    // refuses at once.
    BackupPlayer(PeerSocketStream& s, const BackupScript& script, BackupScriptReport& report)
        : m_s(s), m_script(script), m_report(report), m_volume(*script.volume) {}

    // The two short forms return before REQUEST_OK. The silent one is tested first and wins when
    // both are set.
    void Run() {
        if (m_script.silent) {
            SendMessage(m_s, logLine("could not find the volume"));
            if (m_script.requestFailureLine)
                SendMessage(m_s, logLine("An exception occurred during the request. could not find the volume"));
            return;
        }
        if (m_script.refuseAtOnce) {
            SendMessage(m_s, response(m_script.finalResponse));
            SendMessage(m_s, logLine("refused"));
            return;
        }
        SendMessage(m_s, response(net::CommandResponse::REQUEST_OK));
        // Needs at least one allocated block, since front() is taken unchecked. The block is not
        // marked last, and it is sent again later if the send set holds it.
        if (m_script.blocksBeforeResponse) sendBlocks({m_volume.AllocatedBlocks().front()}, false);
        for (int state : m_script.statesOutOfOrder ? std::vector<int>{0, 2, 1, 3} : std::vector<int>{0, 1, 2, 3}) {
            net::MasterMessage m;
            m.mutable_backup_state_notification()->set_backup_state(
                static_cast<net::BackupStateNotification_BackupState>(state));
            SendMessage(m_s, m);
        }
        sendResponse();
        // The flag alone decides: without sendSetGiven the allocated blocks are sent, whatever
        // sendSet holds.
        std::vector<uint64_t> sendSet = m_script.sendSetGiven ? m_script.sendSet : m_volume.AllocatedBlocks();
        // With perMessage 16, 40 blocks go out as 16, 16 and 8. perMessage must be above 0 or the
        // index never advances. An empty send set skips the loop, so the extents follow directly.
        for (std::size_t i = 0; i < sendSet.size(); i += m_script.perMessage) {
            const std::size_t end = std::min(sendSet.size(), i + m_script.perMessage);
            std::vector<uint64_t> batch(sendSet.begin() + i, sendSet.begin() + end);
            // Runs before the batch is sent because it may hold a request and answer of its own on
            // the same stream. The batch that comes back can be smaller, or empty.
            if (m_script.needMd5s) batch = afterMd5s(batch, sendSet);
            const bool last = end == sendSet.size();
            if (last) {
                net::MasterMessage p;
                p.mutable_backup_progress()->set_total_blocks_to_process(sendSet.size());
                p.mutable_backup_progress()->set_total_blocks_processed(sendSet.size());
                SendMessage(m_s, p);
            }
            // A batch emptied by matching sums is dropped, except the last one: that message
            // carries the end flag and must go out even with no blocks.
            if (!batch.empty() || last) sendBlocks(batch, last);
        }
        net::MasterMessage extents;
        // The whole allocated list fits in this one message, so it is also the end of its stream.
        // It describes the volume, not the blocks that were sent.
        extents.mutable_extent_stream()->set_is_end_of_stream(true);
        for (const Extent& e : m_volume.allocated) {
            net::Extent* x = extents.mutable_extent_stream()->add_extents();
            x->set_start(e.start);
            x->set_length(e.length);
        }
        SendMessage(m_s, extents);
        // Must come before the final response, while the peer is still answering requests for this
        // backup.
        if (m_report.request.verify_integrity()) integrityCheck();
        SendMessage(m_s, response(m_script.finalResponse));
    }

private:
    void sendResponse() {
        net::MasterMessage m;
        net::BackupResponse* r = m.mutable_backup_response();
        r->set_new_session_key(m_script.newKey);
        r->set_need_md5s(m_script.needMd5s);
        net::DeviceInfo* d = r->mutable_device();
        d->set_device_type(net::DeviceTypeVolume);
        d->set_content_id(m_report.request.device_content_id());
        d->set_device_path("/dev/fake");
        d->set_device_size(m_volume.blockCount * m_volume.blockSize);
        d->set_content_type(net::ContentExt4);
        d->mutable_filesystem()->set_block_size(m_volume.blockSize);
        d->mutable_filesystem()->set_num_blocks(m_volume.blockCount);
        d->mutable_filesystem()->set_num_allocated_blocks(m_volume.AllocatedBlocks().size());
        SendMessage(m_s, m);
    }

    // The network writer's MD5 scan: asks for sums as the batch needs them and leaves out
    // the blocks whose sums match.
    std::vector<uint64_t> afterMd5s(const std::vector<uint64_t>& batch, const std::vector<uint64_t>& sendSet) {
        std::vector<uint64_t> out;
        for (uint64_t b : batch) {
            // Asks again only when the block lies past what earlier requests covered. m_exchanged
            // is needed because m_largest starts at 0, which would otherwise look as if block 0
            // had been asked for.
            if (!m_exchanged || b > m_largest) exchange(b, sendSet);
            const auto it = m_sums.find(b);
            if (it != m_sums.end()) {
                const bool same = it->second == SumBytes(Md5Of(m_volume.Block(b)));
                // Each sum is used once and then forgotten. A block with no sum, a differing sum,
                // or any sum under ignoreSums is sent.
                m_sums.erase(it);
                if (same && !m_script.ignoreSums) continue;
            }
            out.push_back(b);
        }
        return out;
    }

    // Requests sums from the first uncovered block up to at least `until`, then on until md5Batch
    // blocks are listed. With md5Batch 10 and blocks 0 to 39, the first call lists 0 to 9 and the
    // next one starts at 10. The send set must ascend, because the loop stops at the first block
    // it does not want.
    void exchange(uint64_t until, const std::vector<uint64_t>& sendSet) {
        const uint64_t start = m_exchanged ? m_largest + 1 : 0;
        m_exchanged = true;
        net::MasterMessage m;
        net::Md5Request2* r = m.mutable_md5_request2();
        uint64_t last = start;
        for (uint64_t b : sendSet) {
            if (b < start) continue;
            if (!(b <= until || static_cast<unsigned>(r->block_list_size()) < m_script.md5Batch)) break;
            r->add_block_list(b);
            last = b;
        }
        if (r->block_list_size() == 0) {
            m_largest = m_volume.blockCount;
            return;
        }
        // Coverage counts what was listed, not what was answered, so a block the answer leaves out
        // is sent without being asked for again.
        m_largest = last;
        m_report.md5Requests.push_back(*r);
        SendMessage(m_s, m);
        const net::MasterMessage answer = ReceiveMessage(m_s);
        const net::Md5Response2& a = answer.md5_response2();
        m_report.md5Answers.push_back(a);
        // An exhausted answer ends the asking: no block number in the volume is above the block
        // count. Sums in this same answer are still stored below.
        if (a.exhausted()) m_largest = m_volume.blockCount;
        for (int i = 0; i < a.block_nums_size() && i < a.checksums_size(); ++i) m_sums[a.block_nums(i)] = a.checksums(i);
    }

    void sendBlocks(const std::vector<uint64_t>& blocks, bool last) {
        net::MasterMessage m;
        net::BlockDataStream* s = m.mutable_block_data_stream();
        s->set_is_end_of_stream(last);
        for (uint64_t b : blocks) {
            addBlock(*s, b);
            // The count is 1 only right after the very first block, and the duplicate raises it to
            // 2, so this happens once per backup. The duplicate is recorded in `sent` too.
            if (m_script.duplicateFirstBlock && m_report.sent.size() == 1) addBlock(*s, b);
        }
        SendMessage(m_s, m);
    }

    void addBlock(net::BlockDataStream& s, uint64_t b) {
        const std::string raw = m_volume.Block(b);
        const uint32_t type = m_report.request.compression_type();
        std::string stored = raw;
        bool compressed = false;
        if (type == 1 || type == 2) {
            m_codec.Encode(raw.data(), raw.size(), type == 1 ? BlockEncoding::Zlib : BlockEncoding::QuickLz, stored);
            // Compression counts only if it saves space; at equal or larger size the block goes
            // out raw and unmarked.
            compressed = stored.size() < raw.size();
            if (!compressed) stored = raw;
        }
        // XOR with a nonzero value always changes the byte and keeps the length. It acts on the
        // bytes as sent, so an uncompressed block has its content changed.
        if (m_script.corruptBytes.count(b)) stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x55);
        // Runs after the corruption step and replaces the stored bytes, so a block in both sets is
        // sent intact but wrongly marked.
        if (m_script.markCompressed.count(b)) {
            stored = raw;
            compressed = true;
        }
        net::BlockData* d = s.add_blocks();
        d->set_block_num(b);
        d->set_block_bytes(stored);
        d->set_compressed(compressed);
        // The sum covers the raw content, not the stored bytes. The wrong one is the sum of the
        // content plus one extra byte: well formed, but not matching.
        d->set_md5_bytes(SumBytes(Md5Of(m_script.wrongMd5.count(b) ? raw + "x" : raw)));
        m_report.sent.push_back(b);
    }

    // Walks the volume in steps of 100 blocks. If the peer answers with blocks, the next request
    // starts after the last of them: from 0 with last block 130, it starts at 131. The larger
    // value is taken, so the loop moves on whatever the answer holds.
    void integrityCheck() {
        for (uint64_t start = 0; start < m_volume.blockCount;) {
            net::MasterMessage m;
            m.mutable_md5_request()->set_starting_block(start);
            m.mutable_md5_request()->set_num_md5s(100);
            m_report.integrityRequests.push_back(m.md5_request());
            SendMessage(m_s, m);
            const net::MasterMessage answer = ReceiveMessage(m_s);
            m_report.integrityAnswers.push_back(answer);
            uint64_t next = start + 100;
            if (answer.has_block_data_stream() && answer.block_data_stream().blocks_size() > 0) {
                const auto& blocks = answer.block_data_stream().blocks();
                next = std::max(next, blocks[blocks.size() - 1].block_num() + 1);
            }
            start = next;
        }
    }

    PeerSocketStream& m_s;
    const BackupScript& m_script;
    BackupScriptReport& m_report;
    const FakeVolume& m_volume;
    BlockCodec m_codec;
    bool m_exchanged = false;
    // Highest block number covered by requests so far; it means something only once m_exchanged is
    // set.
    uint64_t m_largest = 0;
    std::map<uint64_t, std::string> m_sums;
};

}  // namespace

void PlayBackup(PeerSocketStream& s, const net::MasterMessage& request, const BackupScript& script,
                BackupScriptReport& report) {
    // Must be stored before Run, which reads the compression type, content id and integrity flag
    // from the report.
    report.request = request.backup_request();
    try {
        // An exception ends the script at that point; what was recorded up to then stays in the
        // report.
        BackupPlayer(s, script, report).Run();
    } catch (const std::exception& e) {
        report.error = e.what();
    }
}

// ---- restore ----

bool PlayRestore(PeerSocketStream& s, const net::MasterMessage& request, bool refuse, RestoreScriptReport& report) {
    report.request = request.bmr_request();
    const net::BmrRequest& r = report.request;
    if (refuse) {
        SendMessage(s, response(net::CommandResponse::REQUEST_ERROR));
        return true;
    }
    // Comes after the refusal, so a refused restore leaves the image empty.
    report.image.assign(r.block_count() * r.block_size(), '\xee');
    SendMessage(s, response(net::CommandResponse::REQUEST_OK));
    BlockCodec codec;
    std::string decoded;
    uint64_t blocks = 0;
    // An alloc_count of 0 reads nothing and goes straight to REQUEST_FINISHED. The end flag also
    // stops the loop, even if fewer blocks have come.
    while (blocks < r.alloc_count()) {
        net::MasterMessage m;
        try {
            m = ReceiveMessage(s);
        } catch (const kyt::peer::PeerClosedError&) {
            report.peerClosed = true;
            return false;
        }
        if (!m.has_block_data_stream() || m.block_data_stream().blocks_size() == 0) {
            report.failure = "not a block message";
            SendMessage(s, response(net::CommandResponse::REQUEST_ERROR));
            return true;
        }
        const net::BlockDataStream& stream = m.block_data_stream();
        RestoreMessage got;
        got.first = stream.blocks(0).block_num();
        got.count = static_cast<uint32_t>(stream.blocks_size());
        got.end = stream.is_end_of_stream();
        // A message is written whole or not at all.
        std::string batch;
        for (int i = 0; i < stream.blocks_size(); ++i) {
            const net::BlockData& d = stream.blocks(i);
            const int kind = !d.compressed() ? 0 : d.compression() == net::BlockData::ZLIB ? 1 : 2;
            got.kinds.push_back(kind);
            got.numbers.push_back(d.block_num());
            std::string why;
            const BlockEncoding encoding =
                kind == 0 ? BlockEncoding::Raw : kind == 1 ? BlockEncoding::Zlib : BlockEncoding::QuickLz;
            // The target follows from the first number and the position in the message, not from
            // the block's own number, which is only recorded for the test to compare.
            const uint64_t n = got.first + static_cast<uint64_t>(i);
            // The range is tested first, so a block past the end is never decoded and its failure
            // text has no reason after the colon.
            if (n >= r.block_count() || !codec.Decode(d.block_bytes(), encoding, r.block_size(), decoded, why)) {
                // The failed message is recorded as well, with its full count but with kinds and
                // numbers only up to the broken block. Its decoded blocks are dropped and the
                // image stays as it was.
                report.messages.push_back(got);
                report.failure = "block " + std::to_string(n) + ": " + why;
                SendMessage(s, response(net::CommandResponse::REQUEST_ERROR));
                return true;
            }
            batch += decoded;
        }
        // With first 26 and blocks of 1024 bytes, the batch lands at byte 26624.
        report.image.replace(got.first * r.block_size(), batch.size(), batch);
        report.messages.push_back(got);
        blocks += got.count;
        if (got.end) break;
    }
    SendMessage(s, response(net::CommandResponse::REQUEST_FINISHED));
    return true;
}

// ---- a connected pair ----

PeerAndAgent::PeerAndAgent(const boost::filesystem::path& dir, FakeRequestHandler handler)
    : m_agentKeys(dir / "agent"), m_peer(dir / "peer") {
    FakeAgentConfig config;
    config.onRequest = std::move(handler);
    // Built in the body because it needs the peer's public key, and before Connect because the
    // port comes from it.
    m_agent.reset(new FakeAgent(m_agentKeys, m_peer.keys().publicKeyPem(), config));
    m_peer.Connect("127.0.0.1", m_agent->port());
    const kyt::peer::HandshakeResult r = m_peer.Handshake();
    if (!r.accepted()) throw std::runtime_error("handshake with the fake agent: " + r.describe());
}

// The close comes first because Join waits for the agent's side, which ends once the peer is gone.
// After Finish this closes and joins a second time.
PeerAndAgent::~PeerAndAgent() {
    m_peer.Close();
    if (m_agent) m_agent->Join();
}

FakeAgentReport PeerAndAgent::Finish() {
    m_peer.Close();
    return m_agent->Join();
}

}  // namespace peertest

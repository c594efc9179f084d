// Scripted agent sides of the block transfers, for FakeAgent: a block backup of a volume
// held in memory (state notifications, backup response, block stream with the MD5
// exchange of the agent's network writer, extents, integrity check) with optional faults,
// and the receiving side of a bare-metal restore that decodes what the peer streams.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <memory>
#include <boost/filesystem/path.hpp>

#include "protogen/master.pb.h"
#include "tests/peer/FakeAgent.h"
#include "tools/peer/BlockStore.h"
#include "tools/peer/TestPeer.h"

namespace peertest {

// A volume: its block size and count, its allocated blocks and their contents (blocks not
// in the map read as zeros).
struct FakeVolume {
    uint32_t blockSize = 1024;
    uint64_t blockCount = 0;
    std::vector<kyt::peer::Extent> allocated;
    std::map<uint64_t, std::string> data;

    // Blocks of mixed content (some compressible, some random) for every allocated block.
    static FakeVolume Make(uint32_t blockSize, uint64_t blockCount, std::vector<kyt::peer::Extent> allocated,
                           unsigned seed);
    std::string Block(uint64_t n) const;
    std::vector<uint64_t> AllocatedBlocks() const;
    // Gives block n new content (allocating it when needed is up to the caller's extents).
    void Rewrite(uint64_t n, unsigned seed);
};

// The agent's side of one backup.
struct BackupScript {
    const FakeVolume* volume = nullptr;
    std::string newKey = std::string(56, 'k');
    bool needMd5s = false;
    std::vector<uint64_t> sendSet;  // blocks to offer, ascending; empty: every allocated block
    bool sendSetGiven = false;      // an empty sendSet means "send nothing"
    unsigned perMessage = 16;
    unsigned md5Batch = 10;  // each Md5Request2 lists at least this many blocks
    // Faults.
    std::set<uint64_t> wrongMd5;        // sent with another block's sum
    std::set<uint64_t> corruptBytes;    // compressed bytes with a byte changed
    std::set<uint64_t> markCompressed;  // raw bytes marked compressed
    bool blocksBeforeResponse = false;
    bool duplicateFirstBlock = false;
    bool statesOutOfOrder = false;
    bool ignoreSums = false;  // asks for sums, then sends every block anyway
    // The answer: REQUEST_OK then the flow then this; or only this (with `refuseAtOnce`);
    // `silent`: error lines and no answer at all (`requestFailureLine`: the last of them is
    // the request wrapper's).
    net::CommandResponse_eResponse finalResponse = net::CommandResponse::REQUEST_FINISHED;
    bool refuseAtOnce = false;
    bool silent = false;
    bool requestFailureLine = false;
};

struct BackupScriptReport {
    net::BackupRequest request;
    std::vector<net::Md5Request2> md5Requests;
    std::vector<net::Md5Response2> md5Answers;
    std::vector<uint64_t> sent;  // blocks sent, in order
    std::vector<net::Md5Request> integrityRequests;
    std::vector<net::MasterMessage> integrityAnswers;
    std::string error;  // what went wrong on the agent's side
};

// Plays the agent's side of the backup request `request` (a backup_request).
void PlayBackup(kyt::peer::PeerSocketStream& s, const net::MasterMessage& request, const BackupScript& script,
                BackupScriptReport& report);

struct RestoreMessage {
    uint64_t first = 0;
    uint32_t count = 0;
    bool end = false;
    std::vector<int> kinds;  // per block: 0 raw, 1 zlib, 2 QuickLZ (as marked)
    std::vector<uint64_t> numbers;  // block_num of every block
};

struct RestoreScriptReport {
    net::BmrRequest request;
    std::vector<RestoreMessage> messages;
    std::string image;        // the target: block count x block size bytes, 0xEE where nothing was written
    bool peerClosed = false;  // the stream ended with the peer's close
    std::string failure;      // the block that did not decode (then REQUEST_ERROR was sent)
};

// Plays the agent's side of a bare-metal restore: REQUEST_ERROR at once when `refuse`, else
// REQUEST_OK, the block stream decoded into the report's image, REQUEST_FINISHED (or
// REQUEST_ERROR at the first block that does not decode). False when the peer closed.
bool PlayRestore(kyt::peer::PeerSocketStream& s, const net::MasterMessage& request, bool refuse,
                 RestoreScriptReport& report);

// A test peer authenticated to a FakeAgent that serves requests with `handler` (keys
// under `dir`).
class PeerAndAgent {
public:
    PeerAndAgent(const boost::filesystem::path& dir, FakeRequestHandler handler);
    ~PeerAndAgent();
    kyt::peer::TestPeer& peer() { return m_peer; }
    unsigned short port() const { return m_agent->port(); }
    // Closes the peer's end and waits for the agent's side to end.
    FakeAgentReport Finish();

private:
    kyt::peer::PeerKeyPair m_agentKeys;
    kyt::peer::TestPeer m_peer;
    std::unique_ptr<FakeAgent> m_agent;
};

}  // namespace peertest

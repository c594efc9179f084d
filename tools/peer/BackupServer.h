// The server side of a block backup, played against a running agent on a TestPeer
// connection: it sends the BackupRequest, follows the agent's flow (state notifications,
// backup response, block stream, extents, integrity check), answers the agent's MD5
// requests and the integrity check from its block store, decodes and verifies every block,
// keeps the backup in the store, and reports everything it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protogen/master.pb.h"
#include "tools/peer/BlockStore.h"
#include "tools/peer/TestPeer.h"
#include "tools/peer/Transfer.h"

namespace kyt { namespace peer {

// How the peer answers the block stream's Md5Request2.
enum class Md5Answers {
    FromStore,  // the sums of the listed blocks in the image of the backup that the request's session
                // key names (its allocated blocks); none when the store does not hold that backup
    Exhausted,  // no sums, `exhausted` set: the agent sends every block without asking again
    OverLimit,  // a frame 4 bytes longer than the agent takes for the blocks listed (64 KiB and
                // 64 bytes a block), of zero bytes: read after its length field, empty frames
};

// How the peer answers the integrity check's md5_request.
enum class IntegrityAnswers {
    Sums,             // the sums of the blocks it holds in [start, start + count), ascending
    Empty,            // a block stream without blocks
    NotABlockStream,  // a message of another kind
};

// A BackupRequest with every required field set: mode AllBlocks, not a seed, the given
// compression (0 none, 1 zlib, 2 QuickLZ) and level, no encryption, no forced MD5 check.
net::BackupRequest MakeBackupRequest(const std::string& contentId, uint32_t compressionType = 0,
                                     uint32_t compressionLevel = 1);

struct BackupResult;

struct BackupOptions {
    net::BackupRequest request;  // sent as it stands; its session_key also names the chain the blocks build on
    bool encrypt = false;        // wrap the request in encrypted_message
    // Benchmark sink: decodes and keeps nothing, answers every MD5 request `exhausted` and the
    // integrity check with empty answers; counts blocks and bytes. No store is needed.
    bool discard = false;
    Md5Answers md5Answers = Md5Answers::FromStore;
    IntegrityAnswers integrityAnswers = IntegrityAnswers::Sums;
    std::set<uint64_t> alterIntegritySums;  // these blocks' sums are answered with one byte changed
    // Close the connection as soon as this many blocks have come (outcome Disconnected).
    std::optional<uint64_t> disconnectAfterBlocks;
    // Called after every block message with what has come so far (e.g. to start a second
    // backup while this one is in its block stream).
    std::function<void(const BackupResult&)> onBlockMessage;
    // Called at every state notification with its value (e.g. to write to the volume once the
    // snapshot exists); answering false closes the connection there (outcome Disconnected).
    std::function<bool(int state)> onState;
    // How long to wait for the agent's first answer (unset: the peer's time-out). A request
    // that fails before its answer sends error lines only; the request wrapper's line ends
    // the run (RequestFailed).
    std::optional<std::chrono::milliseconds> admissionTimeout;
    // After the final answer, log lines are read until none has come for this long.
    std::chrono::milliseconds linger{300};
};

// One block as it came.
struct ReceivedBlock {
    uint64_t number = 0;
    uint32_t storedBytes = 0;  // length of block_bytes
    bool compressed = false;
    Md5Sum md5{};              // the sum the agent sent
};

// One Md5Request2 and the peer's answer.
struct Md5Exchange {
    uint64_t listed = 0;  // blocks in block_list
    uint64_t first = 0;   // first and last listed block (0 when none)
    uint64_t last = 0;
    uint64_t answered = 0;  // sums sent back
    bool exhausted = false;
};

// One integrity-check md5_request and the peer's answer.
struct IntegrityExchange {
    uint64_t start = 0;
    uint32_t count = 0;
    uint64_t answered = 0;  // sums sent back
};

struct BackupResult {
    TransferOutcome outcome = TransferOutcome::Failed;
    std::string detail;  // what ended the backup, in words
    std::vector<net::CommandResponse_eResponse> responses;  // every command response, in order
    bool requestOk = false;                                  // REQUEST_OK came
    std::vector<int> states;                                 // backup_state values, in order
    std::optional<net::BackupResponse> response;
    std::vector<net::BackupProgress> progress;
    // The blocks, in arrival order (not kept in discard mode).
    std::vector<ReceivedBlock> blocks;
    uint64_t blocksReceived = 0;
    uint64_t blockMessages = 0;  // block_data_stream messages
    uint64_t storedBytes = 0;    // block_bytes of every block, as sent
    uint64_t rawBytes = 0;       // blocks received x block size
    uint64_t wireBytes = 0;      // every frame received, length fields included
    bool endOfStream = false;    // a block message with is_end_of_stream came
    std::vector<Extent> extents;
    bool extentsEnded = false;
    std::vector<Md5Exchange> md5Exchanges;
    std::vector<IntegrityExchange> integrityExchanges;
    std::vector<uint64_t> decodeFailures;  // blocks that did not decode to the block size
    std::vector<uint64_t> md5Failures;     // blocks whose decoded bytes do not match their sum
    // Every departure from the flow the peer expects, in words (MD5 and decoding failures
    // included); at most 100 are kept, problemCount counts them all.
    std::vector<std::string> problems;
    uint64_t problemCount = 0;
    std::vector<net::LogMessage> logs;
    std::vector<net::MasterMessage> unexpected;  // messages of kinds a backup never sends
    bool committed = false;                      // the backup went into the store
    double seconds = 0;        // from the request to the final answer
    double streamSeconds = 0;  // from the backup response to the end of the block stream

    bool needMd5s() const { return response && response->need_md5s(); }
    std::string newKey() const { return response ? response->new_session_key() : std::string(); }
    // Finished, without problems.
    bool ok() const { return outcome == TransferOutcome::Finished && problemCount == 0; }
    // True when a log line of that severity contains `text`.
    bool HasLog(net::LogMessage_eSeverity severity, const std::string& text) const {
        return HasLogLine(logs, severity, text);
    }
    // One line: outcome, blocks, bytes, time, throughput, key.
    std::string Summary() const;
};

class BackupServer {
public:
    // `store` keeps the backups and answers from them; it may be null only for discard runs.
    BackupServer(TestPeer& peer, BlockStore* store) : m_peer(peer), m_store(store) {}

    // Runs one backup on the peer's authenticated connection. Never throws for what the
    // agent does: everything is in the result. A finished backup whose blocks all decoded
    // and verified, with its response and extents, is committed to the store.
    BackupResult Run(const BackupOptions& options);

private:
    TestPeer& m_peer;
    BlockStore* m_store;
};

}}  // namespace kyt::peer

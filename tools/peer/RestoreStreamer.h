// The server side of a bare-metal restore, played against a running agent on a TestPeer
// connection: it sends the BmrRequest and, once the agent accepts it, streams the volume's
// used blocks as block messages of consecutive blocks (raw, zlib and QuickLZ mixed), in a
// seeded shuffled order, with is_end_of_stream on the last; it can inject faults (a zlib
// block that does not decode, a disconnect part-way).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "protogen/master.pb.h"
#include "tools/peer/BlockStore.h"
#include "tools/peer/TestPeer.h"
#include "tools/peer/Transfer.h"

namespace kyt { namespace peer {

// A volume's blocks to restore.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual uint32_t blockSize() const = 0;
    virtual uint64_t blockCount() const = 0;
    // The blocks to send, ascending and not overlapping.
    virtual const std::vector<Extent>& used() const = 0;
    // Reads `count` consecutive blocks from `first` into `out` (count x block size bytes).
    virtual void Read(uint64_t first, uint32_t count, unsigned char* out) = 0;
};

// The image of a backup in the store (its allocated blocks from its chain).
class StoreSource : public BlockSource {
public:
    // Throws std::runtime_error when the chain lacks an allocated block of the backup.
    StoreSource(const BlockStore& store, const std::string& key);
    uint32_t blockSize() const override { return m_info.blockSize; }
    uint64_t blockCount() const override { return m_info.blockCount; }
    const std::vector<Extent>& used() const override { return m_info.extents; }
    void Read(uint64_t first, uint32_t count, unsigned char* out) override;

private:
    BlockChain m_chain;
    LayerInfo m_info;
};

// A volume image file; the blocks to send are the used-block list, or every block.
class ImageSource : public BlockSource {
public:
    // Throws std::runtime_error when the image cannot be opened or a used block lies beyond it.
    ImageSource(const boost::filesystem::path& image, uint32_t blockSize, std::optional<std::vector<Extent>> used = {});
    ~ImageSource() override;
    uint32_t blockSize() const override { return m_blockSize; }
    uint64_t blockCount() const override { return m_blockCount; }
    const std::vector<Extent>& used() const override { return m_used; }
    void Read(uint64_t first, uint32_t count, unsigned char* out) override;

private:
    boost::filesystem::path m_path;
    int m_fd = -1;
    uint32_t m_blockSize;
    uint64_t m_blockCount;
    std::vector<Extent> m_used;
};

// A used-block list from a text file of "start length" lines (blocks); '#' starts a comment.
std::vector<Extent> ReadExtentList(const boost::filesystem::path& path);

// One block message: `count` consecutive blocks from `first`.
struct RestoreChunk {
    uint64_t first = 0;
    uint32_t count = 0;
};
inline bool operator==(const RestoreChunk& a, const RestoreChunk& b) { return a.first == b.first && a.count == b.count; }

// The messages of a restore: the used blocks cut into runs of at most `maxBlocks`
// consecutive blocks, in block order or shuffled by `seed`.
std::vector<RestoreChunk> PlanRestore(const std::vector<Extent>& used, unsigned maxBlocks, bool shuffle, uint64_t seed);

enum class RestoreEncoding { Raw, Zlib, QuickLz, Mixed };

struct RestoreOptions {
    std::string targetPath;                 // the request's target_device.device_path
    // Sent in place of the source's values (the blocks still come from the source).
    std::optional<uint32_t> blockSize;
    std::optional<uint64_t> blockCount;
    std::optional<uint64_t> allocCount;     // the stream is sent only when this is not 0
    bool encryptedFlag = false;             // the request's `encrypted`
    bool encrypt = false;                   // wrap the request in encrypted_message
    unsigned maxBlocksPerMessage = 16;
    RestoreEncoding encoding = RestoreEncoding::Mixed;  // Mixed: raw, zlib, QuickLZ by turns
    int zlibLevel = 1;
    bool shuffle = true;
    uint64_t seed = 1;
    std::optional<uint64_t> corruptZlibBlock;  // this block goes as a zlib stream that does not decode
    std::optional<std::size_t> disconnectAfterMessages;  // close the connection after this many messages
    std::chrono::milliseconds linger{300};  // reading log lines after the final answer
};

struct RestoreResult {
    TransferOutcome outcome = TransferOutcome::Failed;
    std::string detail;
    std::vector<net::CommandResponse_eResponse> responses;  // every command response, in order
    bool requestOk = false;
    net::BmrRequest request;  // as sent
    std::vector<net::LogMessage> logs;
    std::vector<RestoreChunk> sent;  // the block messages, in sending order
    uint64_t blocksSent = 0;
    uint64_t encoded[3] = {0, 0, 0};  // blocks sent raw, zlib, QuickLZ
    uint64_t rawBytes = 0;     // blocks sent x block size
    uint64_t storedBytes = 0;  // block_bytes as sent
    uint64_t wireBytes = 0;    // block frames, length fields included
    bool answeredEarly = false;  // the agent answered before the stream was all sent
    double seconds = 0;        // from the request to the final answer
    double streamSeconds = 0;  // from REQUEST_OK to the final answer

    bool ok() const { return outcome == TransferOutcome::Finished; }
    bool HasLog(net::LogMessage_eSeverity severity, const std::string& text) const {
        return HasLogLine(logs, severity, text);
    }
    std::string Summary() const;
};

class RestoreStreamer {
public:
    explicit RestoreStreamer(TestPeer& peer) : m_peer(peer) {}
    // Runs one bare-metal restore on the peer's authenticated connection. Never throws for
    // what the agent does: everything is in the result.
    RestoreResult Run(BlockSource& source, const RestoreOptions& options);

private:
    TestPeer& m_peer;
};

}}  // namespace kyt::peer

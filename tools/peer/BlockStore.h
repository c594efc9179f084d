// The test peer's store of volume blocks, as a backup server keeps them: one layer per
// backup received (its decoded blocks, their MD5 sums and the volume's allocation extents),
// each naming the backup it builds on by session key, so that a full backup and its
// incrementals form a chain. The store lives in a directory, so later runs of the peer can
// add to it, answer MD5 requests from it, rebuild volume images and stream restores from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "tools/peer/BlockCodec.h"

namespace kyt { namespace peer {

struct Extent {
    uint64_t start = 0;
    uint64_t length = 0;
};
inline bool operator==(const Extent& a, const Extent& b) { return a.start == b.start && a.length == b.length; }
// Number of blocks in the extents.
uint64_t CountBlocks(const std::vector<Extent>& extents);
// Whether ascending, disjoint extents hold the block.
bool ExtentsHold(const std::vector<Extent>& extents, uint64_t block);

// Reads exactly `length` bytes at `offset` of the open file `path`; throws std::runtime_error
// for an error or an early end.
void ReadFully(int fd, unsigned char* out, std::size_t length, uint64_t offset, const boost::filesystem::path& path);

// What describes one backup in the store.
struct LayerInfo {
    unsigned id = 0;          // 1, 2, ... in the order of commitment; 0 while receiving
    std::string key;          // the backup's new session key (bytes)
    std::string baseKey;      // the key of the backup whose blocks it builds on ("" none)
    std::string contentId;    // the volume's content id
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    std::vector<Extent> extents;  // the volume's allocated blocks at this backup
};

// The blocks of one backup, held in a data file of the store (slot i at i x block size).
class StoreLayer {
public:
    ~StoreLayer();
    StoreLayer(const StoreLayer&) = delete;
    StoreLayer& operator=(const StoreLayer&) = delete;

    const LayerInfo& info() const { return m_info; }
    uint64_t HeldBlocks() const { return m_blocks.size(); }
    bool Holds(uint64_t block) const { return m_slots.count(block) != 0; }
    // The sum of a block it holds (null when it does not hold it).
    const Md5Sum* Sum(uint64_t block) const;
    // Reads a block it holds (block size bytes) into `out`; false when it does not hold it.
    bool Read(uint64_t block, unsigned char* out) const;

private:
    friend class BlockStore;
    friend class LayerWriter;
    StoreLayer() = default;

    LayerInfo m_info;
    boost::filesystem::path m_dataFile;
    int m_fd = -1;
    std::unordered_map<uint64_t, uint32_t> m_slots;  // block number -> slot
    std::vector<uint64_t> m_blocks;                  // slot -> block number
    std::vector<Md5Sum> m_sums;                      // slot -> sum
};

// The layers a backup's image is made of, newest first: a block's content is that of the
// newest layer holding it.
class BlockChain {
public:
    BlockChain() = default;
    explicit BlockChain(std::vector<const StoreLayer*> layers) : m_layers(std::move(layers)) {}
    const std::vector<const StoreLayer*>& layers() const { return m_layers; }
    bool empty() const { return m_layers.empty(); }
    const StoreLayer* Holder(uint64_t block) const;
    const Md5Sum* Sum(uint64_t block) const;
    // The chain with `layer` in front of it.
    BlockChain On(const StoreLayer& layer) const;

private:
    std::vector<const StoreLayer*> m_layers;
};

// A backup being received into the store; Commit adds it, destruction without Commit
// discards its blocks.
class LayerWriter {
public:
    ~LayerWriter();
    LayerWriter(const LayerWriter&) = delete;
    LayerWriter& operator=(const LayerWriter&) = delete;
    // Stores a decoded block (block size bytes) with its sum. False (nothing stored) when
    // the layer already holds that block.
    bool Put(uint64_t block, const std::string& data, const Md5Sum& sum);
    const StoreLayer& layer() const { return *m_layer; }

private:
    friend class BlockStore;
    LayerWriter() = default;
    std::unique_ptr<StoreLayer> m_layer;
};

struct RebuildResult {
    uint64_t allocated = 0;          // blocks in the backup's extents
    uint64_t written = 0;            // of them, written from the chain
    uint64_t missing = 0;            // allocated but held by no layer of the chain (left as holes)
    std::vector<uint64_t> firstMissing;  // up to 16 of them
    uint64_t imageBytes = 0;         // block count x block size
    bool complete() const { return missing == 0; }
};

class BlockStore {
public:
    // Opens the store in `dir`, made when missing; loads every committed backup.
    // Throws std::runtime_error for a store it cannot read.
    explicit BlockStore(const boost::filesystem::path& dir);
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    const boost::filesystem::path& dir() const { return m_dir; }
    // Committed backups, oldest first.
    std::vector<const StoreLayer*> Layers() const;
    const StoreLayer* Find(const std::string& key) const;
    // The newest backup of a volume (null when there is none).
    const StoreLayer* Latest(const std::string& contentId) const;
    // The chain of the backup with that key: it and the backups it builds on, newest
    // first. Throws std::runtime_error when the key or a base in the chain is unknown.
    BlockChain Chain(const std::string& key) const;

    // Starts receiving a backup that builds on `baseKey` ("" none; it need not be in the store).
    std::unique_ptr<LayerWriter> Begin(const std::string& contentId, const std::string& baseKey, uint32_t blockSize,
                                       uint64_t blockCount);
    // Adds the received backup under its new session key with the volume's extents.
    // Throws std::runtime_error when the key is empty or already in the store.
    const StoreLayer& Commit(std::unique_ptr<LayerWriter> writer, const std::string& key,
                             const std::vector<Extent>& extents);

    // Writes the backup's volume image: a sparse file of block count x block size bytes
    // with every allocated block from the newest layer of its chain that holds it.
    RebuildResult RebuildImage(const std::string& key, const boost::filesystem::path& image) const;

    // The allocated blocks of the backup whose bytes differ from the same blocks of a device
    // or image file (one too short to hold a block counts as differing); at most `limit`.
    std::vector<uint64_t> DifferingBlocks(const std::string& key, const boost::filesystem::path& deviceOrImage,
                                          std::size_t limit = 100) const;

private:
    void load();
    void loadLayer(StoreLayer& layer);
    boost::filesystem::path fileOf(unsigned id, const char* suffix) const;

    boost::filesystem::path m_dir;
    std::vector<std::unique_ptr<StoreLayer>> m_layers;
    unsigned m_nextId = 1;
};

}}  // namespace kyt::peer

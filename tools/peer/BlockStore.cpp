/*
 * Keeps block backups in a directory as layers, each holding only the blocks it received and the
 * key of the backup it builds on. A new layer goes through Begin, a Put for each block and then
 * Commit, which gives it an id and lists it in the manifest; a new BlockStore loads its layers
 * from that list. Chain follows the base keys from a backup down to its oldest base, and lookups
 * take a block from the first layer that has it. Rebuilding and comparing images walk the extents
 * of the newest layer and read through such a chain. The store owns its layers, and chains only
 * point at them.
 */
#include "tools/peer/BlockStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>

namespace kyt { namespace peer {

namespace fs = boost::filesystem;

namespace {

const char* const kManifest = "backups";
// An 8-byte block number followed by the 16 bytes of its MD5. The place in the data file is not
// stored: record i describes the block at offset i * blockSize.
const std::size_t kIndexRecord = 8 + 16;
// Two 8-byte numbers, the start and the length, both counted in blocks.
const std::size_t kExtentRecord = 16;

// Reads errno, so it has to be called before another system call can change it.
std::runtime_error sysFailure(const std::string& what, const fs::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Lowest byte first, whatever the machine's own order: 0x0102 becomes the bytes 02 01 and six
// zeros.
void putLe64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t getLe64(const char* p) {
    uint64_t value = 0;
    // Goes from the highest byte down. The cast to unsigned char matters where char is signed, as
    // a byte such as 0xff would otherwise widen to -1 and set all the upper bits.
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(p[i]);
    return value;
}

std::string readWhole(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is closed before its state is tested, so that an error met while flushing the buffer
// is noticed too.
void writeWhole(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// pwrite may write less than asked, so the loop goes on from what is done. An interrupted call is
// repeated, and a result of 0 counts as failure because the loop would otherwise never end.
void pwriteAll(int fd, const unsigned char* data, std::size_t length, uint64_t offset, const fs::path& path) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw sysFailure("cannot write", path);
        done += static_cast<std::size_t>(n);
    }
}

// A sparse file of `bytes` bytes, opened for writing (closed by the caller).
int createSparse(const fs::path& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw sysFailure("cannot create", path);
    // Sets the length without writing data; ranges that are never written read back as zeros.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        // close may overwrite errno, which sysFailure still needs for its message.
        const int err = errno;
        ::close(fd);
        errno = err;
        throw sysFailure("cannot size", path);
    }
    return fd;
}

}  // namespace

// Fills the whole buffer or throws, the end of the file included. pread takes its own offset and
// leaves the descriptor's position alone, so reads of one layer do not depend on each other.
void ReadFully(int fd, unsigned char* out, std::size_t length, uint64_t offset, const fs::path& path) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw sysFailure("cannot read", path);
        if (n == 0) throw std::runtime_error("unexpected end of " + path.string());
        done += static_cast<std::size_t>(n);
    }
}

uint64_t CountBlocks(const std::vector<Extent>& extents) {
    uint64_t n = 0;
    for (const Extent& e : extents) n += e.length;
    return n;
}

// Needs extents sorted by start and not overlapping. With {10, 5} and {20, 5}, block 14 finds {20,
// 5} as the first later extent and steps back to {10, 5}; 14 - 10 = 4 is below 5, so it is held.
// Block 15 gives 5 and is not.
bool ExtentsHold(const std::vector<Extent>& extents, uint64_t block) {
    // The last extent starting at or before the block.
    auto it = std::upper_bound(extents.begin(), extents.end(), block,
                               [](uint64_t b, const Extent& e) { return b < e.start; });
    if (it == extents.begin()) return false;
    --it;
    // The subtraction cannot wrap, since start is at most block here, while start + length could
    // overflow.
    return block - it->start < it->length;
}

// ---- layers ----

StoreLayer::~StoreLayer() {
    if (m_fd >= 0) ::close(m_fd);
}

const Md5Sum* StoreLayer::Sum(uint64_t block) const {
    const auto it = m_slots.find(block);
    return it == m_slots.end() ? nullptr : &m_sums[it->second];
}

bool StoreLayer::Read(uint64_t block, unsigned char* out) const {
    const auto it = m_slots.find(block);
    if (it == m_slots.end()) return false;
    // The slot is widened to 64 bits before multiplying, so offsets beyond 4 GiB come out right.
    // Slot 3 with 4096-byte blocks starts at 12288.
    ReadFully(m_fd, out, m_info.blockSize, uint64_t(it->second) * m_info.blockSize, m_dataFile);
    return true;
}

// Layers run from the newest to the oldest base, so the first hit is the block's latest content
// and hides older copies. Null means that no layer of the chain has it.
const StoreLayer* BlockChain::Holder(uint64_t block) const {
    for (const StoreLayer* layer : m_layers) {
        if (layer->Holds(block)) return layer;
    }
    return nullptr;
}

const Md5Sum* BlockChain::Sum(uint64_t block) const {
    for (const StoreLayer* layer : m_layers) {
        if (const Md5Sum* sum = layer->Sum(block)) return sum;
    }
    return nullptr;
}

// Makes a new chain with `layer` as the newest and leaves this one unchanged. Only pointers are
// copied, so the layers must outlive both.
BlockChain BlockChain::On(const StoreLayer& layer) const {
    std::vector<const StoreLayer*> layers;
    layers.reserve(m_layers.size() + 1);
    layers.push_back(&layer);
    layers.insert(layers.end(), m_layers.begin(), m_layers.end());
    return BlockChain(std::move(layers));
}

LayerWriter::~LayerWriter() {
    // Commit moves m_layer out, so a layer still here was never committed and its data file is
    // removed. The error_code form keeps remove from throwing a filesystem error inside a
    // destructor.
    if (m_layer) {
        boost::system::error_code ignored;
        fs::remove(m_layer->m_dataFile, ignored);
    }
}

// Appends a block to the data file in order of arrival, not at its place in the volume. A block
// already held is left as it is and answered with false; a wrong size throws, because offsets are
// computed from a fixed block size.
bool LayerWriter::Put(uint64_t block, const std::string& data, const Md5Sum& sum) {
    StoreLayer& l = *m_layer;
    if (data.size() != l.m_info.blockSize) throw std::invalid_argument("a block of the wrong size for the store");
    if (l.m_slots.count(block) != 0) return false;
    const uint32_t slot = static_cast<uint32_t>(l.m_blocks.size());
    pwriteAll(l.m_fd, reinterpret_cast<const unsigned char*>(data.data()), data.size(), uint64_t(slot) * data.size(),
              l.m_dataFile);
    // Recorded only after the write succeeded. If the write throws, the slot stays unclaimed and
    // the next Put writes over it.
    l.m_slots.emplace(block, slot);
    l.m_blocks.push_back(block);
    l.m_sums.push_back(sum);
    return true;
}

// ---- the store ----

BlockStore::BlockStore(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(m_dir);
    load();
}

BlockStore::~BlockStore() = default;

fs::path BlockStore::fileOf(unsigned id, const char* suffix) const { return m_dir / (std::to_string(id) + suffix); }

// The manifest holds one line per committed backup:
//   id key-hex base-hex|- block-size block-count content-id
void BlockStore::load() {
    const fs::path manifest = m_dir / kManifest;
    // No manifest means no committed backups, so a new directory starts as an empty store.
    if (!fs::exists(manifest)) return;
    std::istringstream lines(readWhole(manifest));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::unique_ptr<StoreLayer> layer(new StoreLayer());
        LayerInfo& info = layer->m_info;
        std::string key, base;
        // A block size of 0 is refused here because RebuildImage divides by it.
        if (!(fields >> info.id >> key >> base >> info.blockSize >> info.blockCount) || info.blockSize == 0) {
            throw std::runtime_error("a damaged line in " + manifest.string() + ": " + line);
        }
        // The content id is the last field and takes the rest of the line, so it may contain
        // spaces.
        fields >> std::ws;
        std::getline(fields, info.contentId);
        info.key = Unhex(key);
        info.baseKey = base == "-" ? std::string() : Unhex(base);
        loadLayer(*layer);
        // Keeps the next id above those loaded, so a new backup cannot overwrite the files of a
        // listed one.
        m_nextId = std::max(m_nextId, info.id + 1);
        m_layers.push_back(std::move(layer));
    }
}

void BlockStore::loadLayer(StoreLayer& layer) {
    const unsigned id = layer.m_info.id;
    const std::string index = readWhole(fileOf(id, ".index"));
    const std::string extents = readWhole(fileOf(id, ".extents"));
    // A size that is not a whole number of records shows a file cut off in the middle of one.
    if (index.size() % kIndexRecord != 0 || extents.size() % kExtentRecord != 0) {
        throw std::runtime_error("damaged index or extent file of backup " + std::to_string(id));
    }
    const std::size_t n = index.size() / kIndexRecord;
    layer.m_blocks.reserve(n);
    layer.m_sums.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char* record = index.data() + i * kIndexRecord;
        const uint64_t block = getLe64(record);
        // The record's position is the block's slot in the data file, as Commit writes the records
        // in slot order.
        layer.m_slots.emplace(block, static_cast<uint32_t>(i));
        layer.m_blocks.push_back(block);
        std::memcpy(layer.m_sums[i].data(), record + 8, 16);
    }
    for (std::size_t i = 0; i < extents.size(); i += kExtentRecord) {
        layer.m_info.extents.push_back({getLe64(extents.data() + i), getLe64(extents.data() + i + 8)});
    }
    layer.m_dataFile = fileOf(id, ".data");
    layer.m_fd = ::open(layer.m_dataFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (layer.m_fd < 0) throw sysFailure("cannot open", layer.m_dataFile);
}

std::vector<const StoreLayer*> BlockStore::Layers() const {
    std::vector<const StoreLayer*> out;
    for (const auto& l : m_layers) out.push_back(l.get());
    return out;
}

const StoreLayer* BlockStore::Find(const std::string& key) const {
    for (const auto& l : m_layers) {
        if (l->m_info.key == key) return l.get();
    }
    return nullptr;
}

// Searches from the back, because layers are kept in the order they were committed.
const StoreLayer* BlockStore::Latest(const std::string& contentId) const {
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        if ((*it)->m_info.contentId == contentId) return it->get();
    }
    return nullptr;
}

// Follows base keys until a layer has none. A base absent from the store throws, and the message
// names the backup that refers to it.
BlockChain BlockStore::Chain(const std::string& key) const {
    std::vector<const StoreLayer*> layers;
    std::string next = key;
    while (!next.empty()) {
        const StoreLayer* layer = Find(next);
        if (!layer) {
            throw std::runtime_error("backup " + Hex(next) + (layers.empty() ? "" : ", base of backup " +
                                     std::to_string(layers.back()->info().id) + ",") + " is not in the store");
        }
        // Without this test, base keys that form a circle would keep the loop running for ever.
        if (std::find(layers.begin(), layers.end(), layer) != layers.end()) {
            throw std::runtime_error("the chain of backup " + Hex(key) + " loops");
        }
        layers.push_back(layer);
        next = layer->m_info.baseKey;
    }
    return BlockChain(std::move(layers));
}

std::unique_ptr<LayerWriter> BlockStore::Begin(const std::string& contentId, const std::string& baseKey,
                                               uint32_t blockSize, uint64_t blockCount) {
    if (blockSize == 0) throw std::invalid_argument("block size 0");
    // Shared by all stores of the process; together with the process id it gives each unfinished
    // data file its own name, even with several writers in one directory.
    static std::atomic<unsigned> pending(0);
    std::unique_ptr<LayerWriter> writer(new LayerWriter());
    writer->m_layer.reset(new StoreLayer());
    StoreLayer& layer = *writer->m_layer;
    layer.m_info.contentId = contentId;
    layer.m_info.baseKey = baseKey;
    layer.m_info.blockSize = blockSize;
    layer.m_info.blockCount = blockCount;
    layer.m_dataFile =
        m_dir / ("receiving-" + std::to_string(::getpid()) + "-" + std::to_string(pending++) + ".data");
    // Opened for reading as well, because the layer keeps this descriptor after Commit and Read
    // uses it.
    layer.m_fd = ::open(layer.m_dataFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (layer.m_fd < 0) throw sysFailure("cannot create", layer.m_dataFile);
    return writer;
}

const StoreLayer& BlockStore::Commit(std::unique_ptr<LayerWriter> writer, const std::string& key,
                                     const std::vector<Extent>& extents) {
    // Both refusals come before the layer is taken from the writer, so the writer still removes
    // its data file when it is destroyed.
    if (key.empty()) throw std::runtime_error("a backup without a session key cannot be stored");
    if (Find(key)) throw std::runtime_error("backup " + Hex(key) + " is already in the store");
    std::unique_ptr<StoreLayer> layer = std::move(writer->m_layer);
    LayerInfo& info = layer->m_info;
    info.id = m_nextId;
    info.key = key;
    info.extents = extents;

    std::string index;
    index.reserve(layer->m_blocks.size() * kIndexRecord);
    for (std::size_t i = 0; i < layer->m_blocks.size(); ++i) {
        putLe64(index, layer->m_blocks[i]);
        index.append(reinterpret_cast<const char*>(layer->m_sums[i].data()), 16);
    }
    std::string extentBytes;
    for (const Extent& e : extents) {
        putLe64(extentBytes, e.start);
        putLe64(extentBytes, e.length);
    }
    const fs::path data = fileOf(info.id, ".data");
    writeWhole(fileOf(info.id, ".index"), index);
    writeWhole(fileOf(info.id, ".extents"), extentBytes);
    // Renaming does not affect the open descriptor, so the layer stays readable without being
    // opened again.
    fs::rename(layer->m_dataFile, data);
    layer->m_dataFile = data;
    {
        // The manifest line comes last, when the three files are in place under their final names.
        // load knows only listed backups, so a commit that stops earlier adds none to the store.
        std::ofstream manifest((m_dir / kManifest).string(), std::ios::app);
        manifest << info.id << ' ' << Hex(info.key) << ' ' << (info.baseKey.empty() ? "-" : Hex(info.baseKey)) << ' '
                 << info.blockSize << ' ' << info.blockCount << ' ' << info.contentId << '\n';
        manifest.close();
        if (!manifest) throw std::runtime_error("cannot write " + (m_dir / kManifest).string());
    }
    // The id is used up only on success; after a failure the next Commit takes it again and
    // replaces the files left under it.
    ++m_nextId;
    m_layers.push_back(std::move(layer));
    return *m_layers.back();
}

RebuildResult BlockStore::RebuildImage(const std::string& key, const fs::path& image) const {
    const BlockChain chain = Chain(key);
    const LayerInfo& info = chain.layers().front()->info();
    // Dividing the maximum by the block size tests the product below without computing it, as it
    // could wrap.
    if (info.blockCount > UINT64_MAX / info.blockSize) throw std::runtime_error("the volume's size overflows");
    RebuildResult result;
    result.imageBytes = info.blockCount * info.blockSize;
    result.allocated = CountBlocks(info.extents);

    const int fd = createSparse(image, result.imageBytes);
    // Closes the file on every way out, including the exceptions thrown below.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    // Consecutive blocks are gathered and written together.
    const std::size_t runBlocks = std::max<std::size_t>(1, (1u << 20) / info.blockSize);
    std::vector<unsigned char> run(runBlocks * info.blockSize);
    uint64_t runStart = 0;
    std::size_t runLength = 0;
    auto flush = [&] {
        if (runLength > 0) pwriteAll(fd, run.data(), runLength * info.blockSize, runStart * info.blockSize, image);
        runLength = 0;
    };
    for (const Extent& e : info.extents) {
        // Checking start first keeps blockCount - start from wrapping, and comparing length with
        // that difference avoids an overflowing start + length. The loop below relies on both.
        if (e.start >= info.blockCount || e.length > info.blockCount - e.start) {
            throw std::runtime_error("extent {" + std::to_string(e.start) + ", " + std::to_string(e.length) +
                                     "} lies beyond the volume's " + std::to_string(info.blockCount) + " blocks");
        }
        for (uint64_t b = e.start; b < e.start + e.length; ++b) {
            const StoreLayer* holder = chain.Holder(b);
            if (!holder) {
                ++result.missing;
                // `missing` counts them all, but only the first 16 numbers are kept. The image has
                // a hole of zeros in their place.
                if (result.firstMissing.size() < 16) result.firstMissing.push_back(b);
                continue;
            }
            // A run ends when the buffer is full or the block does not follow on. With runStart
            // 100 and runLength 3 only block 103 continues it; if 103 is missing, 104 causes a
            // flush and starts a new run.
            if (runLength == runBlocks || (runLength > 0 && runStart + runLength != b)) flush();
            if (runLength == 0) runStart = b;
            holder->Read(b, run.data() + runLength * info.blockSize);
            ++runLength;
            ++result.written;
        }
    }
    // Writes the last run, which no later block has pushed out.
    flush();
    return result;
}

// Compares the allocated blocks of a backup with a device or image and returns the numbers that
// differ, at most `limit` of them. Blocks outside the extents are not looked at.
std::vector<uint64_t> BlockStore::DifferingBlocks(const std::string& key, const fs::path& deviceOrImage,
                                                  std::size_t limit) const {
    const BlockChain chain = Chain(key);
    const LayerInfo& info = chain.layers().front()->info();
    const int fd = ::open(deviceOrImage.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw sysFailure("cannot open", deviceOrImage);
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    std::vector<uint64_t> differing;
    std::vector<unsigned char> stored(info.blockSize), actual(info.blockSize);
    for (const Extent& e : info.extents) {
        for (uint64_t b = e.start; b < e.start + e.length && differing.size() < limit; ++b) {
            const StoreLayer* holder = chain.Holder(b);
            const ssize_t n = ::pread(fd, actual.data(), info.blockSize, static_cast<off_t>(b * info.blockSize));
            // A block is the same only if the chain holds it, it was read in full and the bytes
            // match. A failed or short read, as at the end of a smaller device, therefore counts
            // as a difference and does not throw.
            const bool same = holder && n == static_cast<ssize_t>(info.blockSize) && holder->Read(b, stored.data()) &&
                              stored == actual;
            if (!same) differing.push_back(b);
        }
    }
    return differing;
}

}}  // namespace kyt::peer

// The memory a full backup's allocation map and send set take, counted through the allocator
// (every operator new of the process), on a 64 MiB ext4 volume with 1 KiB blocks whose
// bitmaps have every other block in use, beside the same volume freshly made; and the blocks
// sent and the extents, compared with the runs of the used-block map read directly.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <gtest/gtest.h>

#include "engine/LinuxExt3BlockMapReader.h"
#include "tests/requests/BackupFakes.h"
#include "tests/requests/RequestRun.h"

namespace {

std::atomic<uint64_t> g_live{0};
std::atomic<uint64_t> g_peak{0};

void* countedAlloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const uint64_t live = g_live += malloc_usable_size(p);
    uint64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void countedFree(void* p) {
    if (p == nullptr) return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

using namespace kyt::test;

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// The snapshot's file system: an ext image read by the ext used-block map reader, loaded as
// the engine's file-system properties load it.
class ImageFs : public SetFs {
public:
    explicit ImageFs(const std::string& image) : reader(image) {
        blockSize = reader.SuperBlock()->GetBlockSize();
        blockCount = reader.SuperBlock()->GetBlockCount();
    }
    LinuxExt3BlockMapReader reader;

protected:
    void FetchBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) override {
        std::vector<unsigned char> bits((static_cast<uint64_t>(count) + 7) / 8, 0);
        reader.GetBlockMapSegment(first, count, bits.data());
        map.reset(first, count);
        std::copy(bits.begin(), bits.begin() + static_cast<long>(map.sizeBytes()), map.buffer());
    }
};

// The used blocks' runs, read segment by segment straight from the reader.
Runs UsedRuns(const std::string& image) {
    LinuxExt3BlockMapReader reader(image);
    const uint64_t n = reader.SuperBlock()->GetBlockCount();
    Runs runs;
    for (uint64_t next = 0; next < n;) {
        uint64_t first = next;
        uint32_t count = 65536;
        std::vector<unsigned char> bits(8192, 0);
        reader.GetBlockMapSegment(first, count, bits.data());
        for (uint64_t i = next - first; i < count; ++i) {
            if (!((bits[i / 8] >> (i % 8)) & 1)) continue;
            const uint64_t b = first + i;
            if (!runs.empty() && runs.back().first + runs.back().second == b)
                ++runs.back().second;
            else
                runs.emplace_back(b, 1);
        }
        next = first + count;
    }
    return runs;
}

// A backup whose transfer compares the send set with the expected runs, allocating nothing.
class CheckingBackup : public BackupRequest {
public:
    CheckingBackup(AuthenticatedSocketStream& stream, const Runs& expected) : BackupRequest(stream), m_expected(expected) {}
    bool ran = false;
    bool same = false;

protected:
    void runBlockStream(const SnapshotDetails&, const MapBitmap& sendSet, bool, uint32_t, uint64_t) override {
        ran = true;
        same = true;

        auto want = m_expected.begin();
        for (const auto& run : sendSet) {
            if (want == m_expected.end() || run.first != want->first || run.second != want->second) same = false;
            if (want != m_expected.end()) ++want;
        }
        if (want != m_expected.end()) same = false;
    }

private:
    const Runs& m_expected;
};

struct Figures {
    uint64_t peak = 0;  // bytes above what was allocated before the backup
    Runs extents;
};

class BackupMemory : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-backup-memory", false); }
    void TearDown() override {
        EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>());
        SessionBackupStore::Reset();
    }

    // A fresh backup of the image; the send set must be `expected`.
    Figures FullBackup(const fs::path& image, const Runs& expected) {
        SessionBackupStore::Reset();
        auto host = boost::make_shared<FakeHost>("/dev/fake-volume", image.string());
        auto fsProps = boost::make_shared<ImageFs>(image.string());
        host->SetFileSystem(fsProps->blockCount, MapBitmap(fsProps->blockCount), fsProps->blockSize);
        host->snapshotFs = fsProps;
        EngineRegistration::Instance().RegisterFactory(host);

        net::BackupRequest request;
        request.set_mode(net::BackupRequest::AllBlocks);
        request.set_is_seed(false);
        request.set_compression_type(0);
        request.set_compression_level(1);
        request.set_encryption_type(0);
        request.set_force_md5_check(false);
        request.set_device_content_id("vol-1");
        MemoryAuthStream stream;
        stream.sent.reserve(4 << 20);  // what the test keeps of the frames is not the backup's
        CheckingBackup handler(stream, expected);

        const uint64_t before = g_live.load();
        g_peak = before;

        Request::ExecuteRequest(handler, request);
        Figures f;
        f.peak = g_peak.load() - before;

        EXPECT_TRUE(handler.ran);
        EXPECT_TRUE(handler.same) << "the send set differs from the used-block map";
        for (const auto& frame : stream.Frames()) {
            if (frame.has_command_response()) {
                EXPECT_NE(4, frame.command_response().response());
            }
            if (!frame.has_extent_stream()) continue;
            for (const auto& e : frame.extent_stream().extents()) f.extents.emplace_back(e.start(), e.length());
        }
        EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>());
        return f;
    }
};

}  // namespace

TEST_F(BackupMemory, AlternatingVolumeCostsAtMostAFixedBitmapMore) {
    TempDir tmp("kyt-backup-memory");
    const fs::path fresh = tmp / "fresh.img", alternating = tmp / "alternating.img";
    for (const fs::path& p : {fresh, alternating}) {
        MakeSparseFile(p, 64ull << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-b", "1024", p.string()});
    }
    // Every other block in use: the groups' bitmaps made valid (no BLOCK_UNINIT) and every
    // even block marked, through debugfs.
    const uint64_t blocks = 65536;
    {
        std::ofstream script((tmp / "alternate.debugfs").string());
        for (int g = 0; g < 8; ++g) script << "set_bg " << g << " flags 0\nset_bg " << g << " checksum calc\n";
        for (uint64_t b = 2; b < blocks; b += 2) script << "setb " << b << "\n";
    }
    RunOk({"debugfs", "-w", "-f", (tmp / "alternate.debugfs").string(), alternating.string()});

    const Runs freshRuns = UsedRuns(fresh.string());
    const Runs alternatingRuns = UsedRuns(alternating.string());
    ASSERT_GT(alternatingRuns.size(), 25000u) << "the volume is not fragmented";

    const Figures base = FullBackup(fresh, freshRuns);
    const Figures frag = FullBackup(alternating, alternatingRuns);
    EXPECT_EQ(freshRuns, base.extents);
    EXPECT_EQ(alternatingRuns, frag.extents);

    // The allocation map goes out as extents in messages of at most 4096: what sending this
    // volume's extents costs by itself, a figure bounded whatever the volume.
    uint64_t extentMessage = 0;
    {
        MapBitmap map(blocks);
        for (const auto& r : alternatingRuns) map.MarkAsDirty(r.first, r.second);
        MemoryAuthStream sink;
        sink.sent.reserve(4 << 20);
        const uint64_t before = g_live.load();
        g_peak = before;
        BackupRequest::SendAllocationBitmap(sink, map);
        extentMessage = g_peak.load() - before;
    }

    // One bit per block, as pages of bits with their page table.
    const uint64_t fixedBytes =
        blocks / MapBitmap::kPageBlocks * (MapBitmap::kPageBlocks / 8 + sizeof(std::unique_ptr<uint64_t[]>));
    const uint64_t runSetBytes = alternatingRuns.size() * MapBitmap::kRunBytes;
    std::cout << "peak above the start: fresh volume " << base.peak << " bytes, alternating volume " << frag.peak
              << " bytes; fixed bitmap " << fixedBytes << " bytes, sending its extents alone " << extentMessage
              << " bytes, the alternating volume's runs " << runSetBytes << " bytes\n";
    // What the fragmentation adds is at most a fixed bitmap of the volume and the extents'
    // messages, with a page of slack for the change of form.
    EXPECT_LE(frag.peak, base.peak + fixedBytes + extentMessage + MapBitmap::kPageBlocks / 8);
}

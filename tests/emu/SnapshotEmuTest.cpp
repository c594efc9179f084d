// Snapshots and change tracking of the engine against the driver emulation on loop-backed
// ext4: a point-in-time snapshot taken while a file is written, mounted privately, checked
// clean after the commit and removed by the stop; and a changed-block map that covers every
// block that differs between two snapshots, with lost continuity when the record queue
// overflows.
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/UtfConverter.h"
#include "engine/FileExclusionHandler.h"
#include "engine/FilterInterface.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/LinuxQVLControl.h"
#include "engine/SnapshotReader.h"
#include "tests/channel/MemoryProtoStream.h"
#include "tests/emu/EmuTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/emu/EmulatedDriverHost.h"

namespace fs = boost::filesystem;
using namespace kyt::test;

namespace {

constexpr size_t Block = 4096;

// One hash per 4 KiB block of a device.
std::vector<size_t> BlockHashes(const std::string& device) {
    std::ifstream in(device, std::ios::binary);
    std::vector<size_t> out;
    std::string block(Block, '\0');
    while (in.read(&block[0], Block)) out.push_back(std::hash<std::string_view>()(block));
    return out;
}

void AppendSynced(const fs::path& file, const std::string& data) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

class SnapshotEmuTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLoopDevices()) GTEST_SKIP() << "skipped: needs root and loop devices";
        WarningAndErrorLines().lines.clear();
    }
    void TearDown() override {
        front.reset();
        if (host) host->StopAll();
        qvl::InstallDriver(nullptr);
    }
    void Install(size_t queueCapacity = 65536) {
        qvl::emu::EmulationSettings s;
        s.workDir = (dir / "work").string();
        s.requireControlNode = false;
        s.queueCapacity = queueCapacity;
        host = std::make_shared<qvl::emu::EmulatedDriverHost>(s);
        qvl::InstallDriver(host);
    }
    // An ext4 volume on a loop device, mounted at dir/src.
    void Volume(unsigned megabytes) {
        MakeSparseFile(dir / "src.img", static_cast<unsigned long long>(megabytes) << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", (dir / "src.img").string()});
        loop = std::make_unique<LoopDevice>(dir / "src.img");
        fs::create_directories(dir / "src");
        mount = std::make_unique<ScopedMount>(loop->path(), dir / "src");
        volume = factory.ManufactureVolumeInfo(UtfConverter::FromUtf8(loop->path()));
    }
    // Starts the change-tracking front end on the emulated driver.
    void Track() {
        ChangeTrackingTiming timing;
        timing.pausedLook = std::chrono::milliseconds(100);
        front = std::make_unique<FilterInterface>(std::function<void()>(), timing);
        ASSERT_TRUE(front->init());
        front->StartProcessing();
    }
    // Grows the volume's device and file system to `size`: online, or, where online growth
    // is refused (without CAP_SYS_RESOURCE), unmounted and mounted again; change tracking
    // goes on either way.
    void Grow(const std::string& size) {
        RunOk({"truncate", "-s", size, (dir / "src.img").string()});
        RunOk({"losetup", "-c", loop->path()});
        if (kyt::test::Run({"resize2fs", loop->path()}).status == 0) return;
        mount.reset();
        WaitUntilFree(loop->path());
        kyt::test::Run({"e2fsck", "-f", "-p", loop->path()});
        RunOk({"resize2fs", loop->path()});
        mount = std::make_unique<ScopedMount>(loop->path(), dir / "src");
    }
    // A snapshot taken straight through the driver (not mounted, so its blocks are as taken).
    std::vector<size_t> SnapshotHashes() {
        auto port = qvl::Driver().Open();
        qvl::snapshot_start_request r = StartRecord(loop->path(), (dir / "src").string());
        EXPECT_EQ(port->Ioctl(qvl::SNAP_IOC_START, &r), 0) << std::strerror(errno);
        const std::vector<size_t> hashes = BlockHashes("/dev/qvl" + std::to_string(r.snapshot_id));
        EXPECT_EQ(port->Ioctl(qvl::SNAP_IOC_STOP, &r), 0) << std::strerror(errno);
        return hashes;
    }

    TempDir dir{"kyt-snapemu"};
    std::shared_ptr<qvl::emu::EmulatedDriverHost> host;
    std::unique_ptr<LoopDevice> loop;
    std::unique_ptr<ScopedMount> mount;
    std::unique_ptr<FilterInterface> front;
    LinuxEngineFactory factory;
    boost::shared_ptr<IDeviceInfo> volume;
};

}  // namespace

TEST_F(SnapshotEmuTest, SnapshotOfAVolumeBeingWrittenIsAPointInTimeCopy) {
    Install();
    Volume(64);
    const fs::path log = dir / "src" / "log";
    // Numbered 4 KiB chunks appended and synced one by one.
    std::atomic<bool> stop{false};
    std::atomic<unsigned> written{0};
    auto chunk = [](unsigned n) {
        std::string c = std::to_string(n) + ":";
        c.resize(Block, static_cast<char>('a' + n % 26));
        return c;
    };
    std::thread writer([&] {
        for (unsigned n = 0; !stop; ++n) {
            AppendSynced(log, chunk(n));
            written = n + 1;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return written >= 20; }, kEventWaitMs)) << "the writer did not append 20 chunks";
    WriteFile(dir / "src" / "scratch.tmp", "excluded");

    MemoryProtoStream stream;
    boost::shared_ptr<ISnapshotReader> reader = factory.ManufactureSnapshotReader(stream);
    reader->Initialize(volume);
    SnapCreateProps props;
    reader->TakeSnapshot(&props);
    stop = true;
    writer.join();
    WriteFile(dir / "src" / "after", "later");
    RunOk({"sync"});

    const std::string node = UtfConverter::ToUtf8(props.snapshot_path);
    ASSERT_EQ(node.compare(0, 8, "/dev/qvl"), 0) << node;
    EXPECT_GT(props.create_time, 0u);
    EXPECT_EQ(props.block_size, Block);
    EXPECT_EQ(props.block_count, (64u << 20) / Block);
    ASSERT_TRUE(props.exclusion_handler);
    const std::string mountPoint = "/var/quorvel/kyt/kyt_" + loop->path().substr(5);
    ASSERT_GT(MountsAt(mountPoint), 0);

    // An exclusion through the reader's handler removes the file from the snapshot only.
    ASSERT_TRUE(fs::exists(fs::path(mountPoint) / "scratch.tmp"));
    props.exclusion_handler->HandleExclusion(dir / "src" / "*.tmp", FileExclusionNonRecursive, false);
    EXPECT_FALSE(fs::exists(fs::path(mountPoint) / "scratch.tmp"));
    EXPECT_EQ(ReadFile(dir / "src" / "scratch.tmp"), "excluded");

    // Whole chunks, in order, a prefix of what was written; nothing written afterwards.
    const std::string copied = ReadFile(fs::path(mountPoint) / "log");
    ASSERT_EQ(copied.size() % Block, 0u);
    const unsigned chunks = static_cast<unsigned>(copied.size() / Block);
    EXPECT_GE(chunks, 20u);
    EXPECT_LE(chunks, written.load());
    for (unsigned n = 0; n < chunks; ++n) ASSERT_EQ(copied.substr(n * Block, Block), chunk(n)) << "chunk " << n;
    EXPECT_FALSE(fs::exists(fs::path(mountPoint) / "after"));

    reader->CommitFileExclusions();
    EXPECT_EQ(MountsAt(mountPoint), 0);
    const RunResult check = kyt::test::Run({"e2fsck", "-fn", node});
    EXPECT_EQ(check.status, 0) << check.out;

    struct stat st;
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    const std::string backing = "/sys/dev/block/7:" + std::to_string(::minor(st.st_rdev)) + "/loop/backing_file";
    EXPECT_NE(ReadFile(backing).find((dir / "work").string()), std::string::npos);
    reader->FinishBackup(true);
    EXPECT_NE(::stat(node.c_str(), &st), 0);  // node gone
    EXPECT_TRUE(WaitFor([&] { return ReadFile(backing).find((dir / "work").string()) == std::string::npos; },
                        kEventWaitMs))
        << "the snapshot's loop device still shows its copy";
    EXPECT_TRUE(fs::is_empty(dir / "work"));  // copy gone
    reader.reset();

    // The source kept everything that was written to it and is clean.
    const std::string source = ReadFile(log);
    ASSERT_EQ(source.size(), written.load() * Block);
    for (unsigned n = 0; n < written; ++n) ASSERT_EQ(source.substr(n * Block, Block), chunk(n)) << "chunk " << n;
    EXPECT_EQ(ReadFile(dir / "src" / "after"), "later");
    mount.reset();
    EXPECT_EQ(kyt::test::Run({"e2fsck", "-fn", loop->path()}).status, 0);
}

TEST_F(SnapshotEmuTest, ChangedBlockMapCoversEveryBlockThatDiffersBetweenTwoSnapshots) {
    REQUIRE_TRACEFS();
    Install();
    Volume(64);
    std::mt19937 random(20240611);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    for (int i = 0; i < 20; ++i) AppendSynced(dir / "src" / ("f" + std::to_string(i)), bytes(64 << 10));
    Track();
    front->PauseProcessing();
    front->ResetTrackingSession(volume, "K1");
    front->ResumeProcessing();

    const std::vector<size_t> a = SnapshotHashes();
    for (int op = 0; op < 150; ++op) {
        const fs::path file = dir / "src" / ("f" + std::to_string(random() % 30));
        switch (random() % 3) {
        case 0: {  // overwrite inside the file
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            const std::string data = bytes(1 + random() % 20000);
            ASSERT_EQ(::pwrite(fd, data.data(), data.size(), random() % (64 << 10)), static_cast<ssize_t>(data.size()));
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
            break;
        }
        case 1:
            AppendSynced(file, bytes(1 + random() % 30000));
            break;
        default:
            fs::remove(file);
            RunOk({"sync", "-f", (dir / "src").string()});
        }
    }
    const std::vector<size_t> b = SnapshotHashes();
    front->PauseProcessing();
    const VolumeChangesResult changes = front->GetVolumeChanges(volume);
    ASSERT_TRUE(changes.first) << "the session was lost";
    EXPECT_EQ(*changes.first, "K1");
    ASSERT_EQ(a.size(), b.size());
    size_t differing = 0, missed = 0;
    std::string firstMissed;
    for (size_t block = 0; block < a.size(); ++block) {
        if (a[block] == b[block]) continue;
        ++differing;
        if (!changes.second->IsDirty(block)) {
            if (!missed++) firstMissed = std::to_string(block);
        }
    }
    EXPECT_GT(differing, 50u);
    EXPECT_EQ(missed, 0u) << missed << " of " << differing << " changed blocks are not in the map, the first "
                          << firstMissed;
    EXPECT_LT(changes.second->CountDirty(), a.size());
}

TEST_F(SnapshotEmuTest, ChangedBlockMapFollowsAFileSystemThatGrows) {
    REQUIRE_TRACEFS();
    Install();
    Volume(32);
    std::mt19937 random(7);
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    for (int i = 0; i < 12; ++i) AppendSynced(dir / "src" / ("old" + std::to_string(i)), bytes(1 << 20));
    Track();
    // The session begins at the old size (as a backup's does, before its snapshot); the file
    // system is then grown online and written in its new part.
    front->PauseProcessing();
    front->ResetTrackingSession(volume, "K1");
    front->ResumeProcessing();
    const std::vector<size_t> a = SnapshotHashes();
    Grow("96M");
    for (int i = 0; i < 40; ++i) AppendSynced(dir / "src" / ("new" + std::to_string(i)), bytes(1 << 20));
    const std::vector<size_t> b = SnapshotHashes();
    ASSERT_GT(b.size(), a.size());

    // Every block that differs, or that is new and not blank, is in the map.
    const size_t blank = std::hash<std::string_view>()(std::string(Block, '\0'));
    auto missedIn = [&](const MapBitmap& map, const std::vector<size_t>& before, const std::vector<size_t>& after,
                        size_t& differing, size_t& beyond) {
        size_t missed = 0;
        for (size_t block = 0; block < after.size(); ++block) {
            const size_t was = block < before.size() ? before[block] : blank;
            if (was == after[block]) continue;
            ++differing;
            if (block >= a.size()) ++beyond;
            if (!map.IsDirty(block)) ++missed;
        }
        return missed;
    };
    front->PauseProcessing();
    VolumeChangesResult changes = front->GetVolumeChanges(volume);
    ASSERT_TRUE(changes.first) << "the session was lost";
    size_t differing = 0, beyond = 0;
    EXPECT_EQ(missedIn(*changes.second, a, b, differing, beyond), 0u) << "of " << differing;
    EXPECT_GT(beyond, 1000u);  // most of the new files lie beyond the old block count

    // The next session begins at the new size; the file system grows again and is written.
    front->ResetTrackingSession(factory.ManufactureVolumeInfo(UtfConverter::FromUtf8(loop->path())), "K2");
    front->ResumeProcessing();
    Grow("160M");
    for (int i = 0; i < 40; ++i) AppendSynced(dir / "src" / ("more" + std::to_string(i)), bytes(1 << 20));
    const std::vector<size_t> c = SnapshotHashes();
    front->PauseProcessing();
    changes = front->GetVolumeChanges(volume);
    ASSERT_TRUE(changes.first) << "the session was lost";
    differing = beyond = 0;
    EXPECT_EQ(missedIn(*changes.second, b, c, differing, beyond), 0u) << "of " << differing;
    EXPECT_GT(differing, 1000u);
}

TEST_F(SnapshotEmuTest, OverrunOfTheRecordQueueClearsTheSessions) {
    REQUIRE_TRACEFS();
    Install(4);
    Volume(32);
    Track();
    front->PauseProcessing();
    front->ResetTrackingSession(volume, "K1");
    // While paused nobody takes records: far more than four writes overflow the queue.
    for (int i = 0; i < 40; ++i) AppendSynced(dir / "src" / ("f" + std::to_string(i)), std::string(8192, 'x'));
    front->ResumeProcessing();
    ASSERT_TRUE(WaitFor([] { return WarningAndErrorLines().Has("Missed changes from driver"); }, kEventWaitMs))
        << "the tracking thread did not report the overrun";
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(volume).first);
    EXPECT_TRUE(WarningAndErrorLines().Has("Missed changes from driver, disabling change tracking on all sessions."));
}

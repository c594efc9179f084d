// Snapshot control's mounts on real loop devices, with the scripted driver naming one of
// the test's own loop devices as the snapshot device: the private mount point and its
// directories, a stale mount detached, the device wait, which mount failures are retried,
// an unmount that does not happen, and the lazy detach before the stop.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "engine/LinuxQVLControl.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/driver/FakeVolume.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace std::chrono;
using namespace kyt::test;
using qvl::test::ScriptedDriverHost;
using qvl::test::StartsWith;
using qvl::test::Volume;

namespace {

unsigned MinorOf(const std::string& device) {
    struct stat st;
    EXPECT_EQ(::stat(device.c_str(), &st), 0);
    return ::minor(st.st_rdev);
}

class SnapshotMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveLoopDevices()) GTEST_SKIP() << "skipped: needs root and loop devices";
        WarningAndErrorLines().lines.clear();
        driver.reset(new qvl::test::ScriptedSnapshotDriver(dir.path()));
        QvlControlDefaults().settlePauses = 2;
        QvlControlDefaults().mountPause = milliseconds(50);
        host = driver->host;
        host->snapshotMajor = 7;  // the test's loop devices stand for snapshot devices
        fs::create_directories(dir / "vol");
    }
    void TearDown() override {
        if (driver) kyt::test::Run({"umount", "-R", "-l", (dir / "quorvel").string()});
        driver.reset();
    }
    // A loop device on a new image, ext4 when asked. Never loop0: its minor would be the
    // snapshot id 0, which means "no snapshot".
    std::unique_ptr<LoopDevice> Loop(const std::string& name, unsigned long long bytes, bool ext4) {
        MakeSparseFile(dir / name, bytes);
        if (ext4) RunOk({"mkfs.ext4", "-q", "-F", (dir / name).string()});
        auto loop = std::make_unique<LoopDevice>(dir / name);
        if (MinorOf(loop->path()) != 0) return loop;
        held.push_back(std::move(loop));
        return std::make_unique<LoopDevice>(dir / name);
    }
    // Makes the driver answer the start with `id` and the node qvl<id> with the numbers of `device`.
    void Snapshot(unsigned id, const std::string& device) {
        host->ScriptStart(static_cast<int32_t>(id), 1);
        struct stat st;
        ASSERT_EQ(::stat(device.c_str(), &st), 0);
        const std::string node = (dir / ("qvl" + std::to_string(id))).string();
        ::unlink(node.c_str());
        ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    }
    std::unique_ptr<LinuxQVLControl> Control() {
        return std::make_unique<LinuxQVLControl>(boost::shared_ptr<LinuxDeviceInfoEx>(
            new LinuxDeviceInfoEx(Volume(L"/dev/null", 4096, 1000, {(dir / "vol").string()}))));
    }
    std::string MountPoint() const { return (dir / "quorvel/kyt/kyt_null").string(); }
    void ScriptFailures(unsigned long request, int n) {
        for (int i = 0; i < n; ++i) host->Script(request, {-1, EIO, {}});
    }
    TempDir dir{"kyt-snapmnt"};
    std::unique_ptr<qvl::test::ScriptedSnapshotDriver> driver;
    std::shared_ptr<ScriptedDriverHost> host;
    std::vector<std::unique_ptr<LoopDevice>> held;
};

mode_t ModeOf(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(SnapshotMountTest, MountedPrivatelyThenCommittedAndStopped) {
    auto snap = Loop("snap.img", 32 << 20, true);
    const unsigned id = MinorOf(snap->path());
    Snapshot(id, snap->path());
    // A stale mount at the mount point, and the kyt directory left open to others.
    fs::create_directories(MountPoint());
    ::chmod((dir / "quorvel").c_str(), 0711);
    ::chmod((dir / "quorvel/kyt").c_str(), 0755);
    RunOk({"mount", "-t", "tmpfs", "stale", MountPoint()});

    auto control = Control();
    const fs::path cowWithId = control->BackingFile() + ".cow_qvl" + std::to_string(id);
    WriteFile(cowWithId, "");
    boost::shared_ptr<LinuxDeviceInfoEx> device = control->StartSnapshot();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetDevicePathWithoutSlash(), (dir / ("qvl" + std::to_string(id))).wstring());
    EXPECT_EQ(device->GetMountPoint(), MountPoint());
    EXPECT_EQ(MountsAt(MountPoint()), 1);  // the stale one was detached, not covered
    EXPECT_TRUE(WarningAndErrorLines().Has("A mount left at " + MountPoint() + " by an earlier run was detached."));
    EXPECT_EQ(ModeOf(dir / "quorvel"), 0711u);  // an existing base keeps its mode
    EXPECT_EQ(ModeOf(dir / "quorvel/kyt"), 0700u);
    EXPECT_FALSE(fs::exists(cowWithId));
    EXPECT_EQ(control->StartSnapshot(), device);  // started and mounted: the same device
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_START).size(), 1u);

    control->CommitChanges();
    EXPECT_EQ(MountsAt(MountPoint()), 0);
    control->CommitChanges();  // nothing left to unmount
    control->StopSnapshot();
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 1u);
    control->StopSnapshot();  // stopped: nothing more
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 1u);
}

TEST_F(SnapshotMountTest, NewBaseDirectoriesAreMadeWithTheirModes) {
    auto snap = Loop("snap.img", 32 << 20, true);
    const unsigned id = MinorOf(snap->path());
    Snapshot(id, snap->path());
    auto control = Control();
    control->StartSnapshot();
    EXPECT_EQ(ModeOf(dir / "quorvel"), 0755u);
    EXPECT_EQ(ModeOf(dir / "quorvel/kyt"), 0700u);
    EXPECT_EQ(MountsAt(MountPoint()), 1);
    control.reset();  // the release unmounts and stops
    EXPECT_EQ(MountsAt(MountPoint()), 0);
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 1u);
}

TEST_F(SnapshotMountTest, DeviceThatIsNotTheSnapshotsOrReadsNothingIsNeverReady) {
    auto snap = Loop("snap.img", 32 << 20, true);
    auto empty = Loop("empty.img", 0, false);  // a loop device of size 0 reads nothing
    struct Case {
        const char* what;
        unsigned id;         // the id the driver answers
        std::string device;  // whose numbers the node qvl<id> carries
    };
    const Case cases[] = {
        {"a node with another minor", MinorOf(snap->path()), empty->path()},
        {"a device that reads 0 bytes", MinorOf(empty->path()), empty->path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Snapshot(c.id, c.device);
        auto control = Control();
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control->StartSnapshot(); }),
                               "Waited 20 seconds for snapshot device to settle, but it did not."));
    }
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 2u);
}

// The mount attempts, counted from the debug line each failed one writes.
struct MountAttempts : ILogTarget {
    int failed = 0;
    void Sync(const std::string& text, LogSeverity) override {
        failed += text.find("Mount failed ") != std::string::npos;
    }
};

TEST_F(SnapshotMountTest, OnlyMountFailuresThatCanClearAreRetried) {
    QvlControlDefaults().mountPause = milliseconds(1000);
    QvlControlDefaults().mountAttempts = 3;
    static MountAttempts* attempts = [] {
        auto* t = new MountAttempts;
        logdebugXXX.add_target(t);
        return t;
    }();
    const bool debug = g_IsInDebugMode;
    g_IsInDebugMode = true;
    struct RestoreDebug {
        bool was;
        ~RestoreDebug() { g_IsInDebugMode = was; }
    } restoreDebug{debug};

    // No file system: the kernel cannot mount it, at once.
    auto blank = Loop("blank.img", 16 << 20, false);
    Snapshot(MinorOf(blank->path()), blank->path());
    auto control = Control();
    EXPECT_TRUE(StartsWith(ErrorOf([&] { control->MountVirtDev(); }),
                           "Can not mount virtual device, snapshot has not been taken."));
    attempts->failed = 0;
    std::string error = ErrorOf([&] { control->StartSnapshot(); });
    EXPECT_TRUE(StartsWith(error, "Was unable to mount virtual device: " + std::string(std::strerror(ENODEV)))) << error;
    EXPECT_EQ(attempts->failed, 1) << "not retried";
    control.reset();

    // Mounted read-only elsewhere: a read-write mount is refused as busy, which may clear.
    auto busy = Loop("busy.img", 32 << 20, true);
    fs::create_directories(dir / "ro");
    ScopedMount ro(busy->path(), dir / "ro", "ro");
    Snapshot(MinorOf(busy->path()), busy->path());
    control = Control();
    attempts->failed = 0;
    const auto started = steady_clock::now();
    error = ErrorOf([&] { control->StartSnapshot(); });
    EXPECT_TRUE(StartsWith(error, "Was unable to mount virtual device: " + std::string(std::strerror(EBUSY))))
        << error;
    EXPECT_EQ(attempts->failed, 3) << "three attempts";
    EXPECT_GE(steady_clock::now() - started, milliseconds(2 * 1000)) << "a pause between attempts";
}

TEST_F(SnapshotMountTest, BusySnapshotFailsTheCommitAndIsDetachedBeforeTheStop) {
    auto snap = Loop("snap.img", 32 << 20, true);
    Snapshot(MinorOf(snap->path()), snap->path());
    auto control = Control();
    control->StartSnapshot();
    const int busy = ::open((MountPoint() + "/held").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(busy, 0);
    EXPECT_TRUE(StartsWith(ErrorOf([&] { control->CommitChanges(); }), "Could not unmount snapshot"));
    EXPECT_EQ(MountsAt(MountPoint()), 1);
    control->StopSnapshot();
    EXPECT_EQ(MountsAt(MountPoint()), 0);
    EXPECT_TRUE(WarningAndErrorLines().Has("The snapshot is still mounted at " + MountPoint() +
                                           "; it is detached before the snapshot is stopped."));
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 1u);
    ::close(busy);
}

TEST_F(SnapshotMountTest, StopIsAttemptedWhenTheSnapshotCannotBeExamined) {
    auto snap = Loop("snap.img", 32 << 20, true);
    const unsigned id = MinorOf(snap->path());
    Snapshot(id, snap->path());
    auto control = Control();
    control->StartSnapshot();
    ASSERT_EQ(MountsAt(MountPoint()), 1);
    ASSERT_EQ(0, ::unlink((dir / ("qvl" + std::to_string(id))).c_str()));  // its numbers cannot be had
    ScriptFailures(qvl::SNAP_IOC_STOP, 4);
    control->StopSnapshot();
    // Detached at its known place, stopped, and kept for a retry when the stop failed.
    EXPECT_EQ(MountsAt(MountPoint()), 0);
    EXPECT_TRUE(WarningAndErrorLines().Has("The snapshot's mounts could not be examined"));
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 4u);
    EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 1u);
    LinuxQVLControl::RetryFailedStops();
    EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 0u);
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 5u);
}

// Only the agent's own mount point is unmounted, and only while the snapshot shows there: a
// mount elsewhere that names the snapshot device stays through the commit and the stop, and
// one stacked on the own mount point fails the commit, then goes with the stop.
TEST_F(SnapshotMountTest, NothingOutsideTheOwnMountPointIsUnmounted) {
    QvlControlDefaults().unmountPause = milliseconds(50);
    auto snap = Loop("snap.img", 32 << 20, true);
    const unsigned id = MinorOf(snap->path());
    Snapshot(id, snap->path());
    const std::string node = (dir / ("qvl" + std::to_string(id))).string();
    fs::create_directories(dir / "named");
    RunOk({"mount", "-t", "tmpfs", node, (dir / "named").string()});
    struct Detach {
        fs::path at;
        ~Detach() { kyt::test::Run({"umount", "-l", at.string()}); }
    } detach{dir / "named"};

    auto control = Control();
    boost::shared_ptr<LinuxDeviceInfoEx> device = control->StartSnapshot();
    EXPECT_EQ(device->GetMountPoint(), MountPoint());
    control->CommitChanges();
    EXPECT_EQ(MountsAt(MountPoint()), 0);
    EXPECT_EQ(MountsAt(dir / "named"), 1);
    control->StopSnapshot();
    EXPECT_EQ(MountsAt(dir / "named"), 1);

    Snapshot(id, snap->path());
    control = Control();
    control->StartSnapshot();
    RunOk({"mount", "-t", "tmpfs", "cover", MountPoint()});
    WarningAndErrorLines().lines.clear();
    EXPECT_TRUE(StartsWith(ErrorOf([&] { control->CommitChanges(); }), "Could not unmount snapshot"));
    EXPECT_TRUE(WarningAndErrorLines().Has("Not unmounting " + MountPoint() + ": it does not show " + node + "."));
    EXPECT_EQ(MountsAt(MountPoint()), 2);
    control->StopSnapshot();
    EXPECT_EQ(MountsAt(MountPoint()), 0);
    EXPECT_EQ(MountsAt(dir / "named"), 1);
}

// The Linux start-up against the emulated driver: the control node is made, the version is
// checked, a change-tracking loop on its own descriptor receives the records of a write, and
// shutdown ends its waiting get-records call with an unblock.
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

#include "control/LinuxKytControl.h"
#include "tests/support/TestSupport.h"
#include "tools/emu/EmulatedDriverHost.h"

using namespace kyt::test;

namespace {

// The least a change-tracking front end does: its own descriptor, a get-records loop on a
// thread, and an unblock to end it.
struct RecordLoop : IChangeTrackingFrontEnd {
    bool init() override {
        port = qvl::Driver().Open();
        return port != nullptr;
    }
    // Needs the port that init opened. The thread looks at stop between calls only, so a call
    // already waiting in the driver has to be ended from outside.
    void StartProcessing() override {
        thread = std::thread([this] {
            std::vector<qvl::change_record_usr> buffer(qvl::RecordBatchCapacity);
            qvl::change_recrod_request request;
            std::memset(&request, 0, sizeof request);
            request.capacity = qvl::RecordBatchCapacity;
            request.buffer = reinterpret_cast<uintptr_t>(buffer.data());
            while (!stop) {
                // Called without the lock, because it may wait for a long time and Saw has to be
                // able to look at the records meanwhile. A result of 0 or -1 adds nothing to the
                // list.
                const int n = port->Ioctl(qvl::SNAP_IOC_GET_RECORDS, &request);
                std::lock_guard<std::mutex> lock(mutex);
                for (int i = 0; i < n; ++i) records.push_back(buffer[i]);
                ++calls;
            }
        });
    }
    // The order matters: with stop set first, the released thread leaves its loop; set afterwards,
    // the thread could find it still false and wait again, and join would not return. If the
    // thread is between calls, the unblock releases its next one.
    void StopProcessing() override {
        stop = true;
        int32_t zero = 0;
        port->Ioctl(qvl::SNAP_IOC_UNBLOCK_RECORDS, &zero);
        thread.join();
    }
    void PauseProcessing() override {}
    void ResumeProcessing() override {}
    VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo>) override { return {}; }
    void ResetTrackingSession(boost::shared_ptr<IDeviceInfo>, const std::string&) override {}
    void DisableTrackingSession(boost::shared_ptr<IDeviceInfo>) override {}
    // The range includes its first sector and excludes its end: a record 2048+8 covers 2048 to
    // 2055. The lock is needed because the thread may be appending.
    bool Saw(dev_t device, uint64_t sector) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : records)
            if (r.major == major(device) && r.minor == minor(device) && r.first_sector <= sector &&
                sector < r.first_sector + r.sector_count)
                return true;
        return false;
    }
    std::unique_ptr<qvl::ControlPort> port;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<qvl::change_record_usr> records;
    int calls = 0;
};

}  // namespace

TEST(EmulatedStartup, StartUpChangeTrackingAndShutdown) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-emu-start");
    qvl::emu::EmulationSettings settings;
    settings.workDir = (dir / "work").string();
    settings.controlDevice = (dir / "qvl").string();
    qvl::InstallDriver(std::make_shared<qvl::emu::EmulatedDriverHost>(settings));
    // Declared before the control object and so destroyed after it: the emulated driver stays
    // installed until the control has been torn down, even when an assertion ends the test early.
    struct Restore {
        ~Restore() { qvl::InstallDriver(nullptr); }
    } restore;

    // A second, non-owning pointer to the object handed over by makeChangeTracking. It is used
    // only before GlobalShutdown, after which the control no longer has a front end.
    RecordLoop* loop = nullptr;
    LinuxControlHost host;
    host.controlDevice = settings.controlDevice;
    host.procModules = (dir / "modules").string();
    host.installSignals = false;
    host.makeChangeTracking = [&] {
        auto made = std::make_unique<RecordLoop>();
        loop = made.get();
        return made;
    };
    LinuxStartupOptions options;
    options.pidFile = dir / "kyt.pid";
    LinuxKytControl control(host);
    ASSERT_FALSE(control.Startup(options)) << "the start-up ended the process";
    EXPECT_EQ(ReadFile(dir / "kyt.pid"), std::to_string(::getpid()));
    struct stat st;
    ASSERT_EQ(::stat(settings.controlDevice.c_str(), &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(120, 0));
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(control.changeTracking(), loop);

    MakeSparseFile(dir / "raw.img", 8 << 20);
    LoopDevice device(dir / "raw.img");
    ASSERT_EQ(::stat(device.path().c_str(), &st), 0);
    {
        // Written past the page cache, so the device sees the write now and not at a later
        // write-back.
        const int fd = ::open(device.path().c_str(), O_WRONLY | O_DIRECT);
        ASSERT_GE(fd, 0);
        void* buffer = nullptr;
        ASSERT_EQ(::posix_memalign(&buffer, 4096, 4096), 0);
        std::memset(buffer, 1, 4096);
        EXPECT_EQ(::pwrite(fd, buffer, 4096, 1 << 20), 4096);
        std::free(buffer);
        ::close(fd);
    }
    // The write at 1 MiB begins at sector 2048. The record arrives on the loop's thread, hence the
    // wait instead of a single look.
    EXPECT_TRUE(WaitFor([&] { return loop->Saw(st.st_rdev, (1 << 20) / 512); }, kEventWaitMs))
        << "no change record of the write came";

    // Without the unblock the waiting get-records call would wait for the next write.
    const auto before = std::chrono::steady_clock::now();
    // Has to go through StopProcessing, which joins the thread; the time limit catches a shutdown
    // that got through only because some other write happened to end the waiting call.
    control.GlobalShutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
    EXPECT_EQ(control.changeTracking(), nullptr);
    EXPECT_FALSE(control.driverOpen());
}

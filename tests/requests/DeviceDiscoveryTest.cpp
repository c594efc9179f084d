// The device discovery request on an in-memory connection: the list's order and its
// records, devices that cannot be described, and the loop fixtures through the real factory.
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "common/AgentOptions.h"
#include "engine/LinuxEngineFactory.h"
#include "logging/EngineRegistration.h"
#include "requests/DeviceDiscovery.h"
#include "tests/engine/LoopFixtures.h"
#include "tests/requests/RequestRun.h"
#include "tests/support/MemoryAuthStream.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;

namespace {

using MemoryStream = kyt::test::MemoryAuthStream;

// A device of fixed properties; "/dev/broken" cannot tell its size.
class StubDevice : public IDeviceInfo {
public:
    StubDevice(const std::wstring& path, net::DeviceType type) : IDeviceInfo(path, L'/'), m_type(type) {}

protected:
    // The exception stands for a device that vanishes or can't be read; its text should turn up in
    // the log line for that device. The 1024 bytes agree with the two sectors of 512 bytes that
    // StubDisk reports.
    uint64_t FetchDeviceSize() override {
        if (GetDevicePathWithoutSlash() == L"/dev/broken") throw std::runtime_error("Could not get volume capacity.");
        return 1024;
    }
    net::ContentType FetchContentType() override { return net::ContentUnknown; }
    std::wstring FetchContentId() override { return L""; }
    net::DeviceType FetchDeviceType() override { return m_type; }
    // Defined below StubDisk, because creating one needs the complete class.
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override;
    // The null pointer stands for a device without file system properties, for which the list
    // should carry no filesystem record.
    boost::shared_ptr<IFsProps> FetchFsProps() override { return boost::shared_ptr<IFsProps>(); }

private:
    net::DeviceType m_type;
};

class StubDisk : public IDiskInfo {
public:
    using IDiskInfo::IDiskInfo;
    void SavePartitionTable() override {}

protected:
    uint64_t FetchNumSectors() override { return 2; }
    uint32_t FetchSectorSize() override { return 512; }
    DiskTypeEnum FetchDiskType() override { return DiskTypeFixed; }
    std::wstring FetchModelSerial() override { return L""; }
};

boost::shared_ptr<IDiskInfo> StubDevice::FetchDiskInfo() { return boost::shared_ptr<IDiskInfo>(new StubDisk(*this)); }

// Hands out one device per path in the given order, then null pointers, which mark the end.
class StubIterator : public IIterator<IDeviceInfo> {
public:
    StubIterator(std::vector<std::wstring> paths, net::DeviceType type) : m_paths(std::move(paths)), m_type(type) {}
    boost::shared_ptr<IDeviceInfo> Next() override {
        if (m_pos >= m_paths.size()) return boost::shared_ptr<IDeviceInfo>();
        // The position moves on before the exception for /dev/gone is thrown. A caller that
        // catches it and calls Next again gets the following path; otherwise the same exception
        // would come back on each call.
        const std::wstring p = m_paths[m_pos++];
        if (p == L"/dev/gone") throw std::runtime_error("Could not get linux block device /dev/gone");
        return boost::shared_ptr<IDeviceInfo>(new StubDevice(p, m_type));
    }

private:
    std::vector<std::wstring> m_paths;
    net::DeviceType m_type;
    size_t m_pos = 0;
};

// Replaces the two iterators the discovery is tested with and inherits the rest from the Linux
// factory. The lists can be filled after construction, since each iterator is made with the paths
// present at the time of the call.
class StubFactory : public LinuxEngineFactory {
public:
    std::vector<std::wstring> disks, volumes;
    // Stays at -1 until a disk iterator is requested. The type is just noted, not used to filter
    // the disks.
    int askedType = -1;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByDiskType(DiskTypeEnum type) override {
        askedType = type;
        return boost::shared_ptr<IIterator<IDeviceInfo>>(new StubIterator(disks, net::DeviceTypeDisk));
    }
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIterator() override {
        return boost::shared_ptr<IIterator<IDeviceInfo>>(new StubIterator(volumes, net::DeviceTypeVolume));
    }
};

class DiscoveryTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-disc", false); }
    // The registration outlives the test, so it is emptied here; a later test would otherwise
    // still see this test's factory.
    void TearDown() override { EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>()); }

    // Runs the request; answers the frames sent, with the log lines apart.
    static std::vector<net::MasterMessage> Discover(std::vector<net::LogMessage>* logs = nullptr) {
        MemoryStream stream;
        DeviceDiscovery handler(stream);
        Request::ExecuteRequest(handler, net::RequestDevices());
        std::vector<net::MasterMessage> data;
        // Splits the frames in two: log messages go to the caller's list, or are dropped if there
        // is none, and what is left is returned as the answer. A command response fails the test
        // wherever Discover is used.
        for (const auto& f : stream.Frames()) {
            EXPECT_FALSE(f.has_command_response()) << "the list is the whole answer";
            if (f.has_log_message()) {
                if (logs) logs->push_back(f.log_message());
            } else {
                data.push_back(f);
            }
        }
        return data;
    }
};

// The severity must match exactly, the text just has to occur somewhere in the message.
bool HasLog(const std::vector<net::LogMessage>& logs, net::LogMessage::eSeverity s, const std::string& text) {
    for (const auto& l : logs) {
        if (l.severity() == s && l.message().find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST_F(DiscoveryTest, DisksFirstAndUndescribableDevicesLeftOut) {
    // The typed pointer is kept beside the registered one, so that askedType can be read after the
    // request.
    boost::shared_ptr<StubFactory> factory(new StubFactory);
    // Each list has a failing entry in the middle, so the entry after it shows whether the
    // discovery carried on. /dev/broken fails when its size is read, /dev/gone already when the
    // iterator fetches it.
    factory->disks = {L"/dev/sdz", L"/dev/broken", L"/dev/sdy"};
    factory->volumes = {L"/dev/sdz1", L"/dev/gone", L"/dev/sdz2"};
    EngineRegistration::Instance().RegisterFactory(factory);
    std::vector<net::LogMessage> logs;
    const auto data = Discover(&logs);
    ASSERT_EQ(1u, data.size());
    ASSERT_TRUE(data[0].has_device_list());
    const auto& list = data[0].device_list();
    // Six paths less the two failing ones leave four: the disks first, then the volumes, both in
    // the order of their iterator and not sorted by name, as sdz before sdy shows.
    ASSERT_EQ(4, list.devices_size());
    EXPECT_EQ("/dev/sdz", list.devices(0).device_path());
    EXPECT_EQ("/dev/sdy", list.devices(1).device_path());
    EXPECT_EQ("/dev/sdz1", list.devices(2).device_path());
    EXPECT_EQ("/dev/sdz2", list.devices(3).device_path());
    EXPECT_TRUE(list.devices(0).has_disk_info());
    EXPECT_FALSE(list.devices(2).has_disk_info());
    EXPECT_FALSE(list.devices(2).has_filesystem());  // no properties object: no record
    EXPECT_EQ(int(DiskTypeFixed), factory->askedType);
    EXPECT_TRUE(HasLog(logs, net::LogMessage::Info, "Discovering devices available for KYT"));
    EXPECT_TRUE(HasLog(logs, net::LogMessage::Error,
                       "An error occurred while getting disk info for `/dev/broken`: Could not get volume capacity."));
    EXPECT_TRUE(HasLog(logs, net::LogMessage::Error, "/dev/gone"));
}

TEST_F(DiscoveryTest, AnEmptyHostAndAMissingFactory) {
    EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>(new StubFactory));
    const auto data = Discover();
    ASSERT_EQ(1u, data.size());
    EXPECT_TRUE(data[0].has_device_list());
    // A host without devices still gets a list, an empty one, which tells it apart from the failed
    // request below.
    EXPECT_EQ(0, data[0].device_list().devices_size());

    // With no factory registered the request fails before a list is sent: no data frame arrives,
    // and the error shows in the log alone.
    EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>());
    std::vector<net::LogMessage> logs;
    EXPECT_TRUE(Discover(&logs).empty());
    EXPECT_TRUE(HasLog(logs, net::LogMessage::Error, "An exception occurred during the request. "));
}

TEST_F(DiscoveryTest, LoopFixturesThroughTheLinuxFactory) {
    KYT_REQUIRE_LOOP();
    LoopFixtures loops;
    TempDir mnt("kyt-mnt");
    boost::filesystem::create_directories(mnt / "a");
    boost::filesystem::create_directories(mnt / "b");
    // The same partition is mounted in two places, so its record has to cope with more than one
    // mount point. The mounts are declared after the loop devices and the directory and so are
    // undone before either goes away.
    ScopedMount first(loops.mbr->partition(5), mnt / "a");
    ScopedMount second(loops.mbr->partition(5), mnt / "b");
    const auto expected = loops.Expected();
    EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>(new LinuxEngineFactory));
    const auto data = Discover();
    ASSERT_EQ(1u, data.size());
    std::vector<net::DeviceInfo> ours;
    for (const auto& d : data[0].device_list().devices()) {
        EXPECT_TRUE(d.IsInitialized());
        // The real factory also lists the host's own devices, which differ from machine to
        // machine; just the fixtures' devices are compared in detail.
        if (loops.Owns(d.device_path())) ours.push_back(d);
    }
    // An ASSERT, because the loop below indexes both lists with the same number.
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < expected.size(); ++i) ExpectRecord(ours[i], expected[i]);
}

TEST_F(DiscoveryTest, EveryRequestIsAnsweredWhilePartitionedLoopDevicesComeAndGo) {
    KYT_REQUIRE_LOOP();
    TempDir tmp("kyt-churn");
    // The fields are start, size and type, in sectors. The first partition covers 2048 + 8192 =
    // 10240 sectors from the start of the disk, which is where the second begins; its empty size
    // lets it take the rest.
    const std::string table = "2048,8192,83\n10240,,83\n";
    MakeSparseFile(tmp / "stable.img", 16 << 20);
    MakeSparseFile(tmp / "churn.img", 16 << 20);
    RunOk({"sfdisk", "-q", (tmp / "stable.img").string()}, table);
    RunOk({"sfdisk", "-q", (tmp / "churn.img").string()}, table);
    LoopDevice stable(tmp / "stable.img");
    stable.AddPartitions();
    EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>(new LinuxEngineFactory));

    // Beside the requests, a partitioned loop device is attached and removed over and over.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::string churnError;
    std::thread churn([&] {
        try {
            // The device lives for one pass: its destructor removes it at the end of the block,
            // and the next pass attaches it again. The round is counted once the partitions exist.
            while (!stop) {
                LoopDevice d(tmp / "churn.img");
                d.AddPartitions();
                ++rounds;
            }
        } catch (const std::exception& e) {
            churnError = e.what();
        }
    });
    // Ends the thread on every way out of the test, including a failed ASSERT in the loop below;
    // destroying a thread that is still joinable would end the whole program. The flag is set
    // before the join, as the churn loop would otherwise run on and the join would wait for ever.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, churn};

    // A request lists every device of the host (several seconds on a busy host): as many
    // as fit in a few seconds, each with many devices coming and going meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    int requests = 0;
    // The first condition guarantees one request even if the time is up before the loop starts.
    while (requests == 0 || std::chrono::steady_clock::now() < until) {
        const auto data = Discover();
        ASSERT_EQ(1u, data.size()) << "request " << requests << " was not answered";
        std::set<std::string> paths;
        for (const auto& d : data[0].device_list().devices()) paths.insert(d.device_path());
        // The stable device and its two partitions are present throughout, so each answer must
        // hold all three, whatever happens to the other loop device.
        for (const std::string& p : {stable.path(), stable.partition(1), stable.partition(2)})
            EXPECT_EQ(1u, paths.count(p)) << p << " missing from answer " << requests;
        ++requests;
    }
    stop = true;
    EXPECT_EQ("", churnError);
    // Shows that devices really came and went during the requests; without it a stalled churn
    // thread would leave the test passing for nothing.
    EXPECT_GT(rounds.load(), 3);
}

// The device discovery request end to end: the test peer asks a running agent for the host's
// devices and compares the loop fixtures' records with what the host's tools say.
#include <fstream>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "tests/engine/LoopFixtures.h"
#include "tests/integration/AgentFixture.h"
#include "tests/support/FuseMount.h"

using namespace kyt::test;

namespace {

net::MasterMessage DevicesRequest() {
    net::MasterMessage m;
    m.mutable_devices_request();
    return m;
}

bool IsDeviceList(const net::MasterMessage& m) { return m.has_device_list() || m.has_command_response(); }

bool KernelHasBtrfs() {
    std::ifstream in("/proc/filesystems");
    for (std::string line; std::getline(in, line);)
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "btrfs") == 0) return true;
    return false;
}

// Forgets the btrfs devices the kernel registered, so that no later user of their numbers
// meets them.
struct ForgetBtrfs {
    std::vector<std::string> devices;
    ~ForgetBtrfs() {
        for (const std::string& d : devices) Run({"btrfs", "device", "scan", "--forget", d});
    }
};

}  // namespace

TEST(DiscoveryIntegration, TheListMatchesTheHostsTools) {
    KYT_REQUIRE_LOOP();
    LoopFixtures loops;
    TempDir mnt("kyt-mnt");
    boost::filesystem::create_directories(mnt / "a");
    boost::filesystem::create_directories(mnt / "b");
    boost::filesystem::create_directories(mnt / "w");
    ScopedMount first(loops.mbr->partition(5), mnt / "a");
    ScopedMount second(loops.mbr->partition(5), mnt / "b");
    ScopedMount whole(loops.whole->path(), mnt / "w");
    const auto expected = loops.Expected();

    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();
    peer->Send(DevicesRequest());
    const auto got = peer->ReceiveUntil(IsDeviceList);
    ASSERT_TRUE(got.last().has_device_list()) << agent.Log();
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Discovering devices available for KYT"));

    std::vector<net::DeviceInfo> ours;
    for (const auto& d : got.last().device_list().devices()) {
        if (loops.Owns(d.device_path())) ours.push_back(d);
    }
    ASSERT_EQ(expected.size(), ours.size()) << agent.Log();
    for (size_t i = 0; i < expected.size(); ++i) ExpectRecord(ours[i], expected[i]);

    // The list is the whole answer: no status follows, and the connection serves on.
    const auto after = peer->ReceiveQuiet(std::chrono::milliseconds(500));
    for (const auto& m : after.messages) EXPECT_FALSE(m.has_command_response());
    peer->Send(DevicesRequest());
    EXPECT_TRUE(peer->ReceiveUntil(IsDeviceList).last().has_device_list());
}

// Mounts others made, named like a device: a user's FUSE mount named after the volume's
// device is no mount of it, and a FUSE mount that never answers, named by a path inside
// itself, does not hold the list up.
TEST(DiscoveryIntegration, MountsNamedLikeADeviceAreNotItsMounts) {
    KYT_REQUIRE_FUSE();
    PrivateMounts();
    TempDir tmp("kyt-disc");
    MakeSparseFile(tmp / "volume.img", 16 << 20);
    RunOk({"mkfs.ext4", "-q", "-F", (tmp / "volume.img").string()});
    LoopDevice volume(tmp / "volume.img");
    UserDir user;
    FuseMount named(user.Make("mnt"), volume.path());
    ScopedMount mounted(volume.path(), tmp / "mnt");
    RunningAgent agent;
    boost::filesystem::create_directories(tmp / "hung");
    FuseMount hung(tmp / "hung", (tmp / "hung" / "source").string(), 0, true);

    auto peer = agent.ConnectAuthenticated();
    peer->Send(DevicesRequest());
    net::MasterMessage list;
    try {
        list = peer->ReceiveUntil(IsDeviceList).last();
    } catch (const std::exception& e) {
        FAIL() << "the device list did not come within 120 s: " << e.what();
    }
    ASSERT_TRUE(list.has_device_list());
    int records = 0;
    for (const auto& d : list.device_list().devices()) {
        if (d.device_path() != volume.path()) continue;
        ++records;
        ASSERT_EQ(1, d.filesystem().mount_points_size()) << d.DebugString();
        EXPECT_EQ((tmp / "mnt").string(), d.filesystem().mount_points(0));
    }
    EXPECT_EQ(2, records);  // a whole-disk file system is both a disk and a volume
    EXPECT_TRUE(named.Mounted());
}

// btrfs mounts carry an anonymous device number: their mount points are listed for every
// member device of the file system (a partition and a whole disk here), and no other device.
TEST(DiscoveryIntegration, BtrfsMountsAreListedForEveryMember) {
    KYT_REQUIRE_LOOP();
    if (kyt::test::Run({"mkfs.btrfs", "--version"}).status != 0) GTEST_SKIP() << "skipped: mkfs.btrfs is missing";
    TempDir tmp("kyt-btrfs");
    MakeSparseFile(tmp / "disk.img", 512ull << 20);
    RunOk({"sfdisk", "-q", (tmp / "disk.img").string()}, "label: dos\nstart=2048, size=200M, type=83\ntype=83\n");
    MakeSparseFile(tmp / "whole.img", 256ull << 20);
    LoopDevice disk(tmp / "disk.img");
    disk.AddPartitions();
    LoopDevice whole(tmp / "whole.img");
    const std::string single = disk.partition(1), member = disk.partition(2);
    ForgetBtrfs forget{{single, member, whole.path()}};
    RunOk({"mkfs.btrfs", "-q", "-f", single});
    RunOk({"mkfs.btrfs", "-q", "-f", "-d", "single", "-m", "single", member, whole.path()});
    std::unique_ptr<ScopedMount> one;
    try {
        one.reset(new ScopedMount(single, tmp / "one"));
    } catch (const std::exception& e) {
        if (!KernelHasBtrfs()) GTEST_SKIP() << "skipped: the kernel cannot mount btrfs: " << e.what();
        throw;
    }
    ScopedMount again(single, tmp / "again");
    ScopedMount multi(member, tmp / "multi", "device=" + member + ",device=" + whole.path());

    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();
    peer->Send(DevicesRequest());
    const auto got = peer->ReceiveUntil(IsDeviceList);
    ASSERT_TRUE(got.last().has_device_list()) << agent.Log();
    std::map<std::string, std::vector<std::vector<std::string>>> points;  // each record's, by path
    for (const auto& d : got.last().device_list().devices()) {
        const auto& m = d.filesystem().mount_points();
        points[d.device_path()].push_back(std::vector<std::string>(m.begin(), m.end()));
    }
    using Lists = std::vector<std::vector<std::string>>;
    EXPECT_EQ(points[single], (Lists{{(tmp / "one").string(), (tmp / "again").string()}}));
    EXPECT_EQ(points[member], (Lists{{(tmp / "multi").string()}}));
    EXPECT_EQ(points[whole.path()], (Lists{{(tmp / "multi").string()}}));  // a disk, not a volume
    EXPECT_EQ(points[disk.path()], (Lists{{}}));  // its partitions' mounts are not its own
}

// Disks, volumes, mounts and readers on real loop devices, compared with the host's tools
// (blkid, sfdisk, sgdisk, blockdev, dumpe2fs, debugreiserfs, findmnt, /proc/partitions).
#include <cerrno>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem/operations.hpp>

#include "LoopFixtures.h"
#include "common/Exceptions.h"
#include "common/UtfConverter.h"
#include "engine/LinuxBlockDevice.h"
#include "engine/LinuxDeviceInfo.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/LinuxIterators.h"
#include "engine/LinuxMount.h"
#include "engine/QvlDriver.h"
#include "engine/StaticBlockMap.h"
#include "engine/TrackedMedium.h"
#include "logging/LogStreams.h"
#include "tests/support/LogCapture.h"

using namespace kyt::test;

namespace {

CapturedLog& Lines() { return WarningAndErrorLines(); }

std::wstring W(const std::string& s) { return UtfConverter::FromUtf8(s); }

// Mount points the host's findmnt reports for a device, in its order, as a second opinion on the
// engine's answers. findmnt exits with a failure when nothing matches; here that is just an empty
// list.
std::vector<std::string> Findmnt(const std::string& device) {
    std::vector<std::string> out;
    std::istringstream lines(Run({"findmnt", "-n", "-r", "-o", "TARGET", "-S", device}).out);
    for (std::string l; std::getline(lines, l);) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// Loop devices are built once and shared by the tests of the suite, so a test that mounts a device
// or replaces its node has to put things back before it returns. Each test gets its own factory.
class LoopHost : public testing::Test {
protected:
    // A failure is stored instead of thrown, so that SetUp can report it in each test. On a host
    // without loop devices both statics keep their initial values, which SetUp reads as a reason
    // to skip.
    static void SetUpTestSuite() {
        if (!HaveLoopDevices()) return;
        try {
            loops = new LoopFixtures();
        } catch (const std::exception& e) {
            setupError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete loops;
        loops = nullptr;
    }
    void SetUp() override {
        // The error is looked at first: a failed setup also leaves loops null, and in the other
        // order it would pass for a host without loop devices and be skipped.
        if (!setupError.empty()) FAIL() << "loop fixtures: " << setupError;
        if (!loops) GTEST_SKIP() << "skipped: needs root and loop devices";
    }
    // The records of the fixture devices that the iterator yields, in its order.
    static std::vector<net::DeviceInfo> Records(IIterator<IDeviceInfo>& it) {
        std::vector<net::DeviceInfo> out;
        while (auto d = it.Next()) {
            const std::string path = UtfConverter::ToUtf8(d->GetDevicePathWithoutSlash());
            // The host may have disks and volumes of its own; dropping them makes the result
            // comparable with the fixtures' fixed expectations.
            if (!loops->Owns(path)) continue;
            net::DeviceInfo r;
            d->UpdateNetDevice(r);
            out.push_back(r);
        }
        return out;
    }
    static LoopFixtures* loops;
    static std::string setupError;
    LinuxEngineFactory factory;
};
LoopFixtures* LoopHost::loops = nullptr;
std::string LoopHost::setupError;

}  // namespace

TEST_F(LoopHost, DisksAndVolumesAreListedAsTheToolsSeeThem) {
    TempDir mnt("kyt-mnt");
    boost::filesystem::create_directories(mnt / "a");
    boost::filesystem::create_directories(mnt / "b");
    boost::filesystem::create_directories(mnt / "w");
    // One volume is mounted at two places, so its record must carry both mount points. The mounts
    // are made before the iterators so that the records can show them.
    ScopedMount first(loops->mbr->partition(5), mnt / "a");
    ScopedMount second(loops->mbr->partition(5), mnt / "b");
    ScopedMount whole(loops->whole->path(), mnt / "w");

    const std::vector<ExpectedDevice> expected = loops->Expected();
    auto disks = factory.CreateDiskIteratorByDiskType(DiskTypeFixed);
    auto volumes = factory.CreateVolumeIterator();
    std::vector<net::DeviceInfo> records = Records(*disks);
    // Taken before the volumes are appended, because the expected list holds the disks first and
    // the volumes after them.
    const size_t diskCount = records.size();
    for (const auto& r : Records(*volumes)) records.push_back(r);

    EXPECT_EQ(4u, diskCount);
    // Fatal, since the loop below indexes records by the expected list's size and a shorter result
    // would be read past its end.
    ASSERT_EQ(expected.size(), records.size());
    for (size_t i = 0; i < expected.size(); ++i) ExpectRecord(records[i], expected[i]);

    // Both mounts of the twice-mounted volume, in mount-table order.
    for (const auto& r : records) {
        if (r.device_path() == loops->mbr->partition(5)) {
            ASSERT_EQ(2, r.filesystem().mount_points_size());
            EXPECT_EQ((mnt / "a").string(), r.filesystem().mount_points(0));
            EXPECT_EQ((mnt / "b").string(), r.filesystem().mount_points(1));
        }
    }

    // The fixtures are in the kernel's list; a new pass lists them again in the same order.
    const auto proc = ProcPartitionPaths();
    std::vector<std::string> firstPass, secondPass;
    // Records has already drained this iterator. A null pointer ends one pass and the next call to
    // Next starts another, so both loops here see a full listing from the same object.
    for (std::vector<std::string>* pass : {&firstPass, &secondPass}) {
        while (auto d = disks->Next()) {
            const std::string p = UtfConverter::ToUtf8(d->GetDevicePathWithoutSlash());
            if (loops->Owns(p)) pass->push_back(p);
        }
    }
    for (const auto& p : firstPass) EXPECT_NE(proc.end(), std::find(proc.begin(), proc.end(), p)) << p;
    EXPECT_EQ(4u, firstPass.size());
    EXPECT_EQ(firstPass, secondPass);
}

TEST_F(LoopHost, LookupsByIdTypeAndPath) {
    // With -p blkid probes the device itself instead of answering from its cache. The output ends
    // in a newline, which would spoil the comparison if it were not trimmed.
    const std::string uuid = boost::trim_copy(RunOk({"blkid", "-p", "-s", "UUID", "-o", "value", loops->mbr->partition(5)}));
    auto byId = factory.CreateVolumeIteratorByContentId(W(uuid));
    auto found = byId->Next();
    ASSERT_TRUE(found);
    EXPECT_EQ(W(loops->mbr->partition(5)), found->GetDevicePathWithoutSlash());
    // The id belongs to one volume, so the second call must report the end.
    EXPECT_FALSE(byId->Next());

    // A blank volume has an empty id, and an empty id finds nothing.
    auto blankId = factory.CreateVolumeIteratorByContentId(L"");
    EXPECT_FALSE(blankId->Next());
    auto noSuch = factory.CreateVolumeIteratorByContentId(L"00000000-dead-beef-0000-000000000000");
    EXPECT_FALSE(noSuch->Next());

    auto bySignature = factory.CreateDiskIteratorByMbrId(W(loops->mbrSignature));
    auto disk = bySignature->Next();
    ASSERT_TRUE(disk);
    EXPECT_EQ(W(loops->mbr->path()), disk->GetDevicePathWithoutSlash());
    EXPECT_FALSE(factory.CreateDiskIteratorByMbrId(L"")->Next());
    // A GPT disk is found through the same lookup by its disk GUID, where an MBR disk is found by
    // its signature.
    auto byGuid = factory.CreateDiskIteratorByMbrId(W(loops->gptGuid));
    ASSERT_TRUE(byGuid->Next());

    // A trailing slash on the device path must not change which disk is found, and the path handed
    // back has none.
    for (const std::string& path : {loops->gpt->path(), loops->gpt->path() + "/"}) {
        auto byPath = factory.CreateDiskIteratorByDeviceId(W(path));
        auto d = byPath->Next();
        ASSERT_TRUE(d) << path;
        EXPECT_EQ(W(loops->gpt->path()), d->GetDevicePathWithoutSlash());
    }
    // The path exists but names a partition, and a disk lookup does not return partitions.
    EXPECT_FALSE(factory.CreateDiskIteratorByDeviceId(W(loops->mbr->partition(1)))->Next());

    auto reiser = factory.CreateVolumeIteratorByContentType(net::ContentReiser);
    // The host may hold other reiserfs volumes. So each result is checked for its type, and the
    // fixture's partition 6 only has to be among them.
    bool sawReiser = false;
    while (auto v = reiser->Next()) {
        EXPECT_EQ(net::ContentReiser, v->GetContentType());
        sawReiser |= v->GetDevicePathWithoutSlash() == W(loops->mbr->partition(6));
    }
    EXPECT_TRUE(sawReiser);
    // This lookup is expected to give nothing for ext4, although partition 1 of the GPT disk holds
    // an ext4 file system.
    auto ext4 = factory.CreateVolumeIteratorByContentType(net::ContentExt4);
    EXPECT_FALSE(ext4->Next());
    // A disk type other than DiskTypeFixed gives an iterator that is empty from the start, not an
    // error.
    auto other = factory.CreateDiskIteratorByDiskType(DiskTypeEnum(2));
    EXPECT_FALSE(other->Next());
}

TEST_F(LoopHost, AStaleNodeIsLeftOutOfListingsAndLookups) {
    // The node of partition 1 carries numbers of no device (as a node left by an earlier
    // partition of that name does); the listings and lookups go on with the other devices.
    const std::string stale = loops->mbr->partition(1);
    struct stat st;
    ASSERT_EQ(0, ::stat(stale.c_str(), &st));
    // Puts the real node back on every way out, including the early return of a failed ASSERT; the
    // later tests use the same partition. The numbers are saved before the node is unlinked, since
    // they cannot be read from it afterwards.
    struct Restore {
        std::string node;
        dev_t numbers;
        ~Restore() {
            ::unlink(node.c_str());
            ::mknod(node.c_str(), S_IFBLK | 0660, numbers);
        }
    } restore{stale, st.st_rdev};
    ASSERT_EQ(0, ::unlink(stale.c_str()));
    // The major stays the same and the minor is moved by 1000, so the node is still a block device
    // by type but its numbers disagree with the kernel's for that name.
    ASSERT_EQ(0, ::mknod(stale.c_str(), S_IFBLK | 0660, makedev(::major(st.st_rdev), ::minor(st.st_rdev) + 1000)));
    // The id of partition 2, whose lookup has to get past the stale partition 1.
    const std::string uuid1 = boost::trim_copy(RunOk({"blkid", "-p", "-s", "UUID", "-o", "value", loops->mbr->partition(2)}));
    Lines().lines.clear();

    std::vector<std::string> volumes;
    auto it = factory.CreateVolumeIterator();
    while (auto d = it->Next()) volumes.push_back(UtfConverter::ToUtf8(d->GetDevicePathWithoutSlash()));
    EXPECT_EQ(volumes.end(), std::find(volumes.begin(), volumes.end(), stale));
    for (int n : {2, 5, 6, 7})
        EXPECT_NE(volumes.end(), std::find(volumes.begin(), volumes.end(), loops->mbr->partition(n))) << n;
    // Being left out is not silent: the warning names the node, so that a missing volume can be
    // explained from the log.
    EXPECT_TRUE(Lines().Has("Skipping block device " + stale + " ("));

    auto byId = factory.CreateVolumeIteratorByContentId(W(uuid1));
    auto found = byId->Next();
    ASSERT_TRUE(found);
    EXPECT_EQ(W(loops->mbr->partition(2)), found->GetDevicePathWithoutSlash());
    auto disks = factory.CreateDiskIteratorByMbrId(W(loops->mbrSignature));
    ASSERT_TRUE(disks->Next());
    auto byPath = factory.CreateDiskIteratorByDeviceId(W(loops->gpt->path()));
    EXPECT_TRUE(byPath->Next());
}

TEST_F(LoopHost, WholeDiskAnswerFallsBackToSysfs) {
    // The geometry query is not answered by loop devices.
    const int fd = ::open(loops->mbr->path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct hd_geometry g;
    // errno is checked straight after the call, before close can change it. ENOTTY means the
    // driver does not know the request, so the answers below cannot come from the geometry.
    EXPECT_EQ(-1, ::ioctl(fd, HDIO_GETGEO, &g));
    EXPECT_EQ(ENOTTY, errno);
    ::close(fd);

    EXPECT_TRUE(LinuxBlockDevice::isEntireDisk(loops->mbr->path().c_str()));
    EXPECT_TRUE(LinuxBlockDevice::isEntireDisk(loops->blank->path().c_str()));
    EXPECT_FALSE(LinuxBlockDevice::isEntireDisk(loops->mbr->partition(1).c_str()));
    EXPECT_FALSE(LinuxBlockDevice::isEntireDisk(loops->gpt->partition(2).c_str()));
    // A device that does not exist is answered with false, not with an exception.
    EXPECT_FALSE(LinuxBlockDevice::isEntireDisk("/dev/no-such-device"));

    LinuxBlockDevice blankPartition(loops->gpt->partition(2));
    // Partitions of loop devices get their numbers from the kernel's extended block major, 259,
    // not from the loop driver's own major 7.
    EXPECT_EQ(259u, blankPartition.GetMajor());
    // A partition counts as a volume even when blank. A whole disk counts as one only when a file
    // system lies directly on it, which the last device of this test shows.
    EXPECT_FALSE(blankPartition.HasSupportedFS());
    EXPECT_TRUE(blankPartition.IsVolume());
    LinuxBlockDevice blankDisk(loops->blank->path());
    EXPECT_TRUE(blankDisk.IsDisk());
    EXPECT_FALSE(blankDisk.IsVolume());
    // The device mapper is what sysfs says it is, not major 253 (zram's on this kernel).
    struct stat zram;
    // Runs only where zram0 exists with major 253 and sysfs has no dm directory for it; on other
    // hosts the made-up sysfs tree below covers the same rule.
    if (::stat("/dev/zram0", &zram) == 0 && ::major(zram.st_rdev) == 253 &&
        !boost::filesystem::exists("/sys/dev/block/253:" + std::to_string(::minor(zram.st_rdev)) + "/dm")) {
        EXPECT_FALSE(LinuxBlockDevice("/dev/zram0").IsLVM());
    }
    TempDir fakeSys("kyt-sys");
    boost::filesystem::create_directories(fakeSys / "dev/block/253:3/dm");
    boost::filesystem::create_directories(fakeSys / "dev/block/253:4");
    boost::filesystem::create_directories(fakeSys / "dev/block/254:1/dm");
    EXPECT_TRUE(LinuxBlockDevice::isDeviceMapper(253, 3, fakeSys.path().string()));
    EXPECT_FALSE(LinuxBlockDevice::isDeviceMapper(253, 4, fakeSys.path().string()));
    EXPECT_TRUE(LinuxBlockDevice::isDeviceMapper(254, 1, fakeSys.path().string()));
    // 253:9 has no entry in the tree, so the major alone decides and 253 counts as the device
    // mapper. 7:9 has no entry either, and its major gives false.
    EXPECT_TRUE(LinuxBlockDevice::isDeviceMapper(253, 9, fakeSys.path().string()));
    EXPECT_FALSE(LinuxBlockDevice::isDeviceMapper(7, 9, fakeSys.path().string()));
    boost::filesystem::create_directories(fakeSys / "dev/block/259:1");
    WriteFile(fakeSys / "dev/block/259:1/partition", "1\n");
    // The partition file inside the entry marks 259:1 as a partition. The entry of 253:4 lacks
    // that file and is therefore an entire disk.
    EXPECT_FALSE(LinuxBlockDevice::isEntireDiskFromSysfs(259, 1, fakeSys.path().string()));
    EXPECT_TRUE(LinuxBlockDevice::isEntireDiskFromSysfs(253, 4, fakeSys.path().string()));

    LinuxBlockDevice wholeFs(loops->whole->path());
    EXPECT_TRUE(wholeFs.IsDisk());
    EXPECT_TRUE(wholeFs.IsVolume());
}

TEST_F(LoopHost, PartitionListReadingMakesMissingNodesAndSkipsSnapshots) {
    TempDir dir("kyt-parts");
    struct stat st;
    ASSERT_EQ(0, ::stat(loops->blank->path().c_str(), &st));
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    // Names are taken below /dev; these lead into the test's directory.
    const std::string rel = "../" + dir.path().string().substr(1);
    // Three devices in the layout of /proc/partitions, header included: the blank loop disk under
    // a name that has no node yet, a snapshot device with major 121, and a device the kernel does
    // not have.
    const std::string list = "major minor  #blocks  name\n\n" + std::to_string(major) + " " + std::to_string(minor) +
                             " 8192 " + rel + "/made\n121 0 1024 " + rel + "/qvl0\n240 4095 12 " + rel + "/vanished\n";
    WriteFile(dir / "partitions", list);
    // The node exists beforehand, so its absence from the listing comes from the snapshot rule and
    // not from a missing node.
    ASSERT_EQ(0, ::mknod((dir / "qvl0").c_str(), S_IFBLK | 0600, makedev(121, 0)));
    LinuxBlockDeviceIterator it((dir / "partitions").string());
    auto d = it.Next();
    ASSERT_TRUE(d);
    EXPECT_EQ(major, d->GetMajor());
    ASSERT_EQ(0, ::stat((dir / "made").c_str(), &st));
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    // The iterator made this node itself, with access for the owner only and the numbers from the
    // list.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(makedev(major, minor), st.st_rdev);
    EXPECT_FALSE(it.Next());  // no snapshot device, nothing for a device the kernel lacks
    // No node may be left behind for a device that could not be used.
    EXPECT_FALSE(boost::filesystem::exists(dir / "vanished"));
    // After the end the iterator starts over and hands out the same object as before, not a new
    // one for the same device.
    auto again = it.Next();
    ASSERT_TRUE(again);
    EXPECT_EQ(d, again);

    // Snapshot devices are the ones the installed driver host names (the emulation's are loops).
    struct LoopSnapshots : qvl::DriverHost {
        // The single device this host calls a snapshot; the test sets it to the blank loop disk,
        // which turns the two roles around.
        unsigned major, minor;
        // No control port is needed here, as the host serves only to tell snapshot devices apart.
        std::unique_ptr<qvl::ControlPort> Open() override { return nullptr; }
        bool IsSnapshotDevice(unsigned ma, unsigned mi) const override { return ma == major && mi == minor; }
    };
    auto host = std::make_shared<LoopSnapshots>();
    host->major = major;
    host->minor = minor;
    qvl::InstallDriver(host);
    {
        LinuxBlockDeviceIterator skipping((dir / "partitions").string());
        // Removed again before the first Next. Which devices are skipped is settled when the
        // iterator is constructed, so the loop disk stays out and 121:0 is handed out although
        // this host is no longer installed. Leaving it installed would change the listings of
        // later tests.
        qvl::InstallDriver(nullptr);
        auto first = skipping.Next();
        ASSERT_TRUE(first);
        EXPECT_EQ(121u, first->GetMajor());  // an ordinary device under that host
    }
    ::unlink((dir / "qvl0").c_str());

    // A stale node with other numbers is left out, named in a warning; the others are listed.
    ASSERT_EQ(0, ::mknod((dir / "wrong").c_str(), S_IFBLK | 0600, makedev(major, minor + 1)));
    WriteFile(dir / "partitions", std::to_string(major) + " " + std::to_string(minor) + " 8192 " + rel + "/wrong\n" +
                                      std::to_string(major) + " " + std::to_string(minor) + " 8192 " + rel + "/made\n");
    Lines().lines.clear();
    {
        LinuxBlockDeviceIterator skipping((dir / "partitions").string());
        auto listed = skipping.Next();
        ASSERT_TRUE(listed);
        // The path is the name from the list put after /dev/ as it stands; the ../ in it is not
        // resolved.
        EXPECT_EQ("/dev/" + rel + "/made", listed->GetDevicePath());
        EXPECT_FALSE(skipping.Next());
    }
    EXPECT_TRUE(Lines().Has("Skipping block device /dev/" + rel + "/wrong (" + std::to_string(major) + ":" +
                            std::to_string(minor) +
                            "): Could not create linux block device because device file does not contain same "
                            "device numbers as creation caller."));
    Lines().lines.clear();
    // A list that cannot be opened is an error at construction, not an empty iterator, and the
    // reason is logged as well as thrown.
    EXPECT_THROW(LinuxBlockDeviceIterator((dir / "none").string()), AgentException);
    EXPECT_TRUE(Lines().Has("Failed to open " + (dir / "none").string() + " for iteration: "));
}

TEST_F(LoopHost, MountAndUnmountKeepTheTableRight) {
    TempDir mnt("kyt-mnt");
    boost::filesystem::create_directories(mnt / "one");
    boost::filesystem::create_directories(mnt / "two");
    const std::string part = loops->mbr->partition(1);
    LinuxDeviceInfoEx dev(factory.ManufactureVolumeInfo(W(part)));
    EXPECT_EQ("ext2", dev.GetFS());
    EXPECT_EQ(259u, dev.FetchRDevMajor());
    EXPECT_FALSE(dev.DeviceMounted());
    // An unmounted device has no mount point to return, and the call throws instead of giving an
    // empty string. Callers that are not sure should ask DeviceMounted first.
    EXPECT_THROW(dev.GetMountPoint(), AgentException);

    ASSERT_TRUE(dev.Mount((mnt / "one").string(), 0));
    // The mount table is a symlink on this host. Mounting must leave it one, not replace it with a
    // regular file; the same is checked again after the unmount.
    EXPECT_TRUE(boost::filesystem::is_symlink("/etc/mtab"));
    EXPECT_EQ(std::vector<std::string>{(mnt / "one").string()}, Findmnt(part));
    const std::string options = RunOk({"findmnt", "-n", "-o", "FSTYPE,OPTIONS", (mnt / "one").string()});
    EXPECT_NE(std::string::npos, options.find("ext2"));
    // The caller passed 0 as flags, so the restrictive options come from Mount itself.
    for (const char* o : {"rw", "nosuid", "nodev", "noexec", "noatime"}) EXPECT_NE(std::string::npos, options.find(o)) << o;
    EXPECT_TRUE(dev.DeviceMounted());
    EXPECT_EQ((mnt / "one").string(), dev.GetMountPoint());

    // Mounting an already mounted device adds a second mount and leaves the first in place.
    ASSERT_TRUE(dev.Mount((mnt / "two").string(), 0));
    const std::vector<std::string> both = {(mnt / "one").string(), (mnt / "two").string()};
    EXPECT_EQ(both, Findmnt(part));
    std::vector<std::string> seen;
    auto it = dev.GetFileSystemProperties()->CreateMountPointIterator();
    while (auto p = it->Next()) seen.push_back(*p);
    EXPECT_EQ(both, seen);

    // A busy mount stays, and is reported as still mounted.
    {
        const int busy = ::open((mnt / "one" / "lost+found").c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(busy, 0);
        // The working directory and the open descriptor both lie inside the first mount, either of
        // which is enough for the kernel to refuse the unmount.
        ASSERT_EQ(0, ::chdir((mnt / "one").c_str()));
        Lines().lines.clear();
        EXPECT_FALSE(dev.Umount());
        EXPECT_TRUE(Lines().Has("An error occurred while unmounting: " + (mnt / "one").string()));
        // Umount without a path takes on each mount of the device and goes on after a failure: the
        // second mount is gone, only the busy one remains, and the result is still false.
        EXPECT_EQ(std::vector<std::string>{(mnt / "one").string()}, Findmnt(part));
        // The process has to leave the directory before the retry below, or the mount would still
        // be busy.
        ASSERT_EQ(0, ::chdir("/"));
        ::close(busy);
    }
    EXPECT_TRUE(dev.Umount());
    EXPECT_TRUE(Findmnt(part).empty());
    EXPECT_FALSE(dev.DeviceMounted());
    EXPECT_TRUE(boost::filesystem::is_symlink("/etc/mtab"));

    // reiserfs mounts only where the kernel has it (not here): the answer says which.
    LinuxDeviceInfoEx reiser(factory.ManufactureVolumeInfo(W(loops->mbr->partition(6))));
    EXPECT_EQ("reiserfs", reiser.GetFS());
    const bool mounted = reiser.Mount((mnt / "one").string(), 0);
    // Whether the kernel supports reiserfs is not known here, so the test only demands that the
    // returned value agrees with what is really mounted.
    EXPECT_EQ(mounted, !Findmnt(loops->mbr->partition(6)).empty());
    if (mounted) {
        EXPECT_TRUE(reiser.Umount());
    }
}

TEST_F(LoopHost, MountRecordedInARegularTable) {
    TempDir mnt("kyt-mnt");
    boost::filesystem::create_directories(mnt / "m");
    const std::string dir = (mnt / "m").string();
    const std::string table = (mnt / "mtab").string();
    WriteFile(table, "proc /proc proc rw 0 0\n");
    // An unusual mode, so that the check after the mount shows whether rewriting the table kept it
    // or fell back to a default.
    ASSERT_EQ(0, ::chmod(table.c_str(), 0604));
    mtab::SetTablePath(table);
    struct Restore {
        // The table path is global to the process. The destructor resets it even after a failed
        // ASSERT, otherwise later tests would work on a table in a deleted directory.
        ~Restore() { mtab::SetTablePath("/etc/mtab"); }
    } restore;

    const std::string part = loops->gpt->partition(1);
    LinuxDeviceInfoEx dev(factory.ManufactureVolumeInfo(W(part)));
    ASSERT_TRUE(dev.Mount(dir, 0));
    // The new entry goes after the existing ones, which stay byte for byte as they were; the
    // unmount below then removes that entry alone.
    EXPECT_EQ("proc /proc proc rw 0 0\n" + part + " " + dir + " ext4 rw 0 0\n", ReadFile(table));
    struct stat st;
    ASSERT_EQ(0, ::stat(table.c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    EXPECT_EQ(dir, dev.GetMountPoint());
    EXPECT_TRUE(dev.Umount());
    EXPECT_EQ("proc /proc proc rw 0 0\n", ReadFile(table));
    EXPECT_TRUE(Findmnt(part).empty());

    // With the table locked by someone else the mount is undone.
    WriteFile(table + "~", "");
    // The lock is a file beside the table with a tilde added to its name, and its mere presence
    // counts as locked. A mount that cannot be recorded is taken back, so the kernel and the table
    // keep agreeing.
    EXPECT_FALSE(dev.Mount(dir, 0));
    EXPECT_TRUE(Findmnt(part).empty());
    EXPECT_EQ("proc /proc proc rw 0 0\n", ReadFile(table));
    ::unlink((table + "~").c_str());
}

TEST_F(LoopHost, FileSystemPropertiesAndMaps) {
    auto ext2 = factory.ManufactureVolumeInfo(W(loops->mbr->partition(1)));
    auto fs = ext2->GetFileSystemProperties();
    const std::string h = RunOk({"dumpe2fs", "-h", loops->mbr->partition(1)});
    // Applies only when the file system was made with 1024-byte blocks, because then the first
    // data block is 1 and block 0 belongs to no group.
    if (h.find("Block size:               1024") != std::string::npos) {
        StaticBlockMap map(0, 0);
        fs->LoadBlockMap(0, 65536, map);
        EXPECT_EQ(0u, map.startingBlock());
        // 65536 blocks were asked for from block 0, but only the one block ahead of the first
        // group is returned, marked as used. A caller has to go on from startingBlock plus count
        // instead of assuming it got all it asked for.
        EXPECT_EQ(1u, map.count());
        EXPECT_TRUE(map.test(0));
        // The same map object is filled again; its start and count are replaced, not added to.
        fs->LoadBlockMap(13, 8, map);
        EXPECT_EQ(13u, map.startingBlock());  // from the block asked for, off the byte grid
        EXPECT_EQ(8u, map.count());
    }
    auto ext4 = factory.ManufactureVolumeInfo(W(loops->gpt->partition(1)));
    auto fs4 = ext4->GetFileSystemProperties();
    EXPECT_EQ(4096u, fs4->GetBlockSize());
    StaticBlockMap map(0, 0);
    fs4->LoadBlockMap(13, 8, map);
    EXPECT_EQ(13u, map.startingBlock());
    EXPECT_EQ(8u, map.count());

    // A reiserfs map request that runs past the end is cut at the last block.
    auto reiser = factory.ManufactureVolumeInfo(W(loops->mbr->partition(6)));
    auto rfs = reiser->GetFileSystemProperties();
    const uint64_t blocks = rfs->GetBlockCount();
    // Fatal, because with fewer than 16 blocks the unsigned subtraction below would wrap to a huge
    // block number.
    ASSERT_GT(blocks, 16u);
    // The request starts 16 blocks before the end and asks for 65536, so the count comes back as
    // 16.
    rfs->LoadBlockMap(blocks - 16, 65536, map);
    EXPECT_EQ(blocks - 16, map.startingBlock());
    EXPECT_EQ(16u, map.count());

    // Neither ext nor reiserfs: zero counts, no map.
    auto blank = factory.ManufactureVolumeInfo(W(loops->mbr->partition(7)));
    auto none = blank->GetFileSystemProperties();
    EXPECT_EQ(0u, none->GetBlockSize());
    EXPECT_EQ(0u, none->GetBlockCount());
    EXPECT_EQ(0u, none->GetAllocatedBlockCount());
    try {
        none->LoadBlockMap(0, 8, map);
        ADD_FAILURE() << "a map of a blank volume";
    } catch (const AgentException& e) {
        // Comparing the position with 0 demands that the message begins with this text, not merely
        // that it contains it.
        EXPECT_EQ(0u, std::string(e.what()).find("Could not get block map reader for unknown content type!"));
    }
}

TEST_F(LoopHost, ReaderWriterOnALoopDevice) {
    const std::string dev = loops->blank->path();
    auto rw = factory.ManufactureDeviceReaderWriter(W(dev), FileAccessReadWrite, FileOpenExisting, FileShareRead,
                                                    FileAccessFlagsOne);
    std::vector<unsigned char> data(4096);
    // A pattern that changes from byte to byte, so that data shifted by a few bytes would not
    // compare equal: byte 37 is 259 cut to 8 bits, which is 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    rw->Seek(1 << 20, SeekFromStart);
    rw->Write(data.data(), 4096);
    EXPECT_EQ((1u << 20) + 4096, rw->GetFilePosition());
    // A backward seek is passed as an unsigned value that wraps: adding 2^64 - 4096 to the
    // position is the same as subtracting 4096, which leads back to 1 MiB.
    rw->Seek(uint64_t(-4096), SeekFromCurrent);
    std::vector<unsigned char> back(4096, 0);
    rw->Read(back.data(), 4096);
    EXPECT_EQ(data, back);
    ::sync();
    // Reads the block through a separate program: 256 blocks of 4096 bytes skipped is the same 1
    // MiB offset that was written.
    const std::string raw = RunOk({"dd", "if=" + dev, "bs=4096", "skip=256", "count=1", "status=none"});
    EXPECT_EQ(std::string(data.begin(), data.end()), raw);

    // The last sector and beyond: a short read is logged, the position still moves.
    const uint64_t size = std::stoull(boost::trim_copy(RunOk({"blockdev", "--getsize64", dev})));
    rw->Seek(size - 512, SeekFromStart);
    Lines().lines.clear();
    rw->Read(back.data(), 1024);
    // Only 512 of the 1024 bytes exist, yet the position advances by the full request: size - 512
    // + 1024 = size + 512. Read does not throw here, so the log is where the shortfall shows.
    EXPECT_EQ(size + 512, rw->GetFilePosition());
    EXPECT_TRUE(Lines().Has("Failed to read 1024 from fd: "));

    // Integrity-check style: read only, existing device.
    auto ro = factory.ManufactureDeviceReaderWriter(W(dev), FileAccessRead, FileOpenExisting, FileShareRead,
                                                    FileAccessFlagsOne);
    ro->Seek(1 << 20, SeekFromStart);
    std::vector<unsigned char> again(4096, 0);
    ro->Read(again.data(), 4096);
    EXPECT_EQ(data, again);

    // The file writer on the device: positioned the same way; a device node has no file size.
    auto fw = factory.ManufactureFileWriter(dev, FileAccessReadWrite, FileOpenExisting, FileShareReadWrite,
                                            FileAccessFlagsNone);
    std::vector<unsigned char> other(512, 0x5a);
    fw->Seek(2 << 20, SeekFromStart);
    fw->Write(other.data(), 512);
    EXPECT_EQ((2u << 20) + 512, fw->GetFilePosition());
    // The same wrapped backward step as above, this time by 512 bytes.
    fw->Seek(uint64_t(-512), SeekFromCurrent);
    std::vector<unsigned char> check(512, 0);
    fw->Read(check.data(), 512);
    EXPECT_EQ(other, check);
    // The file writer works on device nodes too, but the size it reports comes out as 0; the
    // device's real size is taken from the disk info below.
    EXPECT_EQ(0u, fw->GetFileSize());
    Lines().lines.clear();
    fw->Seek(size, SeekFromStart);
    fw->Write(other.data(), 512);  // beyond the end: logged, position moves
    EXPECT_TRUE(Lines().Has("Failed to write 512 bytes from fd: "));
    EXPECT_EQ(size + 512, fw->GetFilePosition());

    auto info = factory.ManufactureDiskInfo(W(dev));
    EXPECT_EQ(size, info->GetDeviceSize());
    EXPECT_EQ(size / 512, info->GetDiskInfo()->GetNumSectors());
    EXPECT_EQ(512u, info->GetDiskInfo()->GetSectorSize());
    Lines().lines.clear();
    // Loop devices have no model or serial to report. The result is an empty string with a logged
    // message, so that a disk without identification can still be described.
    EXPECT_EQ(L"", info->GetDiskInfo()->GetModelSerial());
    EXPECT_TRUE(Lines().Has("Could not get device model and serial information"));
}

// Volumes that carry one id (a copy of a volume): with none mounted both are handed out and
// named; the one mounted is taken alone; with both mounted the lookup refuses, naming them,
// unless it is given the disk sequence number of one of them (the medium a backup's record
// names), which it then takes alone.
TEST(LoopDuplicates, TwoVolumesWithOneUuidAreToldApartByTheirMounts) {
    // Not part of the LoopHost suite, so the check for loop devices is made here.
    KYT_REQUIRE_LOOP();
    TempDir tmp("kyt-dup");
    const std::string uuid = "7e57d0b1-0000-4000-8000-00000000c10e";
    MakeSparseFile(tmp / "a.img", 8 << 20);
    MakeSparseFile(tmp / "b.img", 8 << 20);
    // Both images are formatted with the same given UUID before they are attached, which gives two
    // distinct devices that blkid cannot tell apart by id.
    RunOk({"mkfs.ext4", "-q", "-F", "-U", uuid, (tmp / "a.img").string()});
    RunOk({"mkfs.ext4", "-q", "-F", "-U", uuid, (tmp / "b.img").string()});
    LoopDevice a(tmp / "a.img"), b(tmp / "b.img");
    LinuxEngineFactory factory;
    Lines().lines.clear();
    auto it = factory.CreateVolumeIteratorByContentId(W(uuid));
    std::vector<std::string> found;
    while (auto d = it->Next()) found.push_back(UtfConverter::ToUtf8(d->GetDevicePathWithoutSlash()));
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), a.path()));
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), b.path()));
    bool named = false;
    // The order of the two devices in the message is left open, so each line is searched for its
    // parts instead of being compared whole.
    for (const auto& l : Lines().lines) {
        named |= l.find("More than one volume carries the id " + uuid) != std::string::npos &&
                 l.find(a.path()) != std::string::npos && l.find(b.path()) != std::string::npos;
    }
    EXPECT_TRUE(named);

    // From here on b is the only one mounted. The lookup is made anew after each change of mounts,
    // because the answer depends on what is mounted.
    ScopedMount mountedB(b.path(), tmp / "b");
    Lines().lines.clear();
    found.clear();
    it = factory.CreateVolumeIteratorByContentId(W(uuid));
    while (auto d = it->Next()) found.push_back(UtfConverter::ToUtf8(d->GetDevicePathWithoutSlash()));
    EXPECT_EQ(std::vector<std::string>{b.path()}, found);
    EXPECT_TRUE(Lines().Has("More than one volume carries the id " + uuid + "; the only one mounted, " + b.path() +
                            ", is taken, not " + a.path() + "."));

    ScopedMount mountedA(a.path(), tmp / "a");
    it = factory.CreateVolumeIteratorByContentId(W(uuid));
    // The second pass shows that the refusal lasts: calling Next again throws again, and does not
    // report the end or hand out one of the two.
    for (int pass = 0; pass < 2; ++pass) {
        try {
            it->Next();
            ADD_FAILURE() << "a volume was taken among two mounted ones";
        } catch (const AmbiguousVolumeException& e) {
            // In the order the host lists them, which need not be their numbers' order.
            const std::string text = e.what();
            const std::string lead = "More than one mounted volume carries the id " + uuid + ": ";
            const std::string tail = "; none of them is taken.";
            EXPECT_TRUE(text.find(lead + a.path() + ", " + b.path() + tail) == 0 ||
                        text.find(lead + b.path() + ", " + a.path() + tail) == 0)
                << text;
        }
    }

    const boost::optional<uint64_t> diskA = ReadTrackedMedium(a.path(), net::ContentExt4).diskSequence,
                                    diskB = ReadTrackedMedium(b.path(), net::ContentExt4).diskSequence;
    // Fatal, since both values are dereferenced below and the choice by disk proves nothing if the
    // two numbers are equal.
    ASSERT_TRUE(diskA && diskB && *diskA != *diskB);
    // Tried in both directions, so that a lookup which simply took the first volume listed would
    // fail one of the two. The first of each pair is the one wanted, the second the one to be
    // passed over.
    for (const auto& chosen : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
        const uint64_t disk = *(chosen.first == &a ? diskA : diskB);
        Lines().lines.clear();
        it = factory.CreateVolumeIteratorByContentIdOnDisk(W(uuid), disk);
        found.clear();
        while (auto d = it->Next()) found.push_back(UtfConverter::ToUtf8(d->GetDevicePathWithoutSlash()));
        EXPECT_EQ(std::vector<std::string>{chosen.first->path()}, found);
        EXPECT_TRUE(Lines().Has("More than one mounted volume carries the id " + uuid + "; the one on the disk of the "
                                "previous replication (disk sequence number " + std::to_string(disk) + "), " +
                                chosen.first->path() + ", is taken, not " + chosen.second->path() + "."));
    }
    // A number above both belongs to neither volume, so it does not settle the choice and the
    // lookup refuses, just as it does with no number at all.
    it = factory.CreateVolumeIteratorByContentIdOnDisk(W(uuid), std::max(*diskA, *diskB) + 1000);
    EXPECT_THROW(it->Next(), AmbiguousVolumeException);
    it = factory.CreateVolumeIteratorByContentIdOnDisk(W(uuid), boost::none);
    EXPECT_THROW(it->Next(), AmbiguousVolumeException);
}

// A device's mounts are the kernel's table lines with its numbers: not a mount whose source
// only names the device, nor, for a disk, its partitions' mounts. The listing keeps every
// mount in table order; the volume's root is the first mount of the whole file system. An
// unmount leaves alone a directory where the device does not show.
TEST_F(LoopHost, MountsAreKnownByDeviceNumbers) {
    TempDir mnt("kyt-mnt");
    const std::string part = loops->mbr->partition(1);
    LinuxDeviceInfoEx dev(factory.ManufactureVolumeInfo(W(part)));
    LinuxDeviceInfoEx disk(factory.ManufactureDiskInfo(W(loops->mbr->path())));
    // Asks for the file system properties again on each call, so the answer follows the mounts and
    // unmounts made in between.
    auto points = [&] {
        std::vector<std::string> out;
        auto it = dev.GetFileSystemProperties()->CreateMountPointIterator();
        while (auto p = it->Next()) out.push_back(*p);
        return out;
    };
    // A tmpfs under the partition's name, made before the partition is mounted anywhere.
    const fs::path named = mnt / "named";
    fs::create_directories(named);
    // For tmpfs the source is only a label. The mount table then shows the partition's name, while
    // the mount's device numbers are those of the tmpfs.
    ASSERT_EQ(0, ::mount(part.c_str(), named.c_str(), "tmpfs", 0, nullptr));
    struct Detach {
        fs::path dir;
        // Detaches the mount even after a failed ASSERT; otherwise the temporary directory could
        // not be removed.
        ~Detach() { ::umount2(dir.c_str(), MNT_DETACH); }
    } detachNamed{named};
    EXPECT_FALSE(dev.DeviceMounted());
    EXPECT_THROW(dev.GetMountPoint(), AgentException);

    // A subdirectory of the volume bound first, the whole volume mounted after it.
    {
        // Exists only to create the directory and to serve as the source of the bind. It is
        // unmounted at the end of the block while the bind stays, which leaves the subdirectory's
        // mount ahead of the whole volume's in the table.
        ScopedMount whole(part, mnt / "whole");
        fs::create_directories(mnt / "whole" / "sub");
        fs::create_directories(mnt / "sub");
        RunOk({"mount", "--bind", (mnt / "whole" / "sub").string(), (mnt / "sub").string()});
    }
    ScopedMount again(part, mnt / "again");
    EXPECT_EQ((std::vector<std::string>{(mnt / "sub").string(), (mnt / "again").string()}), points());
    EXPECT_TRUE(dev.DeviceMounted());
    // The bind comes first in the table but shows only a subdirectory, so it is passed over in
    // favour of the mount whose root is the file system's own.
    EXPECT_EQ((mnt / "again").string(), dev.GetMountPoint());
    EXPECT_FALSE(disk.DeviceMounted());

    // Neither the tmpfs nor one stacked over the volume's mount is unmounted for the volume.
    EXPECT_TRUE(dev.Umount(named.c_str()));
    EXPECT_EQ(1, MountsAt(named));
    ASSERT_EQ(0, ::mount("cover", (mnt / "again").c_str(), "tmpfs", 0, nullptr));
    Lines().lines.clear();
    // The volume is mounted here but hidden under the cover. Unmounting by path would take off the
    // topmost mount, the cover, so the call refuses and both mounts stay.
    EXPECT_FALSE(dev.Umount((mnt / "again").c_str()));
    EXPECT_EQ(2, MountsAt(mnt / "again"));
    EXPECT_TRUE(Lines().Has("Not unmounting " + (mnt / "again").string() + ": it does not show " + part + "."));
    // With the cover gone the volume shows again, and the call below can remove both its mounts,
    // the bind included.
    ASSERT_EQ(0, ::umount((mnt / "again").c_str()));
    EXPECT_TRUE(dev.Umount());
    EXPECT_TRUE(points().empty());
    // Unmounting everything of the volume has not touched the tmpfs that carries its name.
    EXPECT_EQ(1, MountsAt(named));
}

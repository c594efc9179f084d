// Tracking sessions and the medium behind them. End to end with kyt-agent-emu and the test
// peer: a volume unmounted and changed offline through a second loop device on its image
// (mounted through it, debugfs -w, resize2fs, blocks of a file rewritten in place), then
// mounted again, read-only too, or detached and attached again, is compared by MD5 sums at its
// next backup (which says why) and its chain still rebuilds it, while one that stayed
// mounted, or whose file system stayed alive through a bind mount elsewhere, stays
// incremental; a sector or bare-metal restore onto a disk ends the sessions of the
// partitions that hold the bytes it wrote. And what the agent reads for this: a device's disk
// sequence number, the mount count and time of its file system, the end of the file
// system's life in the kernel, and the devices that share a device's bytes.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "engine/LinuxChangeTracker.h"
#include "engine/LinuxDeviceInfo.h"
#include "engine/PathChars.h"
#include "engine/ReiserSuperBlock.h"
#include "engine/TrackedMedium.h"
#include "tests/emu/EmuTestUtil.h"
#include "tests/integration/BackupScenario.h"
#include "tools/peer/PeerRestoreRequests.h"
#include "tools/peer/RestoreStreamer.h"

using namespace kyt::test;
using namespace kyt::peer;

namespace {

dev_t NumbersOf(const std::string& node) {
    struct stat st;
    if (::stat(node.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + node);
    return st.st_rdev;
}

std::string Reasons(const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l.first + ": " + l.second;
    return out.empty() ? " none" : out;
}

// The backup compared by MD5 sums and gave one reason, for `device`, that begins with `start`.
void ExpectMd5Because(const BackupResult& r, const std::string& device, const std::string& start) {
    EXPECT_TRUE(r.needMd5s());
    const auto lines = Md5FallBacks(r.logs);
    ASSERT_EQ(lines.size(), 1u) << Reasons(lines);
    EXPECT_EQ(lines[0].first, device);
    EXPECT_TRUE(boost::starts_with(lines[0].second, start)) << lines[0].second;
}

// The backup was an incremental and gave no reason to compare by MD5 sums.
void ExpectIncremental(const BackupResult& r) {
    EXPECT_FALSE(r.needMd5s());
    EXPECT_TRUE(Md5FallBacks(r.logs).empty()) << Reasons(Md5FallBacks(r.logs));
}

// A 64 MiB disk image with two ext4 partitions, p1 at 1 MiB (32 MiB) and p2 after it.
struct TwoPartitions {
    TempDir dir{"kyt-medium-disk"};
    std::unique_ptr<LoopDevice> disk;
    static const uint64_t kP1Start = 1 << 20, kP1End = 33 << 20;

    TwoPartitions() {
        const fs::path image = dir / "disk.img";
        MakeSparseFile(image, 64ull << 20);
        RunOk({"sfdisk", "-q", image.string()}, "label: dos\nstart=2048, size=32M, type=83\ntype=83\n");
        disk.reset(new LoopDevice(image));
        disk->AddPartitions();
        for (int p : {1, 2})
            RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                   disk->partition(p)});
    }
    std::string contentId(int p) const {
        return boost::algorithm::trim_copy(RunOk({"blkid", "-p", "-s", "UUID", "-o", "value", disk->partition(p)}));
    }
};

}  // namespace

TEST(TrackedMedium, DiskSequenceAndMountsAsTheDeviceHasThem) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-medium");
    const fs::path image = dir / "volume.img";
    MakeSparseFile(image, 16 << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", image.string()});
    EXPECT_FALSE(ReadTrackedMedium(image.string(), net::ContentExt4).diskSequence);  // not a block device

    std::unique_ptr<LoopDevice> loop(new LoopDevice(image));
    const TrackedMedium made = ReadTrackedMedium(loop->path(), net::ContentExt4);
    ASSERT_TRUE(made.diskSequence);
    EXPECT_EQ(made.mountCount, 0u);
    EXPECT_EQ(made.mountTime, 0u);
    { ScopedMount ro(loop->path(), dir / "mnt", "ro"); }
    EXPECT_TRUE(MediumChange(made, ReadTrackedMedium(loop->path(), net::ContentExt4)).empty());  // read-only: no count
    { ScopedMount rw(loop->path(), dir / "mnt"); }
    const TrackedMedium mounted = ReadTrackedMedium(loop->path(), net::ContentExt4);
    EXPECT_EQ(mounted.diskSequence, made.diskSequence);
    EXPECT_EQ(mounted.mountCount, 1u);
    EXPECT_GT(*mounted.mountTime, 0u);
    EXPECT_TRUE(boost::starts_with(MediumChange(made, mounted),
                                   "its file system was mounted since the previous replication: mount count 1, was 0; "
                                   "last mounted at "))
        << MediumChange(made, mounted);

    // Attached again: a new sequence number, the same file system.
    loop.reset(new LoopDevice(image));
    const TrackedMedium again = ReadTrackedMedium(loop->path(), net::ContentExt4);
    ASSERT_TRUE(again.diskSequence);
    EXPECT_NE(*again.diskSequence, *made.diskSequence);
    EXPECT_EQ(again.mountCount, 1u);
    EXPECT_EQ(MediumChange(mounted, again),
              "its disk was attached anew since the previous replication: disk sequence number " +
                  std::to_string(*again.diskSequence) + ", was " + std::to_string(*made.diskSequence));
    // A file system that cannot be read (here: another type than the one asked for).
    EXPECT_FALSE(ReadTrackedMedium(loop->path(), net::ContentReiser).mountCount);

    // A partition has its disk's sequence number.
    TwoPartitions parts;
    EXPECT_EQ(ReadTrackedMedium(parts.disk->partition(1), net::ContentExt4).diskSequence,
              ReadTrackedMedium(parts.disk->path(), net::ContentUnknown).diskSequence);
}

// The watch a session keeps, on a real file system: a bind mount, a second mount and a move
// keep the file system alive; its last unmount ends it. The watch keeps nothing mounted: that
// unmount succeeds and the device is free at once.
TEST(TrackedMedium, AWatchSeesTheLastUnmountOfTheFileSystemOnly) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-medium-watch");
    const fs::path image = dir / "volume.img";
    MakeSparseFile(image, 16 << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", image.string()});
    LoopDevice loop(image);  // unmounts whatever is left of the device when it goes
    const auto openRoot = [&dir](const char* at) {
        return ::open((dir / at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    };

    for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(dir / d);
    RunOk({"mount", loop.path(), (dir / "a").string()});
    const int root = openRoot("a");
    ASSERT_GE(root, 0) << std::strerror(errno);
    FileSystemWatch watch(root);
    ::close(root);
    const std::string since = "since it was watched";
    struct Step {
        std::vector<std::string> argv;
        bool ends;
    } steps[] = {
        {{"mount", "--bind", (dir / "a").string(), (dir / "b").string()}, false},
        {{"umount", (dir / "a").string()}, false},
        {{"mount", loop.path(), (dir / "c").string()}, false},  // joins the live file system
        {{"umount", (dir / "b").string()}, false},
        {{"mount", "--move", (dir / "c").string(), (dir / "d").string()}, false},
        {{"umount", (dir / "d").string()}, true},  // the last
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.argv[0] + " " + step.argv[1]);
        RunOk(step.argv);
        EXPECT_EQ(watch.Loss(since), step.ends ? "its file system was unmounted " + since : "");
    }
    // Nothing holds the device: an exclusive open succeeds.
    const int fd = ::open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);

    // Mounted again: a new life, which the ended watch does not take for its own.
    RunOk({"mount", loop.path(), (dir / "a").string()});
    EXPECT_EQ(watch.Loss(since), "its file system was unmounted " + since);
    const int again = openRoot("a");
    ASSERT_GE(again, 0) << std::strerror(errno);
    FileSystemWatch fresh(again);
    ::close(again);
    EXPECT_EQ(fresh.Loss(since), "");
    RunOk({"umount", (dir / "a").string()});
}

// reiserfs cannot be mounted here: its superblock's bytes are set by hand.
TEST(TrackedMedium, ReiserfsMountCountWhereItsSuperblockHasOne) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-medium-reiser");
    struct Case {
        const char* magic;
        boost::optional<uint32_t> count;
    } cases[] = {{"ReIsEr2Fs", 7u}, {"ReIsEr3Fs", 7u}, {"ReIsErFs", boost::none}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magic);
        const fs::path image = dir / (std::string(c.magic) + ".img");
        std::string super(204, '\0');
        auto put32 = [&](std::size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) super[at + i] = char(v >> (8 * i));
        };
        put32(0, 4096);     // s_block_count
        put32(4, 1000);     // s_free_blocks
        super[44] = 0;      // s_blocksize 4096
        super[45] = 0x10;
        super.replace(52, std::strlen(c.magic), c.magic);
        super[116] = 7;     // s_mnt_count of the 3.6 record
        MakeSparseFile(image, 16 << 20);
        std::fstream f(image.string(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(65536);
        f.write(super.data(), std::streamsize(super.size()));
        f.close();
        const boost::optional<uint16_t> count = ReiserSuperBlock(image.string()).GetMountCount();
        EXPECT_EQ(count ? boost::optional<uint32_t>(*count) : boost::none, c.count);
        LoopDevice loop(image);
        const TrackedMedium medium = ReadTrackedMedium(loop.path(), net::ContentReiser);
        EXPECT_EQ(medium.mountCount, c.count);
        EXPECT_FALSE(medium.mountTime);
        EXPECT_TRUE(medium.diskSequence);
    }
}

TEST(TrackedMedium, DevicesSharingBytesOfADiskOrAPartition) {
    KYT_REQUIRE_LOOP();
    TwoPartitions parts;
    const std::string disk = parts.disk->path(), p1 = parts.disk->partition(1), p2 = parts.disk->partition(2);
    auto sharing = [](const std::string& device, std::vector<ByteRange> ranges) {
        std::vector<std::string> names;
        for (const auto& d : DevicesSharingBytes(NumbersOf(device), ranges)) {
            EXPECT_EQ(d.first, NumbersOf(d.second));
            names.push_back(d.second);
        }
        std::sort(names.begin(), names.end());
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
        return out;
    };
    const uint64_t start = TwoPartitions::kP1Start, end = TwoPartitions::kP1End;
    EXPECT_EQ(sharing(disk, {{0, 512}}), "");  // the table alone
    EXPECT_EQ(sharing(disk, {{0, 512}, {start + 8192, 512}}), p1);
    EXPECT_EQ(sharing(disk, {{end - 1, 2}}), p1 + " " + p2);  // across the boundary
    EXPECT_EQ(sharing(disk, {{end, 512}}), p2);
    EXPECT_EQ(sharing(disk, {{start - 512, 512}, {end, 0}}), "");  // just before p1; nothing
    EXPECT_EQ(sharing(p2, {{0, 4096}}), disk);                     // a partition's disk
    EXPECT_EQ(sharing(p1, {}), "");
}

namespace {

class TrackedMediumEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_LOOP();
        REQUIRE_TRACEFS();
    }
    TempDir work{"kyt-medium-work"};
    TempDir storeDir{"kyt-medium-store"};
};

}  // namespace

// The volume is unmounted, written through a second loop device on its image, and mounted
// again (also: detached and attached again under its number meanwhile): the driver saw none
// of those writes, so the next backup compares by MD5 sums, and the chain rebuilds the volume.
TEST_F(TrackedMediumEndToEnd, AVolumeWrittenWhereItsTrackingCannotSeeIsComparedByMd5) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(48, 4096);
    volume.Populate(8, 31);
    BlockStore store(storeDir.path());
    auto backup = [&](const std::string& key, const std::string& what) {
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, 2, key));
        ExpectFinishedBackup(r, volume, what);
        ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), what);
        fs::remove(emu.LatestCopy());
        return r;
    };
    const BackupResult full = backup("", "full");

    // Stayed mounted: incremental, without a word.
    volume.Write("docs/file1", 200000, 32);
    volume.Sync();
    const BackupResult kept = backup(full.newKey(), "stayed mounted");
    ExpectIncremental(kept);

    struct Case {
        const char* what;
        bool reattach;
        const char* reason;
    } cases[] = {
        {"written through a second loop device", false,
         "its file system was unmounted since the previous replication; "
         "its file system was mounted since the previous replication: mount count "},
        {"detached, written through a second loop device, attached again", true,
         "its file system was unmounted since the previous replication; "
         "its disk was attached anew since the previous replication: disk sequence number "},
    };
    std::string key = kept.newKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        volume.MountThroughSecondDevice();
        volume.Write("docs/file1", 300000, 33);  // rewritten in place
        volume.Write("new/added.bin", 1 << 20, 34);
        fs::remove(volume.mnt() / "src/file3");
        volume.WriteText("small/note3", std::string(9000, 'y'));
        volume.Sync();
        const std::string device = volume.device();
        ASSERT_TRUE(volume.MountThroughOwnDevice(c.reattach)) << device << " was taken by another program meanwhile";
        const BackupResult r = backup(key, c.what);
        ExpectMd5Because(r, device, c.reason);
        // Tracked from this backup on.
        volume.WriteText("small/note4", std::string(5000, 'x'));
        volume.Sync();
        const BackupResult next = backup(r.newKey(), std::string(c.what) + ", then written through the mount");
        EXPECT_FALSE(next.needMd5s());
        key = next.newKey();
    }
}

// Changed offline through a second loop device on its image, without a mount there (files
// and a directory written with debugfs -w; four data blocks of a file rewritten in place;
// checked and shrunk with e2fsck and resize2fs), then mounted read-only: nothing of that
// reaches the mount count or time, yet the file system was unmounted, so the next backup
// compares by MD5 sums, and the one after it, still read-only, is an incremental; every
// chain rebuilds the volume exactly.
TEST_F(TrackedMediumEndToEnd, OfflineChangesThenAReadOnlyMountAreComparedByMd5) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(48, 4096);
    volume.Populate(6, 41);
    volume.Write("data/rewritten.bin", 64 << 10, 42);
    volume.Sync();
    BlockStore store(storeDir.path());
    auto backup = [&](const std::string& key, const std::string& what, bool shrunk) {
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, 2, key));
        if (shrunk) {
            // The file system no longer fills the device.
            EXPECT_TRUE(r.ok()) << what << ": " << r.Summary();
            for (const auto& p : r.problems) ADD_FAILURE() << what << ": peer: " << p;
            EXPECT_TRUE(r.committed) << what;
        } else {
            ExpectFinishedBackup(r, volume, what);
        }
        ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), what);
        fs::remove(emu.LatestCopy());
        return r;
    };
    std::string key = backup("", "full", false).newKey();

    const fs::path host = work.path() / "host-file";
    WriteFile(host, std::string(300000, 'h'));
    const std::string unmounted = "its file system was unmounted since the previous replication";
    struct Case {
        const char* what;
        std::function<void(const std::string& device)> change;
        bool shrunk;
        std::string reason;
        std::function<bool(const std::string& fileBefore)> happened;  // as the volume shows it
    } cases[] = {
        {"files and a directory written with debugfs -w",
         [&](const std::string& device) {
             RunOk({"debugfs", "-w", "-f", "-", device},
                   "mkdir /offline\nwrite " + host.string() + " /offline/added.bin\nwrite " + host.string() +
                       " /docs/added-too\n");
         },
         false, unmounted,
         [&](const std::string&) { return fs::file_size(volume.mnt() / "offline/added.bin") == 300000; }},
        {"four data blocks of a file rewritten in place",
         [&](const std::string& device) {
             for (int logical = 3; logical < 7; ++logical) {
                 const std::string physical = boost::algorithm::trim_copy(
                     RunOk({"debugfs", "-R", "bmap /data/rewritten.bin " + std::to_string(logical), device}));
                 RunOk({"dd", "of=" + device, "bs=4096", "seek=" + physical, "count=1", "conv=notrunc,fsync",
                        "status=none"},
                       std::string(4096, char('0' + logical)));
             }
         },
         false, unmounted,
         [&](const std::string& fileBefore) {
             const std::string now = ReadFile(volume.mnt() / "data/rewritten.bin");
             return now.size() == fileBefore.size() && now != fileBefore &&
                    now.compare(3 * 4096, 4096, std::string(4096, '3')) == 0;
         }},
        // e2fsck sets the mount count to 0: a check, not a mount.
        {"checked and shrunk to 40 MiB offline",
         [&](const std::string& device) {
             RunOk({"e2fsck", "-fy", device});
             RunOk({"resize2fs", device, "40M"});
         },
         true,
         unmounted + "; its file system was checked or repaired since the previous replication: mount count 0, was 1",
         [&](const std::string&) {
             struct statvfs st;
             return ::statvfs(volume.mnt().c_str(), &st) == 0 && st.f_blocks * st.f_frsize <= (40u << 20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = ReadFile(volume.mnt() / "data/rewritten.bin");
        volume.ChangeOffline(c.change, true);
        const BackupResult r = backup(key, c.what, c.shrunk);
        ExpectMd5Because(r, volume.device(), c.reason);
        if (Md5FallBacks(r.logs).size() == 1) {
            EXPECT_EQ(Md5FallBacks(r.logs)[0].second, c.reason);
        }
        // Still read-only, nothing changed: an incremental, exact too.
        const BackupResult next = backup(r.newKey(), std::string(c.what) + ", then nothing", c.shrunk);
        ExpectIncremental(next);
        key = next.newKey();
        EXPECT_TRUE(c.happened(before)) << "the offline change does not show on the volume";
    }
}

// A volume that stays mounted stays incremental through backups with file changes between
// them, without a word; so does one whose root stays bind-mounted elsewhere while its first
// mount is unmounted and the file system mounted there again read-only: the file system lived
// on throughout.
TEST_F(TrackedMediumEndToEnd, AFileSystemThatStaysAliveStaysIncremental) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(48, 4096);
    volume.Populate(6, 51);
    BlockStore store(storeDir.path());
    auto backup = [&](const std::string& key, const std::string& what) {
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, 2, key));
        ExpectFinishedBackup(r, volume, what);
        ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), what);
        fs::remove(emu.LatestCopy());
        return r;
    };
    std::string key = backup("", "full").newKey();
    for (int i = 0; i < 5; ++i) {
        const std::string what = "stayed mounted, backup " + std::to_string(i + 1);
        volume.Write("docs/file1", 100000 + 20000 * i, 60 + i);
        volume.WriteText("small/more" + std::to_string(i), std::string(7000, 'm'));
        fs::remove(volume.mnt() / ("small/note" + std::to_string(i)));
        volume.Sync();
        const BackupResult r = backup(key, what);
        SCOPED_TRACE(what);
        ExpectIncremental(r);
        key = r.newKey();
    }

    // Bound elsewhere, unmounted, mounted there again read-only (a read-only bind of the live
    // file system: a second mount of the device itself with another read-only state is
    // refused while it lives); written through the other mount.
    TempDir other("kyt-medium-bound");
    const fs::path bound = other / "root";
    fs::create_directories(bound);
    struct Unbind {
        fs::path dir;
        ~Unbind() { kyt::test::Run({"umount", "-l", dir.string()}); }
    } unbind{bound};
    RunOk({"mount", "--bind", volume.mnt().string(), bound.string()});
    RunOk({"umount", volume.mnt().string()});
    RunOk({"mount", "--bind", "-o", "ro", bound.string(), volume.mnt().string()});
    for (int i = 0; i < 2; ++i) {
        const std::string what = "root bound elsewhere, backup " + std::to_string(i + 1);
        WriteFile(bound / ("docs/bound" + std::to_string(i)), std::string(90000, char('p' + i)));
        fs::remove(bound / ("small/note" + std::to_string(10 + i)));
        RunOk({"sync", "-f", bound.string()});
        const BackupResult r = backup(key, what);
        SCOPED_TRACE(what);
        ExpectIncremental(r);
        key = r.newKey();
    }
}

// A sector restore onto a disk, then a bare-metal one, each writing bytes of p1 (the same
// bytes again, so that nothing breaks): the driver records those writes under the disk, so
// p1's session ends, with the restore named at p1's next backup; p2 keeps its session
// through the sector restore, whose bytes it does not hold.
TEST_F(TrackedMediumEndToEnd, RestoresEndTheSessionsOfThePartitionsThatHoldTheirBytes) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TwoPartitions parts;
    const std::string disk = parts.disk->path(), p1 = parts.disk->partition(1), p2 = parts.disk->partition(2);
    std::unique_ptr<ScopedMount> m1(new ScopedMount(p1, parts.dir / "m1"));
    std::unique_ptr<ScopedMount> m2(new ScopedMount(p2, parts.dir / "m2"));
    WriteFile(parts.dir / "m1/a", std::string(300000, 'a'));
    WriteFile(parts.dir / "m2/b", std::string(300000, 'b'));
    RunOk({"sync"});
    BlockStore store(storeDir.path());
    std::map<std::string, std::string> keys;
    auto backup = [&](int p) {
        const std::string device = parts.disk->partition(p);
        BackupOptions o;
        o.request = MakeBackupRequest(parts.contentId(p), 2, 1);
        if (keys.count(device)) o.request.set_session_key(keys[device]);
        const BackupResult r = BackupServer(*peer, &store).Run(o);
        EXPECT_TRUE(r.ok()) << device << ": " << r.Summary();
        keys[device] = r.newKey();
        fs::remove(emu.LatestCopy());
        return r;
    };
    backup(1);
    backup(2);
    // The restore's lines: p1's tracking ends, p2's is not named.
    auto expectP1Ended = [&](const auto& answer, const std::string& restore) {
        EXPECT_TRUE(answer.HasLog(net::LogMessage::Info, "The change tracking of " + p1 + " ends: " + restore +
                                                             " onto " + disk + " wrote into its range."));
        EXPECT_FALSE(answer.HasLog(net::LogMessage::Info, "The change tracking of " + p2));
    };

    // One sector inside p1, its own bytes again.
    const uint64_t sector = (TwoPartitions::kP1Start >> 9) + 100;
    const SectorAnswer restored = RestoreSectors(*peer, disk, {Sector{sector, ReadAt(disk, sector * 512, 512)}});
    ASSERT_EQ(restored.status(), net::CommandResponse::REQUEST_FINISHED);
    expectP1Ended(restored.messages, "a sector restore");
    ExpectMd5Because(backup(1), p1, "a sector restore onto " + disk + " wrote into its range at ");
    ExpectIncremental(backup(2));

    // A bare-metal restore onto the disk (its partitions unmounted) of its first 33 MiB, one
    // block of p1 sent: p1's session ends, p2's bytes lie beyond the restored range.
    m1.reset();
    m2.reset();
    const fs::path head = parts.dir / "head.img";
    WriteFile(head, ReadAt(disk, 0, TwoPartitions::kP1End));
    const uint64_t block = TwoPartitions::kP1Start / 4096 + 10;
    ImageSource source(head, 4096, std::vector<Extent>{Extent{block, 1}});
    RestoreOptions options;
    options.targetPath = disk;
    const RestoreResult bmr = RestoreStreamer(*peer).Run(source, options);
    ASSERT_TRUE(bmr.ok()) << bmr.Summary();
    expectP1Ended(bmr, "a bare-metal restore");
    m1.reset(new ScopedMount(p1, parts.dir / "m1"));
    m2.reset(new ScopedMount(p2, parts.dir / "m2"));
    ExpectMd5Because(backup(1), p1, "a bare-metal restore onto " + disk + " wrote into its range at ");
    ExpectMd5Because(backup(2), p2,
                     "its file system was unmounted since the previous replication; its file system was mounted since "
                     "the previous replication");
}

// Mount points of a device and its partitions from the kernel's mount table (the whole-disk
// case with a mounted partition runs against real loop devices in the bare-metal restore tests).
#include <sstream>
#include <sys/sysmacros.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "engine/DeviceMounts.h"
#include "engine/LinuxQVLControl.h"
#include "engine/VolumeRoot.h"
#include "tests/support/TestSupport.h"

// Failures name the mounts.
static void PrintTo(const MountEntry& m, std::ostream* os) { *os << m.point << " (root " << m.root << ")"; }

namespace {

TEST(DeviceMountsTest, MountPointsAreFoundByDeviceNumberAndUnescaped) {
    std::istringstream table(
        "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 22 7:3 / /mnt/with\\040blank rw - ext4 /dev/loop3 rw\n"
        "41 22 259:1 /sub /srv/part\\134one rw - ext4 /dev/loop3p1 rw\n"
        "42 22 7:30 / /mnt/other rw - ext4 /dev/loop30 rw\n"
        "malformed line\n"
        "43 22 7:3 / /mnt/second\\011tab rw - ext4 /dev/loop3 rw\n"
        "44 22 7:3 / /mnt/odd\\0 rw - ext4 /dev/loop3 rw\n");
    const std::vector<std::string> mounts = MountPointsOf({makedev(7, 3), makedev(259, 1)}, table);
    EXPECT_EQ(mounts,
              (std::vector<std::string>{"/mnt/with blank", "/srv/part\\one", "/mnt/second\ttab", "/mnt/odd\\0"}));
}

// Each mount keeps the directory of the file system it shows (field 4), unescaped like the
// mount point, from the same line.
TEST(DeviceMountsTest, MountRootsComeFromTheSameLine) {
    std::istringstream table(
        "40 22 7:3 / /data rw - ext4 /dev/loop3 rw\n"
        "41 22 7:3 /sub\\040dir /srv/my\\040sub rw - ext4 /dev/loop3 rw\n"
        "42 22 7:4 /other /srv/x rw - ext4 /dev/loop4 rw\n"
        "43 22 7:3 /a /m rw - ext4 /dev/loop3 rw\n"
        "44 43 7:3 /b\\134c /m rw - ext4 /dev/loop3 rw\n"
        "45 22 7:3 /gone//deleted /old rw - ext4 /dev/loop3 rw\n");
    const std::vector<MountEntry> mounts = MountsOf({makedev(7, 3)}, table);
    const std::vector<MountEntry> expected = {
        {"/data", "/"}, {"/srv/my sub", "/sub dir"}, {"/m", "/a"}, {"/m", "/b\\c"}, {"/old", "/gone//deleted"}};
    EXPECT_EQ(expected, mounts);
}

// Only the mounts a path can reach count: a mount on another's root hides it, a mount of the
// same parent on a directory above hides it (whatever its device), a hidden mount hides what
// is mounted in it.
TEST(DeviceMountsTest, HiddenMountsAreDropped) {
    struct Case {
        const char* what;
        const char* table;
        std::vector<MountEntry> visible;  // of device 7:3
    };
    const char* root = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    const Case cases[] = {
        {"V:/a on /mnt/p/q, then V:/b on /mnt/p",
         "40 22 7:3 /a /mnt/p/q rw - ext4 /dev/loop3 rw\n"
         "41 22 7:3 /b /mnt/p rw - ext4 /dev/loop3 rw\n",
         {{"/mnt/p", "/b"}}},
        {"V:/b on /mnt/p, then V:/a on /mnt/p/q (inside it)",
         "41 22 7:3 /b /mnt/p rw - ext4 /dev/loop3 rw\n"
         "42 41 7:3 /a /mnt/p/q rw - ext4 /dev/loop3 rw\n",
         {{"/mnt/p", "/b"}, {"/mnt/p/q", "/a"}}},
        {"two on one point: the upper one",
         "43 22 7:3 / /m rw - ext4 /dev/loop3 rw\n"
         "44 43 7:3 /sub /m rw - ext4 /dev/loop3 rw\n",
         {{"/m", "/sub"}}},
        {"the upper one of another device",
         "43 22 7:3 / /m rw - ext4 /dev/loop3 rw\n"
         "44 43 7:4 / /m rw - ext4 /dev/loop4 rw\n",
         {}},
        {"another device on a directory above",
         "43 22 7:3 / /mnt/r/s rw - ext4 /dev/loop3 rw\n"
         "44 22 8:1 / /mnt/r rw - ext4 /dev/sda1 rw\n",
         {}},
        {"a mount inside a hidden one",
         "50 22 7:3 / /x rw - ext4 /dev/loop3 rw\n"
         "51 50 7:3 /sub /x/y rw - ext4 /dev/loop3 rw\n"
         "52 50 7:4 / /x rw - ext4 /dev/loop4 rw\n",
         {}},
        {"the root file system covered, and mounts in the cover",
         "60 22 7:3 / /srv rw - ext4 /dev/loop3 rw\n"
         "61 22 7:3 /v / rw - ext4 /dev/loop3 rw\n"
         "62 61 7:3 /w /srv rw - ext4 /dev/loop3 rw\n",
         {{"/", "/v"}, {"/srv", "/w"}}},
        {"names that only begin alike, and a root elsewhere",
         "70 22 7:3 /a /mnt/pq rw - ext4 /dev/loop3 rw\n"
         "71 22 7:3 /b /mnt/p rw - ext4 /dev/loop3 rw\n"
         "72 99 7:3 /c /chroot/x rw - ext4 /dev/loop3 rw\n",
         {{"/mnt/pq", "/a"}, {"/mnt/p", "/b"}, {"/chroot/x", "/c"}}},
        {"a loop of parents",
         "80 81 7:3 / /l1 rw - ext4 /dev/loop3 rw\n"
         "81 80 7:3 / /l2 rw - ext4 /dev/loop3 rw\n",
         {}},
    };
    for (const Case& c : cases) {
        std::istringstream table(std::string(root) + c.table);
        EXPECT_EQ(c.visible, VisibleMountsOf({makedev(7, 3)}, table)) << c.what;
    }
}

// The fields after the separator: type, source (unescaped) and the superblock's options,
// whatever the mount's own options and optional fields are.
TEST(DeviceMountsTest, TypeSourceAndTheSuperblocksOptions) {
    std::istringstream table(
        "40 22 7:3 / /a ro,relatime shared:5 master:2 - ext4 /dev/loop3 rw,stripe=4\n"
        "41 22 7:4 / /b rw - ext3 /dev/with\\040blank ro,errors=remount-ro\n"
        "42 22 0:50 / /c rw,nosuid - fuse.kyt-test-fuse /dev/loop3 rw,user_id=65534\n"
        "43 22 7:5 / /d rw - ext2 /dev/loop5 rox\n");
    const std::vector<MountInfoLine> lines = ReadMountTable(table);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].type, "ext4");
    EXPECT_EQ(lines[0].source, "/dev/loop3");
    EXPECT_FALSE(lines[0].ReadOnlySuperblock());  // a read-only mount of a read-write file system
    EXPECT_EQ(lines[1].source, "/dev/with blank");
    EXPECT_TRUE(lines[1].ReadOnlySuperblock());
    EXPECT_EQ(lines[2].type, "fuse.kyt-test-fuse");
    EXPECT_EQ(lines[2].device, makedev(0, 50));
    EXPECT_FALSE(lines[3].ReadOnlySuperblock());
}

// The agent's own mounts of volumes (in <mount base>/kyt, named vol_...) are never among a
// volume's mounts, whatever reads the table; its snapshot mounts and others' mounts are.
TEST(DeviceMountsTest, TheAgentsOwnMountsOfVolumesAreLeftOut) {
    const QvlControlHost saved = QvlControlDefaults();
    QvlControlDefaults().mountBase = "/nonexistent/agent-base";
    const std::string table =
        "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 22 7:3 / /nonexistent/agent-base/kyt/vol_loop3.123.abc rw - ext4 /dev/loop3 rw\n"
        "41 22 7:3 / /mnt/vol rw - ext4 /dev/loop3 rw\n"
        "42 22 7:3 / /nonexistent/agent-base/kyt/kyt_loop3 rw - ext4 /dev/loop3 rw\n"
        "43 22 7:3 / /nonexistent/agent-base/kyt/sub/vol_loop3.1.a rw - ext4 /dev/loop3 rw\n"
        "44 22 7:3 / /nonexistent/agent-base/kytx/vol_loop3.1.a rw - ext4 /dev/loop3 rw\n"
        "45 22 7:3 / /nonexistent/agent-base/kyt/vol_loop3.9.z rw - ext4 /dev/loop3 rw\n";
    const std::vector<std::string> expected = {"/mnt/vol", "/nonexistent/agent-base/kyt/kyt_loop3",
                                               "/nonexistent/agent-base/kyt/sub/vol_loop3.1.a",
                                               "/nonexistent/agent-base/kytx/vol_loop3.1.a"};
    std::istringstream all(table), visible(table), lines(table);
    EXPECT_EQ(MountPointsOf({makedev(7, 3)}, all), expected);
    std::vector<std::string> points;
    for (const MountEntry& m : VisibleMountsOf({makedev(7, 3)}, visible)) points.push_back(m.point);
    EXPECT_EQ(points, expected);
    EXPECT_EQ(ReadMountTable(lines).size(), 5u);
    QvlControlDefaults() = saved;
}

// The mount a path reaches: the one on the directory itself or the nearest above, the upper
// one of a stack; hidden mounts never.
TEST(DeviceMountsTest, TheMountAPathReaches) {
    std::istringstream table(
        "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 22 7:3 / /mnt/vol rw - ext4 /dev/loop3 rw\n"
        "41 40 0:50 / /mnt/vol rw - fuse.x user rw\n"
        "42 22 0:51 / /srv rw - tmpfs t rw\n"
        "43 42 7:3 / /srv/deep/er rw - ext4 /dev/loop3 rw\n");
    const std::vector<MountInfoLine> lines = ReadMountTable(table);
    const auto reached = [&](const std::string& point) {
        const MountInfoLine* m = MountReachedAt(lines, point);
        return m ? m->id : std::string("none");
    };
    EXPECT_EQ(reached("/mnt/vol"), "41");
    EXPECT_EQ(reached("/mnt/vol/sub"), "41");
    EXPECT_EQ(reached("/mnt/volume"), "22");
    EXPECT_EQ(reached("/srv/deep"), "42");
    EXPECT_EQ(reached("/srv/deep/er/x"), "43");
    EXPECT_EQ(reached("/"), "22");
}

}  // namespace

// A mount's type and the options of its file system come from the line of its id, after the
// optional fields (any number of them) and the source.
TEST(DeviceMountsTest, TheTypeAndSuperOptionsOfAMountById) {
    std::istringstream table(
        "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,errors=remount-ro\n"
        "87 22 0:52 / /tmp/alice rw,nosuid,nodev,relatime shared:40 master:2 - fuse.sshfs alice@host:/ "
        "rw,user_id=1000,group_id=1000,allow_other\n"
        "88 22 0:53 / /mnt/odd\\040name ro - fuse /dev/fuse rw,user_id=0,group_id=0\n");
    MountSuper m;
    ASSERT_TRUE(MountSuperOf(87, table, m));
    EXPECT_EQ("fuse.sshfs", m.type);
    EXPECT_EQ("rw,user_id=1000,group_id=1000,allow_other", m.superOptions);
    table.clear();
    table.seekg(0);
    ASSERT_TRUE(MountSuperOf(88, table, m));
    EXPECT_EQ("fuse", m.type);
    EXPECT_EQ("rw,user_id=0,group_id=0", m.superOptions);
    table.clear();
    table.seekg(0);
    EXPECT_FALSE(MountSuperOf(8, table, m));
}

// The processes of other mount namespaces whose table holds a mount of a device, from a
// process tree laid out like /proc: matched by the numbers alone (not by a source named like
// the device, nor by numbers that merely begin alike), the caller's own namespace left out,
// and what cannot be read skipped.
TEST(DeviceMountsTest, HoldersInOtherNamespacesByTheDevicesNumbers) {
    namespace fs = boost::filesystem;
    kyt::test::TempDir proc("kyt-proc");
    auto process = [&](const std::string& pid, const std::string& ns, const std::string& table,
                       const std::string& comm) {
        fs::create_directories(proc / pid / "ns");
        if (!ns.empty()) fs::create_symlink("mnt:[" + ns + "]", proc / pid / "ns" / "mnt");
        if (!table.empty()) kyt::test::WriteFile(proc / pid / "mountinfo", table);
        kyt::test::WriteFile(proc / pid / "comm", comm + "\n");
    };
    const std::string root = "22 1 254:0 / / rw - ext4 /dev/vda rw\n";
    const std::string snapshot = root + "90 22 7:64 / /var/quorvel/kyt/kyt_loop8 rw - ext4 /dev/qvl64 rw\n";
    process("self", "1", snapshot, "agent");
    process("10", "1", snapshot, "in-own-namespace");
    process("1234", "2", snapshot, "unshare");
    process("1240", "2", snapshot, "sleep");
    process("300", "3", root + "91 22 7:640 / /x rw - ext4 /dev/loop640 rw\n" +
                            "92 22 17:64 / /y rw - ext4 /dev/loop9 rw\n" +
                            "93 22 8:1 / /z rw - ext4 /dev/qvl64 rw\n", "other");
    process("400", "", snapshot, "no-namespace-link");
    process("500", "5", "", "table-unreadable");
    process("501", "5", snapshot, "same-namespace-readable");
    process("abc", "6", snapshot, "not-a-pid");

    std::vector<std::string> found;
    for (const MountHolder& h : MountHoldersElsewhere(makedev(7, 64), proc.path().string()))
        found.push_back(std::to_string(h.pid) + " " + h.name);
    EXPECT_EQ(found, (std::vector<std::string>{"501 same-namespace-readable", "1234 unshare", "1240 sleep"}));
    EXPECT_TRUE(MountHoldersElsewhere(makedev(7, 65), proc.path().string()).empty());
}

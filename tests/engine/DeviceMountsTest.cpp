// Mount points of a device and its partitions from the kernel's mount table (the whole-disk
// case with a mounted partition runs against real loop devices in the bare-metal restore tests).
#include <sstream>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

#include "engine/DeviceMounts.h"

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
// mount point; the mount table's directories take the roots in the kernel's order, stacked
// mounts on one directory one after the other.
TEST(DeviceMountsTest, MountRootsAreReadAndPairedWithTheTableDirectories) {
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

    const std::vector<MountEntry> paired =
        WithMountRoots({"/m", "/srv/my sub", "/data", "/m", "/m", "/not/in/kernel/list"}, mounts);
    const std::vector<MountEntry> pairedExpected = {{"/m", "/a"},  {"/srv/my sub", "/sub dir"},
                                                    {"/data", "/"}, {"/m", "/b\\c"},
                                                    {"/m", "/"},   {"/not/in/kernel/list", "/"}};
    EXPECT_EQ(pairedExpected, paired);
}

}  // namespace

// Where a block device is mounted: the mount points of the device itself and of its
// partitions, from the kernel's mount table (/proc/self/mountinfo, matched by device number,
// so that any name of the device counts), with the directory of the file system each mount
// shows (not the root for a bind mount of a subdirectory); and what else uses them (swap,
// stacked devices).
#pragma once

#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

// One mount: the directory it is mounted on and the directory of the file system that shows
// there ("/" for a whole file system), both unescaped.
struct MountEntry {
    std::string point;
    std::string root;
    bool operator==(const MountEntry& o) const { return point == o.point && root == o.root; }
};

// The device and, for a whole disk, its partitions (from sysfs).
std::set<dev_t> DeviceAndPartitions(dev_t device);

// The member devices of the mounted btrfs file system that holds the block device `source`
// names (from /sys/fs/btrfs/<UUID>/devices/); none when it is no member of one. A btrfs
// mount carries an anonymous device number: it is a mount of each member.
std::set<dev_t> BtrfsMembers(const std::string& source);

// One line of the kernel's mount table: the mount's id and its parent's, the device numbers,
// the mount (point and root), and after the separator the file-system type, the source and
// the superblock's own options (not the mount's: a read-only bind of a read-write file
// system has "rw" here).
struct MountInfoLine {
    std::string id, parent;
    dev_t device = 0;
    MountEntry entry;
    std::string type, source, superOptions;
    bool reachable = false;  // a path can reach it (see VisibleMountsOf)
    // For btrfs, whose lines carry an anonymous device number: the file system's members.
    std::set<dev_t> members;

    bool ReadOnlySuperblock() const;
};

// Every line of the table, in order. The agent's own mounts of volumes (VolumeRoot.h) are
// left out of this and of every other reading here: they are never a volume's mounts.
std::vector<MountInfoLine> ReadMountTable(std::istream& mountinfo);
// The process's table (/proc/self/mountinfo); DiskException "Could not access mtab." when it
// cannot be read.
std::vector<MountInfoLine> ReadMountTable();
// The mount a path to `point` reaches: the reachable one on that directory or on the nearest
// directory above it, the latest in the table among those on one directory; null for none.
const MountInfoLine* MountReachedAt(const std::vector<MountInfoLine>& table, const std::string& point);

// Mounts of the devices, in table order, from mountinfo text (hidden ones included).
std::vector<MountEntry> MountsOf(const std::set<dev_t>& devices, std::istream& mountinfo);
// The mounts of the devices that a path can reach, in table order: each mountinfo line gives
// both the point and the root. A mount is hidden when another sits on its root (same point,
// its id as parent), when another of its parent's sits on a directory above its point or,
// later in the table, on the same point, or when its parent is hidden.
std::vector<MountEntry> VisibleMountsOf(const std::set<dev_t>& devices, std::istream& mountinfo);
// Their mount points alone.
std::vector<std::string> MountPointsOf(const std::set<dev_t>& devices, std::istream& mountinfo);

// Mount points of the block device and of its partitions; an unreadable table gives none.
std::vector<std::string> MountPointsOfDevice(dev_t device);

// The mounts of this one device (not its partitions) from the kernel's mount table of the
// process, known by the device numbers each line carries (a mount's source name, which any
// user may choose, is never looked at): all of them in table order, or only those a path can
// reach. DiskException "Could not access mtab." when the table cannot be read.
std::vector<MountEntry> MountsOfDevice(dev_t device, bool reachableOnly);
// The points of the mounts that show the whole file system (root "/"), in order.
std::vector<std::string> WholeFileSystemPoints(const std::vector<MountEntry>& mounts);

// What uses the block device or its partitions besides mounts: "swap on <path>" for an active
// swap area (/proc/swaps) and "<holder> (<dm name>)" for each device stacked on it (md, LVM,
// dm-crypt: sysfs holders). Empty when nothing is known.
std::vector<std::string> OtherUsersOfDevice(dev_t device);

// A process whose mount namespace is another than the caller's and holds a mount of a device.
struct MountHolder {
    pid_t pid = 0;
    std::string name;  // its command name (comm)
};
// Those processes in pid order, from each namespace's table (/proc/<pid>/mountinfo, read once
// per namespace) matched by the device's numbers; processes and tables that cannot be read
// are skipped. `proc` is where the process tree lies.
std::vector<MountHolder> MountHoldersElsewhere(dev_t device, const std::string& proc = "/proc");

// A mount's file-system type and the options of its file system (after the source: for a
// FUSE mount "rw,user_id=1000,group_id=1000,..."), not those of the mount itself.
struct MountSuper {
    std::string type;
    std::string superOptions;
};
// Those of the mountinfo line whose mount id (its first field, statx's STATX_MNT_ID) is given;
// false when the table holds no such line.
bool MountSuperOf(uint64_t mountId, std::istream& mountinfo, MountSuper& out);

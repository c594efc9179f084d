// What a tracking session relies on besides its records: one unbroken life of the tracked
// volume's file system in the kernel (a watch for its last unmount, kept with the session,
// since writes made while it was unmounted, through another device on the same medium or
// while the device was detached, leave no record), the medium behind the device and the
// mounting of its file system (kept with a backup's record and compared at the next
// backup), and the devices that share a device's bytes (a disk and its partitions, whose
// writes are recorded under the device written to).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "protogen/device.pb.h"

struct TrackedMedium {
    // The disk's sequence number (sysfs "diskseq"; a partition has its disk's): a new one
    // each time a device is attached or its medium changes.
    boost::optional<uint64_t> diskSequence;
    // As the file system's superblock has them: ext2/3/4 s_mnt_count and s_mtime; reiserfs
    // 3.6 s_mnt_count and no time.
    boost::optional<uint32_t> mountCount;
    boost::optional<uint32_t> mountTime;
};

// How `now` differs from `before`, in words for a backup's line ending with `since`, or empty
// when it does not. A value known on one side only is a difference; a mount count that went
// down is a check or repair (e2fsck sets it to 0), not a mount.
std::string MediumChange(const TrackedMedium& before, const TrackedMedium& now,
                         const std::string& since = "since the previous replication");

// Reads it for the volume at `path` (ext or reiserfs by `content`) as the device is now. A
// path that is not a block device gives nothing; a superblock that cannot be read leaves its
// values unknown.
TrackedMedium ReadTrackedMedium(const std::string& path, net::ContentType content);

// A watch on one file system for the end of its life in the kernel: inotify sends IN_UNMOUNT
// (then IN_IGNORED) when its last mount goes, wherever that was; bind mounts, moves and
// mounts in other namespaces keep it alive. The watch keeps nothing mounted and holds no
// descriptor on the file system, only an inotify descriptor of its own.
class FileSystemWatch : private boost::noncopyable {
public:
    // Watches the file system of the directory open on `root` (which stays the caller's).
    // Never throws: a watch that cannot be made keeps why.
    explicit FileSystemWatch(int root);
    // A watch that could not be made, for this reason.
    explicit FileSystemWatch(const std::string& failure);
    ~FileSystemWatch();

    // Why the file system may have been written where change tracking could not see since the
    // watch began, in words for a backup's line ending with `since` ("its file system was
    // unmounted since ..."); empty while nothing came. What it once answered stays.
    std::string Loss(const std::string& since);
    // Waits up to `limit` for the file system's last unmount; true once it came. False at
    // the limit, and at once for a watch that could not be made or that lost events (Loss
    // says which).
    bool WaitForUnmount(std::chrono::milliseconds limit);

private:
    // Reads the queued events (the mutex held); closes the instance once the answer is final.
    void Drain();

    std::mutex m_mutex;
    int m_fd = -1;
    int m_wd = -1;
    std::string m_failure;
    enum { Alive, Unmounted, Overflowed } m_state = Alive;
};

struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// The other block devices that hold a byte of `ranges` (bytes of `device`), from sysfs: for a
// partition, its disk and its disk's other partitions that overlap them; for a disk, its
// partitions that overlap them. Each with its node's path. None when sysfs does not know
// the device.
std::vector<std::pair<dev_t, std::string>> DevicesSharingBytes(dev_t device, const std::vector<ByteRange>& ranges);

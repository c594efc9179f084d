// What a tracking session relies on besides its records: the medium behind the tracked
// device and the mounting of its file system (kept with a backup's record and compared at
// the next backup, since writes through another device on the same medium, or while the
// device was detached, leave no record), and the devices that share a device's bytes (a
// disk and its partitions, whose writes are recorded under the device written to).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>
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

// How `now` differs from `before`, in words for a backup's line, or empty when it does not.
// A value known on one side only is a difference.
std::string MediumChange(const TrackedMedium& before, const TrackedMedium& now);

// Reads it for the volume at `path` (ext or reiserfs by `content`) as the device is now. A
// path that is not a block device gives nothing; a superblock that cannot be read leaves its
// values unknown.
TrackedMedium ReadTrackedMedium(const std::string& path, net::ContentType content);

struct ByteRange {
    uint64_t offset;
    uint64_t length;
};

// The other block devices that hold a byte of `ranges` (bytes of `device`), from sysfs: for a
// partition, its disk and its disk's other partitions that overlap them; for a disk, its
// partitions that overlap them. Each with its node's path. None when sysfs does not know
// the device.
std::vector<std::pair<dev_t, std::string>> DevicesSharingBytes(dev_t device, const std::vector<ByteRange>& ranges);

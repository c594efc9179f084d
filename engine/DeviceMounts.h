// Where a block device is mounted: the mount points of the device itself and of its
// partitions, from the kernel's mount table (/proc/self/mountinfo, matched by device number,
// so that any name of the device counts).
#pragma once

#include <istream>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

// The device and, for a whole disk, its partitions (from sysfs).
std::set<dev_t> DeviceAndPartitions(dev_t device);

// Mount points (unescaped) of the devices, in table order, from mountinfo text.
std::vector<std::string> MountPointsOf(const std::set<dev_t>& devices, std::istream& mountinfo);

// Mount points of the block device and of its partitions; an unreadable table gives none.
std::vector<std::string> MountPointsOfDevice(dev_t device);

// Where a block device is mounted: the mount points of the device itself and of its
// partitions, from the kernel's mount table (/proc/self/mountinfo, matched by device number,
// so that any name of the device counts); and what else uses them (swap, stacked devices).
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

// What uses the block device or its partitions besides mounts: "swap on <path>" for an active
// swap area (/proc/swaps) and "<holder> (<dm name>)" for each device stacked on it (md, LVM,
// dm-crypt: sysfs holders). Empty when nothing is known.
std::vector<std::string> OtherUsersOfDevice(dev_t device);

// LinuxBlockDevice: one block-device node with the facts that classify it (MD, LVM, a
// recognised file system, whole disk); LinuxBlockDeviceIterator: the host's block devices
// from /proc/partitions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/IIterator.h"

class LinuxBlockDevice {
public:
    // Makes the node when it is missing; AgentException when it cannot be had, when it has
    // other device numbers, or when the identification program fails.
    LinuxBlockDevice(unsigned int major, unsigned int minor, std::string path);
    // The numbers come from the node; AgentException when it cannot be examined.
    explicit LinuxBlockDevice(std::string path);

    std::string GetDevicePath() const { return m_path; }
    unsigned int GetMajor() const { return m_major; }
    unsigned int GetMinor() const { return m_minor; }
    bool IsMD() const { return m_md; }
    bool IsLVM() const { return m_lvm; }
    bool HasSupportedFS() const { return m_supportedFs; }
    bool IsDisk();
    bool IsVolume();

    // True for a whole disk (also LVM and MD devices); false for a partition and for a
    // device that cannot be opened.
    static bool isEntireDisk(const char* path);
    // Where the geometry query is not supported: the kernel's own account in sysfs
    // (sysRoot/dev/block/MAJ:MIN/partition exists only for a partition).
    // A device-mapper (LVM) device: sysRoot/dev/block/MAJ:MIN/dm exists; major 253 where
    // sysfs has no entry for the device.
    static bool isDeviceMapper(unsigned int major, unsigned int minor, const std::string& sysRoot = "/sys");
    static bool isEntireDiskFromSysfs(unsigned int major, unsigned int minor, const std::string& sysRoot = "/sys");

private:
    void Initialize();

    uint32_t m_major;
    uint32_t m_minor;
    std::string m_path;
    bool m_md = false;
    bool m_lvm = false;
    bool m_supportedFs = false;
    boost::optional<bool> m_wholeDisk;
};

class LinuxBlockDeviceIterator : public IIterator<LinuxBlockDevice> {
public:
    // Reads the kernel's partition list (partitionsFile) and builds every device on it,
    // except the snapshot driver's snapshot devices; a device that cannot be built (gone,
    // or a node with other numbers) is left out with a warning naming it.
    explicit LinuxBlockDeviceIterator(const std::string& partitionsFile = "/proc/partitions");

    // The next device; at the end an empty pointer, and the next call starts over.
    boost::shared_ptr<LinuxBlockDevice> Next() override;

private:
    std::vector<boost::shared_ptr<LinuxBlockDevice>> m_devices;
    size_t m_position = 0;
};

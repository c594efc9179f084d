// Mounts and the mount table: LinuxDeviceInfoEx (a device with its node numbers, its mount
// directories, mounting and unmounting with the mount table kept in step, its file-system
// name), LinuxMountPointIterator (a device's mount directories in table order) and the
// mount-table upkeep (lock file, adding and removing entries). A device's mounts are those
// the kernel's mount table gives its device numbers (DeviceMounts.h).
#pragma once

#include <list>
#include <string>
#include <sys/stat.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"

class LinuxVolID;

// Flags of the agent's own mounts: read-write, nosuid, nodev, noexec, noatime, nodiratime,
// with the old magic in the upper half.
const unsigned long kAgentMountFlags = 0xC0ED0C0EUL;

class LinuxDeviceInfoEx : public IDeviceInfo {
public:
    explicit LinuxDeviceInfoEx(boost::shared_ptr<IDeviceInfo> device);
    ~LinuxDeviceInfoEx() override;

    virtual unsigned int FetchRDevMajor();
    virtual unsigned int FetchRDevMinor();
    // At least one mount directory in the mount table.
    virtual bool DeviceMounted();
    // The first directory that shows the whole file system and that a path can reach;
    // AgentException "Device is not mounted." when there is none.
    virtual std::string GetMountPoint();
    // Mounts read-write on dir with the identified file system and records it in the table;
    // false with errno set when that fails.
    virtual bool Mount(std::string dir, int unused);
    // Unmounts every mount directory; true when none is left.
    virtual bool Umount();
    // The file-system name the identification reports ("ext4", "reiserfs", ... or "").
    virtual std::string GetFS();

    bool Mount(const char* dir, int unused);
    // Unmounts one directory, never through a final symbolic link and only while this device
    // is what shows there, and removes its entry; false when the device is still mounted there.
    bool Umount(const char* dir);

protected:
    uint64_t FetchDeviceSize() override { return m_device->GetDeviceSize(); }
    net::ContentType FetchContentType() override { return m_device->GetContentType(); }
    std::wstring FetchContentId() override { return m_device->GetContentId(); }
    net::DeviceType FetchDeviceType() override { return m_device->GetDeviceType(); }
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override { return m_device->GetDiskInfo(); }
    boost::shared_ptr<IFsProps> FetchFsProps() override { return m_device->GetFileSystemProperties(); }

private:
    void PopulateStatBuf();
    void PopulateLvid();
    std::string Special() const;
    boost::shared_ptr<IIterator<std::string>> MountPoints();

    boost::optional<struct stat> m_stat;
    boost::shared_ptr<IDeviceInfo> m_device;
    boost::optional<boost::shared_ptr<LinuxVolID>> m_lvid;
};

// The numbers of the block device whose node the device's path names; false for anything else.
bool BlockDeviceNumber(const IDeviceInfo& device, dev_t& number);

// Whether a directory is a mount point in the kernel's mount list (false when it cannot be read).
bool IsMountPoint(const std::string& dir);
// Lazily detaches every mount stacked on a directory (never through a final symbolic link);
// answers how many.
int DetachMountsAt(const std::string& dir);

class LinuxMountPointIterator : public IIterator<std::string> {
public:
    // Collects, in table order, the directories of every mount of the device's numbers.
    // DiskException "Could not access mtab." when the table cannot be read; nothing when the
    // device node cannot be examined.
    explicit LinuxMountPointIterator(const IDeviceInfo& device);
    boost::shared_ptr<std::string> Next() override;

private:
    const IDeviceInfo& m_device;
    std::list<std::string> m_dirs;
};

// The mount table's upkeep. The table is "/etc/mtab" unless a test names another file.
// Where the table is a symbolic link (to the kernel's own mount list) it is never written:
// the kernel keeps it, and adding or removing an entry succeeds without touching it.
namespace mtab {

std::string TablePath();
void SetTablePath(const std::string& path);

// Takes the lock file (table path + "~") atomically with link(2): 0 taken, 1 not.
int GetMntLock();
void PutMntLock();
// 0 on success. A regular table is rewritten under table path + ".tmp" with its mode
// kept and renamed into place.
int AddMnt(const std::string& fsname, const std::string& dir, const std::string& type, const std::string& opts,
           int freq, int passno);
// Removes the last entry with that device and directory; 0 on success (also when none).
int RemoveMnt(const std::string& fsname, const std::string& dir);

}  // namespace mtab

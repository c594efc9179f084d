/*
 * Ties each property getter of a device, disk or file system to the Fetch method that supplies it,
 * and copies a device's properties into its wire record. The constructors only hand callables to
 * the lazy members, because virtual Fetch methods must not run before the derived object is built.
 * The callables capture `this`, so they hold only while the object stays where it was made.
 * Filling a record goes through the getters and so may trigger the fetching.
 */
#include "engine/DeviceInfo.h"

#include <stdexcept>

#include "common/PathConvert.h"
#include "common/UtfConverter.h"

IDeviceInfo::IDeviceInfo(const std::wstring& path, wchar_t slash)
    : m_slash(slash),
      m_contentId([this] { return FetchContentId(); }),
      m_contentType([this] { return FetchContentType(); }),
      m_deviceSize([this] { return FetchDeviceSize(); }),
      m_deviceType([this] { return FetchDeviceType(); }),
      m_diskInfo([this] { return FetchDiskInfo(); }),
      m_fsProps([this] { return FetchFsProps(); }) {
    // With '/' as slash, "/dev/sda//" gives last = 7 and keeps the 8 characters "/dev/sda"; a path
    // that is empty or all slashes becomes empty.
    const size_t last = path.find_last_not_of(slash);
    m_devicePath = last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

void IDeviceInfo::UpdateNetDevice(net::DeviceInfo& record) {
    record.set_content_id(UtfConverter::ToUtf8(GetContentId()));
    record.set_content_type(GetContentType());
    record.set_device_path(UtfConverter::ToUtf8(GetDevicePathWithoutSlash()));
    record.set_device_size(GetDeviceSize());
    record.set_device_type(GetDeviceType());

    // Without file system properties the record's filesystem part is left unset. Mount points are
    // appended, so a record filled twice would list them twice.
    boost::shared_ptr<IFsProps> fs = GetFileSystemProperties();
    if (fs) {
        net::FileSystemProperties* props = record.mutable_filesystem();
        props->set_block_size(fs->GetBlockSize());
        props->set_num_blocks(fs->GetBlockCount());
        props->set_num_allocated_blocks(fs->GetAllocatedBlockCount());
        boost::shared_ptr<IIterator<std::string>> mounts = fs->CreateMountPointIterator();
        if (mounts) {
            while (boost::shared_ptr<std::string> dir = mounts->Next())
                props->add_mount_points(larkspan::framework::ConvertToNetworkString(*dir));
        }
    }

    if (GetDeviceType() == net::DeviceTypeDisk) {
        boost::shared_ptr<IDiskInfo> disk = GetDiskInfo();
        if (!disk) throw std::runtime_error("The disk has no disk information");
        net::DiskInfo* info = record.mutable_disk_info();
        info->set_serial_number(UtfConverter::ToUtf8(disk->GetModelSerial()));
        info->set_sector_size(disk->GetSectorSize());
        info->set_num_sectors(disk->GetNumSectors());
    }
}

IDiskInfo::IDiskInfo(const IDeviceInfo& device)
    : m_device(device),
      m_diskType([this] { return FetchDiskType(); }),
      m_sectorSize([this] { return FetchSectorSize(); }),
      m_numSectors([this] { return FetchNumSectors(); }),
      m_modelSerial([this] { return FetchModelSerial(); }) {}

IFsProps::IFsProps()
    : m_blockSize([this] { return FetchBlockSize(); }),
      m_blockCount([this] { return FetchBlockCount(); }),
      m_freeBlockCount([this] { return FetchFreeBlockCount(); }),
      m_allocatedBlockCount([this] { return FetchAllocatedBlockCount(); }),
      m_usedInodeCount([this] { return FetchUsedInodeCount(); }) {}

// Pairs each directory with "/", which says that the mount shows the whole file system; a null
// iterator gives an empty list.
std::vector<MountEntry> IFsProps::GetMounts() {
    std::vector<MountEntry> out;
    if (boost::shared_ptr<IIterator<std::string>> dirs = CreateMountPointIterator()) {
        while (boost::shared_ptr<std::string> dir = dirs->Next()) out.push_back(MountEntry{*dir, "/"});
    }
    return out;
}

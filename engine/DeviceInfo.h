// The device model: IDeviceInfo (a disk or volume with lazily fetched properties, which
// fills the wire record net::DeviceInfo), IDiskInfo (whole-disk facts) and IFsProps (a file
// system's block facts, mount points and used-block map).
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceMounts.h"
#include "engine/IIterator.h"
#include "engine/Lazy.h"
#include "engine/StaticBlockMap.h"
#include "protogen/device.pb.h"

// The kind of a disk; every disk the Linux engine lists is DiskTypeFixed.
enum DiskTypeEnum : int { DiskTypeUnknown = 0, DiskTypeFixed = 1 };

class IDiskInfo;
class IFsProps;

class IDeviceInfo : private boost::noncopyable {
public:
    // Keeps the path without its trailing slash characters; reads nothing.
    IDeviceInfo(const std::wstring& path, wchar_t slash);
    virtual ~IDeviceInfo() = default;

    wchar_t GetSlashCharacter() const { return m_slash; }
    std::wstring GetDevicePathWithoutSlash() const { return m_devicePath; }
    std::wstring GetDevicePathWithSlash() const { return m_devicePath + m_slash; }

    std::wstring GetContentId() { return m_contentId.get(); }
    net::ContentType GetContentType() { return m_contentType.get(); }
    uint64_t GetDeviceSize() { return m_deviceSize.get(); }
    net::DeviceType GetDeviceType() { return m_deviceType.get(); }
    boost::shared_ptr<IDiskInfo> GetDiskInfo() { return m_diskInfo.get(); }
    boost::shared_ptr<IFsProps> GetFileSystemProperties() { return m_fsProps.get(); }

    // Fills the wire record; getter exceptions pass through with the record half filled.
    void UpdateNetDevice(net::DeviceInfo& record);

protected:
    virtual uint64_t FetchDeviceSize() = 0;
    virtual net::ContentType FetchContentType() = 0;
    virtual std::wstring FetchContentId() = 0;
    virtual net::DeviceType FetchDeviceType() = 0;
    virtual boost::shared_ptr<IDiskInfo> FetchDiskInfo() = 0;
    virtual boost::shared_ptr<IFsProps> FetchFsProps() = 0;

private:
    wchar_t m_slash;
    std::wstring m_devicePath;
    lazy<std::wstring> m_contentId;
    lazy<net::ContentType> m_contentType;
    lazy<uint64_t> m_deviceSize;
    lazy<net::DeviceType> m_deviceType;
    lazy<boost::shared_ptr<IDiskInfo>> m_diskInfo;
    lazy<boost::shared_ptr<IFsProps>> m_fsProps;
};

class IDiskInfo : private boost::noncopyable {
public:
    explicit IDiskInfo(const IDeviceInfo& device);
    virtual ~IDiskInfo() = default;

    DiskTypeEnum GetDiskType() { return m_diskType.get(); }
    uint32_t GetSectorSize() { return m_sectorSize.get(); }
    uint64_t GetNumSectors() { return m_numSectors.get(); }
    std::wstring GetModelSerial() { return m_modelSerial.get(); }

    virtual void SavePartitionTable() = 0;

protected:
    virtual uint64_t FetchNumSectors() = 0;
    virtual uint32_t FetchSectorSize() = 0;
    virtual DiskTypeEnum FetchDiskType() = 0;
    virtual std::wstring FetchModelSerial() = 0;

    const IDeviceInfo& m_device;

private:
    lazy<DiskTypeEnum> m_diskType;
    lazy<uint32_t> m_sectorSize;
    lazy<uint64_t> m_numSectors;
    lazy<std::wstring> m_modelSerial;
};

class IFsProps : private boost::noncopyable {
public:
    IFsProps();
    virtual ~IFsProps() = default;

    uint32_t GetBlockSize() { return m_blockSize.get(); }
    uint64_t GetBlockCount() { return m_blockCount.get(); }
    uint64_t GetAllocatedBlockCount() { return m_allocatedBlockCount.get(); }
    // Loads one segment of the used-block map: the map may start up to 7 blocks below
    // first and hold fewer than count blocks; callers go on after map.endingBlock().
    void LoadBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) { FetchBlockMap(first, count, map); }

    // The directories on which the volume is mounted (byte-string paths).
    virtual boost::shared_ptr<IIterator<std::string>> CreateMountPointIterator() = 0;
    // The mounts through which the volume's files can be reached, each with the directory of
    // the file system it shows; here the same directories, in the same order, with "/".
    virtual std::vector<MountEntry> GetMounts();

protected:
    virtual uint64_t FetchBlockCount() = 0;
    virtual uint64_t FetchFreeBlockCount() = 0;
    virtual uint64_t FetchAllocatedBlockCount() = 0;
    virtual uint32_t FetchBlockSize() = 0;
    virtual uint64_t FetchUsedInodeCount() = 0;
    virtual void FetchBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) = 0;

private:
    lazy<uint32_t> m_blockSize;
    lazy<uint64_t> m_blockCount;
    lazy<uint64_t> m_freeBlockCount;
    lazy<uint64_t> m_allocatedBlockCount;
    lazy<uint64_t> m_usedInodeCount;
};

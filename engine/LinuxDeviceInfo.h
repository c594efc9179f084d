// LinuxDeviceInfo: a block device of the host (whole disk, partition, LVM or MD volume,
// snapshot device) by its /dev path; probed for an MBR or GPT table at construction.
#pragma once

#include <string>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"
#include "engine/LinuxBlockDevice.h"

class LinuxVolID;

class LinuxDeviceInfo : public IDeviceInfo {
public:
    // AgentException when the node cannot be had (LinuxBlockDevice); a failed table probe
    // only means the device has no table.
    explicit LinuxDeviceInfo(const std::wstring& path);
    // For a device already examined (the device iterators): the node is not looked at again.
    explicit LinuxDeviceInfo(const LinuxBlockDevice& device);
    ~LinuxDeviceInfo() override;

    bool HasMbr() const { return m_mbr; }
    bool HasGpt() const { return m_gpt; }
    LinuxBlockDevice& BlockDevice() { return m_blockDevice; }

protected:
    uint64_t FetchDeviceSize() override;
    net::ContentType FetchContentType() override;
    std::wstring FetchContentId() override;
    net::DeviceType FetchDeviceType() override;
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override;
    boost::shared_ptr<IFsProps> FetchFsProps() override;

private:
    void CheckPartitionTable();
    // Whether the device may carry a partition table: a whole disk without a file system.
    bool isPartition();
    void PopulateDeviceSize();
    void PopulateLvid();

    bool m_mbr = false;
    bool m_gpt = false;
    std::wstring m_signature;
    LinuxBlockDevice m_blockDevice;
    boost::shared_ptr<LinuxVolID> m_lvid;
    boost::optional<uint64_t> m_deviceSize;
};

// LinuxFsProps: the file-system facts of a Linux volume (ext2/3/4 or reiserfs superblock
// counts, mount directories, used-block map); other content types answer zeros.
#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"

class IBlockMapReader;

class LinuxFsProps : public IFsProps {
public:
    // Keeps a reference to the device, which must outlive these properties; reads nothing.
    explicit LinuxFsProps(IDeviceInfo& device);
    ~LinuxFsProps() override;

    boost::shared_ptr<IIterator<std::string>> CreateMountPointIterator() override;
    // The volume's mounts that a path can reach, each with its root, from the kernel's mount
    // list (/proc/self/mountinfo); none where that list cannot be read.
    std::vector<MountEntry> GetMounts() override;

protected:
    uint64_t FetchBlockCount() override;
    uint64_t FetchFreeBlockCount() override;
    uint64_t FetchAllocatedBlockCount() override;
    uint32_t FetchBlockSize() override;
    uint64_t FetchUsedInodeCount() override;
    void FetchBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) override;

private:
    void FetchBlockInfo();
    boost::shared_ptr<IBlockMapReader> FetchBlockMapReader();

    IDeviceInfo& m_device;
    boost::optional<uint64_t> m_blockCount;
    boost::optional<uint32_t> m_blockSize;
    boost::optional<uint64_t> m_freeBlockCount;
    boost::optional<uint64_t> m_allocatedBlockCount;
    boost::optional<uint64_t> m_inodeCount;
    boost::shared_ptr<IBlockMapReader> m_reader;
};

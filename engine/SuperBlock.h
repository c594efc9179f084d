// ISuperBlock: the block facts of a file system's superblock, read once from a device;
// fullRead: the whole-count read used by the superblock and used-block map readers.
#pragma once

#include <cstdint>
#include <string>
#include <boost/optional.hpp>

// Reads count bytes (retrying short reads): the bytes read (less at end of device), or -1.
int32_t fullRead(int fd, void* buffer, uint64_t count);

// Size in bytes of the regular file or block device open on fd; none for other kinds.
boost::optional<uint64_t> DeviceSizeOf(int fd);

class ISuperBlock {
public:
    explicit ISuperBlock(std::string devicePath) : m_devicePath(std::move(devicePath)) {}
    virtual ~ISuperBlock() = default;

    uint64_t GetBlockCount() { return FetchBlockCount(); }
    uint64_t GetBlockSize() { return FetchBlockSize(); }
    uint64_t GetFreeBlockCount() { return FetchFreeBlockCount(); }
    uint64_t GetAllocatedBlockCount() { return FetchAllocatedBlockCount(); }
    uint64_t GetUsedInodeCount() { return FetchUsedInodeCount(); }
    std::string GetDevicePath() const { return m_devicePath; }

protected:
    virtual uint64_t FetchBlockCount() = 0;
    virtual uint64_t FetchBlockSize() = 0;
    virtual uint64_t FetchFreeBlockCount() = 0;
    virtual uint64_t FetchAllocatedBlockCount() = 0;
    virtual uint64_t FetchUsedInodeCount() = 0;

private:
    std::string m_devicePath;
};

// A volume for engine tests: a device node of this host (so its numbers can be read) with a
// file system and mount directories the test chooses.
#pragma once

#include <string>
#include <vector>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"
#include "tests/engine/FakeFsProps.h"

namespace qvl { namespace test {

// Stands in for a mounted volume so that engine code can run without a real file system behind it.
// A test picks the device node, block size, block count and mount directories; the volume builds
// its file system from them once and hands out that same object on each fetch. The remaining
// answers are fixed, mostly zero or empty, and are reached through the base classes, whose
// protected hooks are overridden here.
class FakeFs : public IFsProps {
public:
    FakeFs(uint32_t size, uint64_t count, std::vector<std::string> mounts)
        : m_size(size), m_count(count), m_mounts(std::move(mounts)) {}
    boost::shared_ptr<IIterator<std::string>> CreateMountPointIterator() override {
        // Each call makes a new iterator, so one caller's progress does not affect another's; an
        // empty mount list gives nothing to walk.
        return boost::shared_ptr<IIterator<std::string>>(new kyt::test::ListIterator(m_mounts));
    }

protected:
    uint64_t FetchBlockCount() override { return m_count; }
    uint64_t FetchFreeBlockCount() override { return 0; }
    uint64_t FetchAllocatedBlockCount() override { return 0; }
    uint32_t FetchBlockSize() override { return m_size; }
    uint64_t FetchUsedInodeCount() override { return 0; }
    // Leaves the map as the caller passed it, so no block is marked here.
    void FetchBlockMap(uint64_t, uint32_t, StaticBlockMap&) override {}

private:
    uint32_t m_size;
    uint64_t m_count;
    std::vector<std::string> m_mounts;
};

class FakeVolume : public IDeviceInfo {
public:
    FakeVolume(const std::wstring& node, uint32_t blockSize, uint64_t blockCount, std::vector<std::string> mounts = {})
        : IDeviceInfo(node, L'/'), m_fs(new FakeFs(blockSize, blockCount, std::move(mounts))) {}

protected:
    // Not derived from the blocks: the defaults of Volume describe 4096 * 1000 = 4096000 bytes,
    // while the size reported here stays 0.
    uint64_t FetchDeviceSize() override { return 0; }
    net::ContentType FetchContentType() override { return net::ContentExt3; }
    std::wstring FetchContentId() override { return L""; }
    net::DeviceType FetchDeviceType() override { return net::DeviceTypeVolume; }
    // An empty pointer, so code under test that asks for the disk must cope with having none.
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override { return {}; }
    boost::shared_ptr<IFsProps> FetchFsProps() override { return m_fs; }

private:
    boost::shared_ptr<IFsProps> m_fs;
};

inline boost::shared_ptr<IDeviceInfo> Volume(const std::wstring& node, uint32_t blockSize = 4096,
                                             uint64_t blocks = 1000, std::vector<std::string> mounts = {}) {
    return boost::shared_ptr<IDeviceInfo>(new FakeVolume(node, blockSize, blocks, std::move(mounts)));
}

}}  // namespace qvl::test

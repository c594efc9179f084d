// Fakes for the engine tests: a list iterator, a small mounted file system, a device whose
// mount points the test sets, and a message stream that only answers whether it is open.
#pragma once

#include <string>
#include <vector>
#include <boost/make_shared.hpp>

#include "common/IProtoStream.h"
#include "engine/DeviceInfo.h"

namespace kyt { namespace test {

// Yields the given strings in order.
class ListIterator : public IIterator<std::string> {
public:
    explicit ListIterator(std::vector<std::string> items) : m_items(std::move(items)) {}
    boost::shared_ptr<std::string> Next() override {
        if (m_pos >= m_items.size()) return boost::shared_ptr<std::string>();
        return boost::make_shared<std::string>(m_items[m_pos++]);
    }

private:
    std::vector<std::string> m_items;
    size_t m_pos = 0;
};

// A file system of 100 blocks of 4096 bytes, 40 in use, mounted on `mounts`.
class FakeFs : public IFsProps {
public:
    std::vector<std::string> mounts;
    boost::shared_ptr<IIterator<std::string>> CreateMountPointIterator() override {
        return boost::make_shared<ListIterator>(mounts);
    }

protected:
    uint64_t FetchBlockCount() override { return 100; }
    uint64_t FetchFreeBlockCount() override { return 60; }
    uint64_t FetchAllocatedBlockCount() override { return 40; }
    uint32_t FetchBlockSize() override { return 4096; }
    uint64_t FetchUsedInodeCount() override { return 0; }
    void FetchBlockMap(uint64_t, uint32_t, StaticBlockMap&) override {}
};

// A device node path and the directories the device is mounted on.
class MountedDevice : public IDeviceInfo {
public:
    MountedDevice(const std::wstring& path, std::vector<std::string> mountPoints)
        : IDeviceInfo(path, L'/'), m_fs(boost::make_shared<FakeFs>()) {
        m_fs->mounts = std::move(mountPoints);
    }

protected:
    uint64_t FetchDeviceSize() override { return 0; }
    net::ContentType FetchContentType() override { return net::ContentExt4; }
    std::wstring FetchContentId() override { return L""; }
    net::DeviceType FetchDeviceType() override { return net::DeviceTypeVolume; }
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override { return boost::shared_ptr<IDiskInfo>(); }
    boost::shared_ptr<IFsProps> FetchFsProps() override { return m_fs; }

private:
    boost::shared_ptr<FakeFs> m_fs;
};

class OpenStream : public IProtoStream {
public:
    bool open = true;
    void Send(boost::shared_ptr<net::MasterMessage>) override {}
    bool Receive(boost::shared_ptr<net::MasterMessage>) override { return false; }
    bool IsOpen() const override { return open; }
    void SendRawBytes(const unsigned char*, unsigned long) override {}
    void RecvRawBytes(unsigned char*, unsigned long) override {}
    std::string GetRemoteAddr() const override { return "127.0.0.1"; }
    boost::shared_ptr<net::MasterMessage> CreateMessage() override { return boost::make_shared<net::MasterMessage>(); }
};

}}  // namespace kyt::test

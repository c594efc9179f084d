// Fakes for the engine tests (with the list iterator and file system of FakeFsProps.h): a
// device whose mount points the test sets, and a message stream that only answers whether it is open.
#pragma once

#include <string>
#include <vector>
#include <boost/make_shared.hpp>

#include "common/IProtoStream.h"
#include "engine/DeviceInfo.h"
#include "tests/engine/FakeFsProps.h"

namespace kyt { namespace test {

// A device node path and the directories the device is mounted on.
class MountedDevice : public IDeviceInfo {
public:
    MountedDevice(const std::wstring& path, std::vector<std::string> mountPoints)
        : IDeviceInfo(path, L'/'), m_fs(boost::make_shared<FakeFs>()) {
        m_fs->mounts = std::move(mountPoints);
    }
    // The directory of the file system each mount shows, in order ("/" for the rest).
    void SetRoots(std::vector<std::string> roots) { m_fs->roots = std::move(roots); }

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

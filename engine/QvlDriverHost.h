// The product's driver host: the QVL kernel module reached through its control device.
#pragma once

#include <string>

#include "engine/QvlDriver.h"

namespace qvl {

// Owns one open descriptor of the control device. Copying is deleted because two ports with the
// same number would both close it, the second time perhaps closing a file opened since.
class KernelControlPort : public ControlPort {
public:
    // Takes ownership of fd; a negative one is never closed.
    explicit KernelControlPort(int fd) : m_fd(fd) {}
    ~KernelControlPort() override;
    KernelControlPort(const KernelControlPort&) = delete;
    KernelControlPort& operator=(const KernelControlPort&) = delete;
    int Ioctl(unsigned long request, void* record) override;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

class KernelDriverHost : public DriverHost {
public:
    explicit KernelDriverHost(std::string controlDevice = ControlDevicePath)
        : m_controlDevice(std::move(controlDevice)) {}
    std::unique_ptr<ControlPort> Open() override;
    bool IsSnapshotDevice(unsigned major, unsigned minor) const override;

private:
    // Only the path is kept, so each Open gives an independent descriptor.
    std::string m_controlDevice;
};

}  // namespace qvl

/*
 * Forwards driver requests to the kernel through the control device: Open gives a port that owns
 * one descriptor, and the port passes requests to ioctl unchanged and closes the descriptor when
 * destroyed.
 */
#include "engine/QvlDriverHost.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qvl {

KernelControlPort::~KernelControlPort() {
    if (m_fd >= 0) ::close(m_fd);
}

int KernelControlPort::Ioctl(unsigned long request, void* record) { return ::ioctl(m_fd, request, record); }

std::unique_ptr<ControlPort> KernelDriverHost::Open() {
    const int fd = ::open(m_controlDevice.c_str(), O_RDWR | O_CLOEXEC);
    // No other call comes between, so errno still holds open's reason for the caller.
    if (fd < 0) return nullptr;
    return std::make_unique<KernelControlPort>(fd);
}

bool KernelDriverHost::IsSnapshotDevice(unsigned major, unsigned /*minor*/) const {
    return major == SnapshotDeviceMajor;
}

}  // namespace qvl

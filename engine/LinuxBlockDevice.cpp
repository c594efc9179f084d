#include "engine/LinuxBlockDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/Exceptions.h"
#include "engine/LinuxVolID.h"
#include "engine/QvlDriver.h"
#include "logging/LogStreams.h"

namespace {

std::string numbers(unsigned major, unsigned minor) { return std::to_string(major) + ":" + std::to_string(minor); }

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

LinuxBlockDevice::LinuxBlockDevice(unsigned int major, unsigned int minor, std::string path)
    : m_major(major), m_minor(minor), m_path(std::move(path)) {
    Initialize();
}

LinuxBlockDevice::LinuxBlockDevice(std::string path) : m_major(0), m_minor(0), m_path(std::move(path)) {
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0) KYT_THROW(AgentException, "Could not get linux block device " + m_path);
    m_major = ::major(st.st_rdev);
    m_minor = ::minor(st.st_rdev);
    Initialize();
}

void LinuxBlockDevice::Initialize() {
    auto unavailable = [this] {
        return "Could not get linux block device " + std::to_string(m_major) + "," + std::to_string(m_minor) +
               " at path " + m_path;
    };
    struct stat st;
    if (::stat(m_path.c_str(), &st) != 0) {
        // A node is made only for a device the kernel has: never for one that went away,
        // whose numbers a later device may take.
        if (!pathExists("/sys/dev/block/" + numbers(m_major, m_minor))) KYT_THROW(AgentException, unavailable());
        if (::mknod(m_path.c_str(), S_IFBLK | 0600, ::makedev(m_major, m_minor)) != 0) {
            LOG_ERROR << "Failed to make device " << m_major << "," << m_minor << " at path " << m_path << ": "
                      << std::strerror(errno);
        }
        if (::stat(m_path.c_str(), &st) != 0) KYT_THROW(AgentException, unavailable());
    }
    if (::major(st.st_rdev) != m_major || ::minor(st.st_rdev) != m_minor) {
        KYT_THROW(AgentException,
                  "Could not create linux block device because device file does not contain same device numbers as "
                  "creation caller.");
    }
    m_md = m_major == 9;
    m_lvm = isDeviceMapper(m_major, m_minor);
    m_supportedFs = LinuxVolID(m_path).GetContentType() != net::ContentUnknown;
}

bool LinuxBlockDevice::IsDisk() {
    if (!m_wholeDisk) m_wholeDisk = isEntireDisk(m_path.c_str());
    return *m_wholeDisk;
}

bool LinuxBlockDevice::IsVolume() { return m_lvm || m_md || m_supportedFs || !IsDisk(); }

bool LinuxBlockDevice::isEntireDisk(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct hd_geometry geometry;
    std::memset(&geometry, 0, sizeof geometry);
    const int rc = ::ioctl(fd, HDIO_GETGEO, &geometry);
    struct stat st;
    const bool haveStat = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (rc == 0) return geometry.start == 0;
    // Loop devices and many others do not answer the geometry query: ask sysfs instead.
    if (!haveStat || !S_ISBLK(st.st_mode)) return false;
    return isEntireDiskFromSysfs(::major(st.st_rdev), ::minor(st.st_rdev));
}

bool LinuxBlockDevice::isDeviceMapper(unsigned int major, unsigned int minor, const std::string& sysRoot) {
    const std::string dir = sysRoot + "/dev/block/" + numbers(major, minor);
    // The kernel says so where it can (major 253 is not always the device mapper: zram
    // takes it on some kernels); the customary major where it cannot.
    if (pathExists(dir)) return pathExists(dir + "/dm");
    return major == 253;
}

bool LinuxBlockDevice::isEntireDiskFromSysfs(unsigned int major, unsigned int minor, const std::string& sysRoot) {
    const std::string dir = sysRoot + "/dev/block/" + numbers(major, minor);
    if (!pathExists(dir)) return false;
    return !pathExists(dir + "/partition");
}

LinuxBlockDeviceIterator::LinuxBlockDeviceIterator(const std::string& partitionsFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(partitionsFile.c_str(), "re"), &std::fclose);
    if (!file) {
        LOG_ERROR << "Failed to open " << partitionsFile << " for iteration: " << std::strerror(errno);
        KYT_THROW(AgentException, "Could not open " + partitionsFile);
    }
    char line[4096];
    while (std::fgets(line, sizeof line, file.get())) {
        int major = 0, minor = 0, size = 0;
        char name[256];
        if (std::sscanf(line, " %d %d %d %255[^\n ]", &major, &minor, &size, name) != 4) continue;
        if (major < 0 || minor < 0) continue;
        if (qvl::Driver().IsSnapshotDevice(unsigned(major), unsigned(minor))) continue;
        const std::string path = std::string("/dev/") + name;
        const std::string sys = "/sys/dev/block/" + numbers(unsigned(major), unsigned(minor));
        // A device that went away since the list was read (its node gone, sysfs entry
        // gone) is left out rather than given a node that a new device could later meet.
        if (!pathExists(path) && !pathExists(sys)) {
            LOG_WARN << "Skipping block device " << path << " (" << numbers(unsigned(major), unsigned(minor))
                     << "): it no longer exists";
            continue;
        }
        // Devices come and go while the list is walked (snapshots, partitions added and
        // removed); one that cannot be examined is left out and the others are listed.
        try {
            m_devices.push_back(
                boost::shared_ptr<LinuxBlockDevice>(new LinuxBlockDevice(unsigned(major), unsigned(minor), path)));
        } catch (const std::exception& e) {
            LOG_WARN << "Skipping block device " << path << " (" << numbers(unsigned(major), unsigned(minor))
                     << "): " << (pathExists(sys) ? e.what() : "it went away while it was examined");
        }
    }
}

boost::shared_ptr<LinuxBlockDevice> LinuxBlockDeviceIterator::Next() {
    if (m_position < m_devices.size()) return m_devices[m_position++];
    m_position = 0;
    return boost::shared_ptr<LinuxBlockDevice>();
}

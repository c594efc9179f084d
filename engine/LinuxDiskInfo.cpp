/*
 * Answers disk facts through ioctl calls on one read-only descriptor, opened in the constructor
 * and closed in the destructor. A failed open leaves m_fd at -1, so each query fails in its own
 * way: the sector count and sector size throw a system_error, while the model text comes back
 * empty with a warning.
 */
#include "engine/LinuxDiskInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/system/system_error.hpp>

#include "common/UtfConverter.h"
#include "logging/LogStreams.h"

LinuxDiskInfo::LinuxDiskInfo(const IDeviceInfo& device)
    : IDiskInfo(device), m_path(UtfConverter::ToUtf8(device.GetDevicePathWithoutSlash())) {
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    LOG_DEBUG << "LinuxDiskInfo: opening: " << m_path << " --> " << m_fd;
}

LinuxDiskInfo::~LinuxDiskInfo() {
    if (m_fd >= 0) {
        LOG_DEBUG << "~LinuxDiskInfo: closing: " << m_path << " --> " << m_fd;
        ::close(m_fd);
    }
}

// BLKGETSIZE counts 512-byte units and BLKGETSIZE64 counts bytes, whatever the logical sector
// size. The byte answer is preferred: 1073741824 bytes give 2097152 sectors. When it is missing,
// zero or equal to the sector answer, the sector answer is used if there is one.
uint64_t LinuxDiskInfo::FetchNumSectors() {
    unsigned long sectors = 0;
    const bool haveSectors = ::ioctl(m_fd, BLKGETSIZE, &sectors) == 0;
    uint64_t bytes = 0;
    const bool haveBytes = ::ioctl(m_fd, BLKGETSIZE64, &bytes) == 0;
    if (haveBytes && bytes != 0 && bytes != sectors) return bytes / 512;
    // On a throw, errno belongs to the byte query, which ran last and failed.
    if (!haveSectors) {
        // Without either answer there is no sector count to give: report it rather than 0.
        if (!haveBytes) throw boost::system::system_error(errno, boost::system::system_category(), "Could not get sector count");
        return bytes / 512;
    }
    return sectors;
}

uint32_t LinuxDiskInfo::FetchSectorSize() {
    int size = 0;
    if (::ioctl(m_fd, BLKSSZGET, &size) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "Could not get sector size");
    return static_cast<uint32_t>(size);
}

std::wstring LinuxDiskInfo::FetchModelSerial() {
    try {
        unsigned char identity[512];
        std::memset(identity, 0, sizeof identity);
        if (::ioctl(m_fd, HDIO_GET_IDENTITY, identity) != 0) {
            LOG_WARN << "Could not get device model and serial information";
            return std::wstring();
        }
        // The buffer is a local copy, which matters because the conversion overwrites bytes in it.
        return ModelFromIdentity(identity);
    } catch (const std::exception& e) {
        LOG_WARN << "Exception happened while fetching device model and serial information: " << e.what();
        return std::wstring();
    }
}

// Changes the caller's buffer in place and needs at least 94 readable bytes.
std::wstring LinuxDiskInfo::ModelFromIdentity(unsigned char* identity) {
    const size_t kOffset = 54, kLength = 40;
    unsigned char* model = identity + kOffset;
    bool invalid = false;
    size_t end = kLength;
    for (size_t i = 0; i < kLength; ++i) {
        const unsigned char c = model[i];
        if (c < 0x20 || c >= 0x7F) {
            model[i] = '?';
            invalid = true;
            // The 0 byte is marked invalid too, so a text it cuts short also gets the warning
            // line. "DISK 1" followed by 0 sets end to 6 and gives "DISK 1".
            if (c == 0) {
                end = i;
                break;
            }
        }
    }
    std::string text(reinterpret_cast<const char*>(model), end);
    boost::algorithm::trim(text);
    if (invalid) {
        std::string hex;
        char two[3];
        for (size_t i = 0; i < kLength; ++i) {
            // All 40 bytes are dumped, after the replacement, so a replaced byte shows as 3f.
            std::snprintf(two, sizeof two, "%02x", model[i]);
            hex += two;
        }
        LOG_WARN << "Model string contains invalid characters, converting: " << hex << " => " << text;
    }
    return UtfConverter::FromUtf8(text);
}

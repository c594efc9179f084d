/*
 * Opens the requested device and asks the kernel, with a single ioctl, to read its partition table
 * again. A failure to open or a refused ioctl is answered with REQUEST_ERROR and rethrown;
 * REQUEST_FINISHED is sent once the device is closed.
 */
#include "requests/UpdatePartitionTableRequest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>

#include "logging/LogStreams.h"

void UpdatePartitionTableRequest::execute(const net::UpdatePartitionsRequest& request) {
    LOG_INFO << "Updating partition tables";
    const std::string& path = request.target_device_path();
    try {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("Could not open device " + path + ": " + std::strerror(errno));
        boost::iostreams::file_descriptor device(fd, boost::iostreams::close_handle);
        if (!updatePartitionTables(device))
            throw std::runtime_error("Failed to update partition tables for device " + path);
    } catch (...) {
        sendCommandResponseRequestError();
        throw;
    }
    sendCommandResponseRequestFinished();
}

bool UpdatePartitionTableRequest::updatePartitionTables(boost::iostreams::file_descriptor& device) {
    if (::ioctl(device.handle(), BLKRRPART) == 0) return true;
    // The caller's exception names only the path, so the kernel's reason is kept here; EBUSY, for
    // one, means that a partition is in use.
    LOG_DEBUG << "BLKRRPART: " << std::strerror(errno);
    return false;
}

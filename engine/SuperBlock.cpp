/*
 * Provides the device reads and size lookup that superblock readers build on, working on
 * descriptors the caller opened and still owns.
 */
#include "engine/SuperBlock.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "engine/DeviceReaderWriter.h"

int32_t fullRead(int fd, void* buffer, uint64_t count) {
    return static_cast<int32_t>(FullRead(fd, static_cast<unsigned char*>(buffer), count));
}

boost::optional<uint64_t> DeviceSizeOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return boost::none;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        // For a block device st_size does not give the capacity, so the kernel is asked; a failed
        // ioctl falls through to none.
        if (::ioctl(fd, BLKGETSIZE64, &size) == 0) return size;
    }
    return boost::none;
}

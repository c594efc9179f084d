#include "engine/SuperBlock.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int32_t fullRead(int fd, void* buffer, uint64_t count) {
    if (count == 0) return 0;
    auto* p = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int32_t>(done);
}

boost::optional<uint64_t> DeviceSizeOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return boost::none;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) == 0) return size;
    }
    return boost::none;
}

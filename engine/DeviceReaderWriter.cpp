/*
 * Moves bytes between memory and an open descriptor, and reads or sets a file's size and times
 * through it. LinuxDeviceReaderWriter makes the system calls and then passes the same length to
 * its base class, which advances the tracked position; a failure is logged and kept in m_failed
 * instead of thrown, so a caller has to ask HasFailed(). LinuxFileWriter seeks, reads and writes
 * through an inner LinuxDeviceReaderWriter, whose fd_holder keeps the descriptor open, and uses
 * its own copy of the number for size and times.
 */
#include "engine/DeviceReaderWriter.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "logging/LogStreams.h"

// The deleter that wrap_fd hands to fd_holder; it frees the heap int too. Nobody else may close
// the number, since the kernel could have reused it for another file by then.
void close_fd_ptr(int* fd) {
    if (fd && *fd >= 0) {
        LOG_DEBUG << "close_fd_ptr: --> " << *fd;
        ::close(*fd);
    }
    delete fd;
}

fd_holder wrap_fd(int fd) { return fd_holder(new int(fd), close_fd_ptr); }

// The division drops fractions of a second: 116444736015000000 becomes 11644473601, which less the
// offset gives 1.
uint64_t windowsEpochTimeToUnixEpochTime(uint64_t windowsTime) {
    return windowsTime / 10000000ULL - 11644473600ULL;
}

// A result below length means that the data ended; on an error the count of bytes already stored
// is given up for -1.
long FullRead(int fd, unsigned char* buffer, unsigned long length) {
    if (length == 0) return 0;
    unsigned long done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<unsigned long>(n);
    }
    return static_cast<long>(done);
}

void IDeviceReaderWriter::Seek(uint64_t offset, SeekOrigin_t origin) {
    if (origin == SeekFromStart) {
        m_position = offset;
    } else if (origin == SeekFromCurrent) {
        m_position += offset;
    }
}

void IDeviceReaderWriter::Write(const unsigned char*, unsigned int length) { m_position += length; }

void IDeviceReaderWriter::Read(unsigned char*, unsigned int length) { m_position += length; }

// m_fd is declared before m_holder, so the number is copied out before fd is moved from. The
// position starts where the descriptor stands, or at 0 when lseek fails.
LinuxDeviceReaderWriter::LinuxDeviceReaderWriter(fd_holder fd)
    : IDeviceReaderWriter(0), m_fd(fd ? *fd : -1), m_holder(std::move(fd)) {
    const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
    m_position = at < 0 ? 0 : static_cast<uint64_t>(at);
}

void LinuxDeviceReaderWriter::Seek(uint64_t offset, SeekOrigin_t origin) {
    if (origin != SeekFromStart && origin != SeekFromCurrent) {
        // An origin that neither the descriptor nor the tracked position knows moves nothing.
        LOG_ERROR << "Failed to seek to offset " << offset << " on fd: " << m_fd;
        m_failed = true;
        return;
    }
    // A backward move from the current place is passed as a wrapped value: 2^64 - 512 becomes -512
    // for lseek, and the unsigned addition to m_position goes back 512 as well.
    if (::lseek(m_fd, static_cast<off_t>(offset), origin == SeekFromStart ? SEEK_SET : SEEK_CUR) < 0) {
        LOG_ERROR << "Failed to seek to offset " << offset << " on fd: " << m_fd;
        m_failed = true;
    }
    IDeviceReaderWriter::Seek(offset, origin);
}

void LinuxDeviceReaderWriter::Write(const unsigned char* data, unsigned int length) {
    // Whole length, restarted after a signal or a short write.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 ends the loop too, which could otherwise spin without progress.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != length) {
        LOG_ERROR << "Failed to write " << length << " bytes from fd: " << m_fd;
        m_failed = true;
    }
    IDeviceReaderWriter::Write(data, length);
}

void LinuxDeviceReaderWriter::Read(unsigned char* buffer, unsigned int length) {
    const long n = FullRead(m_fd, buffer, length);
    // Reaching the end of the data early counts as a failure here, and the rest of the buffer is
    // left as it was.
    if (n != static_cast<long>(length)) {
        LOG_ERROR << "Failed to read " << length << " from fd: " << m_fd;
        m_failed = true;
    }
    IDeviceReaderWriter::Read(buffer, length);
}

LinuxFileWriter::LinuxFileWriter(fd_holder fd)
    : IFileWriter(0), m_fd(fd ? *fd : -1), m_inner(new LinuxDeviceReaderWriter(std::move(fd))) {
    m_position = m_inner->GetFilePosition();
}

uint64_t LinuxFileWriter::GetFileSize() {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        LOG_DEBUG << "Failed to get file size: " << std::strerror(errno);
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

void LinuxFileWriter::GetTimestamp(uint64_t& change, uint64_t& access, uint64_t& modify) {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        LOG_DEBUG << "Failed to get file times: " << std::strerror(errno);
        // The caller's three values stay untouched on failure.
        return;
    }
    change = static_cast<uint64_t>(st.st_ctime);
    access = static_cast<uint64_t>(st.st_atime);
    modify = static_cast<uint64_t>(st.st_mtime);
}

// The change time is ignored because Linux offers no call to set it. A failure is only logged and
// does not set m_failed.
void LinuxFileWriter::SetLinuxTimestamp(uint64_t, uint64_t access, uint64_t modify) {
    struct timeval times[2];
    times[0].tv_sec = static_cast<time_t>(access);
    times[0].tv_usec = 0;
    times[1].tv_sec = static_cast<time_t>(modify);
    times[1].tv_usec = 0;
    if (::futimes(m_fd, times) != 0) {
        LOG_DEBUG << "Failed to update file times: " << std::strerror(errno);
    }
}

void LinuxFileWriter::SetWindowsTimestamp(uint64_t creation, uint64_t access, uint64_t write) {
    SetLinuxTimestamp(windowsEpochTimeToUnixEpochTime(creation), windowsEpochTimeToUnixEpochTime(access),
                      windowsEpochTimeToUnixEpochTime(write));
}

void LinuxFileWriter::SetWindowsFileDetails(const net::WindowsFileDetails&, uint64_t t1, uint64_t t2, uint64_t t3) {
    SetWindowsTimestamp(t1, t2, t3);
}

void LinuxFileWriter::SetLinuxFileDetails(const net::LinuxFileDetails&, uint64_t t1, uint64_t t2, uint64_t t3) {
    SetLinuxTimestamp(t1, t2, t3);
}

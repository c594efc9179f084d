/*
 * Reads whole files through raw descriptors, and checks or writes a four-byte number at a stream's
 * current position. Both read methods share one template that differs only in the container it
 * fills, and a failed open or read leaves it through a common helper that turns errno into an
 * exception. The magic number methods work on streams the caller has opened and report a mismatch
 * as a runtime_error.
 */
#include "common/FileUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <boost/system/system_error.hpp>

namespace {

void throwErrno(const std::string& what) {
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

template <class Container>
Container readWhole(const boost::filesystem::path& path) {
    Container out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        throwErrno("open " + path.string());
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any byte was read, so the same read is repeated.
            if (errno == EINTR) continue;
            // close may overwrite errno, which throwErrno reads.
            int saved = errno;
            ::close(fd);
            errno = saved;
            throwErrno("read " + path.string());
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

}  // namespace

std::vector<unsigned char> FileUtil::readFileToVector(const boost::filesystem::path& path) {
    return readWhole<std::vector<unsigned char>>(path);
}

std::string FileUtil::readFileToString(const boost::filesystem::path& path) {
    return readWhole<std::string>(path);
}

void FileUtil::verifyMagic(std::istream& in, unsigned int expected) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    in.read(reinterpret_cast<char*>(bytes), 4);
    // A short stream shows the bytes that did arrive, the rest as zero.
    unsigned int got = (unsigned(bytes[0]) << 24) | (unsigned(bytes[1]) << 16) | (unsigned(bytes[2]) << 8) | bytes[3];
    // The count matters too: a stream ending after 12 34 yields 0x12340000, which could equal the
    // expected number.
    if (in.gcount() == 4 && got == expected) return;
    std::ostringstream msg;
    msg << std::hex << "Invalid magic number (" << got << ") expected (" << expected << ")";
    throw std::runtime_error(msg.str());
}

void FileUtil::writeMagic(std::ostream& out, unsigned int magic) {
    const char bytes[4] = {char(magic >> 24), char(magic >> 16), char(magic >> 8), char(magic)};
    out.write(bytes, 4);
}

// Disk images for fuzz targets, given sparsely: the input names the image's size and the
// stretches of it that are not zero, and the image is made in memory (a memfd) so that code
// which opens a device by path reads it through /proc/self/fd.
//
// Encoding: a little-endian u32 size in 512-byte sectors (1 to kMaxSectors, taken modulo),
// then stretches of a u32 byte offset (modulo the size), a u16 length (0 ends the list) and
// that many bytes (cut at the image's end); whatever follows is left to the target.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyt { namespace fuzz {

class Bytes {
public:
    Bytes(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::size_t left() const { return m_size - m_at; }
    const uint8_t* here() const { return m_data + m_at; }
    void skip(std::size_t n) { m_at += n < left() ? n : left(); }
    uint64_t le(unsigned width) {
        uint64_t v = 0;
        for (unsigned i = 0; i < width && left() > 0; ++i) v |= uint64_t(m_data[m_at++]) << (8 * i);
        return v;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

class MemImage {
public:
    static const uint64_t kMaxSectors = 1 << 17;  // 64 MiB

    // Builds the image from the start of `in`, leaving `in` after it.
    explicit MemImage(Bytes& in) {
        m_fd = memfd_create("kyt-fuzz-image", MFD_CLOEXEC);
        m_size = ((in.le(4) % kMaxSectors) + 1) * 512;
        if (m_fd < 0 || ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) return;
        while (in.left() >= 6) {
            const uint64_t offset = in.le(4) % m_size;
            std::size_t length = static_cast<std::size_t>(in.le(2));
            if (length == 0) break;
            if (length > in.left()) length = in.left();
            if (length > m_size - offset) length = static_cast<std::size_t>(m_size - offset);
            if (pwrite(m_fd, in.here(), length, static_cast<off_t>(offset)) < 0) break;
            in.skip(length);
        }
        m_ok = true;
    }
    ~MemImage() {
        if (m_fd >= 0) close(m_fd);
    }
    MemImage(const MemImage&) = delete;
    MemImage& operator=(const MemImage&) = delete;

    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }
    uint64_t size() const { return m_size; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(m_fd); }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_ok = false;
};

}}  // namespace kyt::fuzz

/*
 * Answers which blocks of a reiserfs volume are in use by copying bits from its on-disk bitmap
 * blocks. The constructor takes the geometry from the superblock and opens the device read-only. A
 * request then passes through FetchAligned, which splits it by region, to ReadMapBlock, which
 * loads one bitmap block into m_buffer. The buffer, m_cachedBlock and the file position are shared
 * by all requests, so calls on one object must not overlap.
 */
#include "engine/LinuxReiserBlockMapReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/Exceptions.h"
#include "logging/LogStreams.h"

LinuxReiserBlockMapReader::LinuxReiserBlockMapReader(const std::string& devicePath)
    : m_path(devicePath), m_superBlock(std::make_shared<ReiserSuperBlock>(devicePath)) {
    m_blockSize = m_superBlock->GetBlockSize();
    m_blockCount = m_superBlock->GetBlockCount();
    m_superBlockNr = m_superBlock->GetSuperBlock();
    m_oldLayout = m_superBlock->IsOldLayout();
    m_buffer.assign(m_blockSize, 0);
    OpenDevice();
}

LinuxReiserBlockMapReader::~LinuxReiserBlockMapReader() { CloseDevice(); }

void LinuxReiserBlockMapReader::OpenDevice() {
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        const int err = errno;
        LOG_ERROR << "Failed to open " << m_path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not open device path.");
    }
}

void LinuxReiserBlockMapReader::CloseDevice() {
    if (m_fd == -1) return;
    if (::close(m_fd) != 0) LOG_WARN << "An error occurred while closing file: " << m_path;
    m_fd = -1;
}

// The old layout keeps the bitmaps in a row behind the superblock: with the superblock in block 2,
// region 2 has block 5. Otherwise a bitmap is its region's first block, 65536 for region 2 with
// 4096-byte blocks. Region 0 is the exception, as the formula would give block 0, ahead of the
// superblock.
uint64_t LinuxReiserBlockMapReader::BitmapBlockOf(uint64_t region) const {
    if (m_oldLayout) return m_superBlockNr + 1 + region;
    return region == 0 ? m_superBlockNr + 1 : region * m_blockSize * 8;
}

void LinuxReiserBlockMapReader::ReadMapBlock(uint64_t block) {
    if (m_cachedBlock && *m_cachedBlock == block) return;
    // Forgotten before the read, because a failed read may leave the buffer partly overwritten.
    m_cachedBlock.reset();
    if (block >= m_blockCount) {
        LOG_ERROR << "ReiserFS bitmap block " << block << " lies beyond the last block of " << m_path;
        throw FormatException("Malformed ReiserFS volume: bitmap block " + std::to_string(block) +
                              " beyond the file system");
    }
    const uint64_t offset = block * m_blockSize;
    const off_t result = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET);
    if (result < 0 || static_cast<uint64_t>(result) != offset) {
        const int err = errno;
        LOG_ERROR << "result was: " << static_cast<uint64_t>(result) << " wanted:: " << offset;
        LOG_ERROR << "Failed to seek to " << offset << " of device " << m_path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not seek on device.");
    }
    // A short read sets no errno; without this the log could show an older error.
    errno = 0;
    if (fullRead(m_fd, m_buffer.data(), m_blockSize) != static_cast<int32_t>(m_blockSize)) {
        const int err = errno;
        LOG_ERROR << "Failed to read " << m_blockSize << " bytes form device device " << m_path << ": "
                  << std::strerror(err);
        KYT_THROW(AgentException, "Could not read from device.");
    }
    m_cachedBlock = block;
}

void LinuxReiserBlockMapReader::FetchBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) {
    if (first > m_blockCount) {
        LOG_ERROR << "Requested block map for blocks out of range. Block requested: " << first
                  << " block count: " << m_blockCount;
        KYT_THROW(AgentException, "Block out of range.");
    }
    // Bitmap bytes are copied whole, from a multiple of 8.
    const unsigned shift = static_cast<unsigned>(first % 8);
    if (shift == 0) {
        FetchAligned(first, count, bits);
        return;
    }
    FetchShifted(first, count, bits, shift, m_blockCount - first,
                 [this](uint64_t& f, uint32_t& c, unsigned char* b) { FetchAligned(f, c, b); });
}

// first is a multiple of 8.
void LinuxReiserBlockMapReader::FetchAligned(uint64_t& first, uint32_t& count, unsigned char* bits) {
    // Needs first <= m_blockCount, or the subtraction wraps. The caller sees the shortened count:
    // 64 blocks from 992 of 1000 become 8.
    if (count > m_blockCount - first) count = static_cast<uint32_t>(m_blockCount - first);

    const uint64_t perBitmap = m_blockSize * 8;
    uint64_t pos = 0;
    for (uint64_t region = first / perBitmap; pos < count; ++region) {
        const uint64_t regionStart = region * perBitmap;
        const uint64_t skip = first > regionStart ? first - regionStart : 0;
        // With 4096-byte blocks, 16 blocks from 32760 take 8 from the last byte of region 0, then
        // 8 from the start of region 1. Until the last piece pos stays a multiple of 8, so pieces
        // join on byte borders.
        const uint64_t n = std::min<uint64_t>(count - pos, perBitmap - skip);
        ReadMapBlock(BitmapBlockOf(region));
        // Rounded up to whole bytes, so the last one may carry bits past count.
        std::memcpy(bits + pos / 8, m_buffer.data() + skip / 8, (n + 7) / 8);
        pos += n;
    }
}

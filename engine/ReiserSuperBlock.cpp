/*
 * Finds and validates a ReiserFS superblock, then answers queries from memory. The constructor
 * does all the device work: it tries the two possible offsets, keeps the first record with a known
 * magic, and checks its fields against each other and against the device size. The Fetch methods
 * decode fields from the kept bytes, and ReadSuper itself uses two of them before it checks their
 * values.
 */
#include "engine/ReiserSuperBlock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/ByteUtil.h"
#include "common/Exceptions.h"
#include "logging/LogStreams.h"

namespace {

// The magic starts at byte 52. The compared lengths leave out the terminating zero, so whatever
// follows the text does not matter.
bool isReiserfs35MagicString(const unsigned char* rec) { return std::memcmp(rec + 52, "ReIsErFs", 8) == 0; }
bool isReiserfs36MagicString(const unsigned char* rec) { return std::memcmp(rec + 52, "ReIsEr2Fs", 9) == 0; }
bool isReiserfsJrMagicString(const unsigned char* rec) { return std::memcmp(rec + 52, "ReIsEr3Fs", 9) == 0; }
bool is_any_reiserfs_magic_string(const unsigned char* rec) {
    return isReiserfs35MagicString(rec) || isReiserfs36MagicString(rec) || isReiserfsJrMagicString(rec);
}

}  // namespace

const uint64_t ReiserSuperBlock::kOldLayoutOffset;
const uint64_t ReiserSuperBlock::kNewLayoutOffset;
const size_t ReiserSuperBlock::kRecordSize;

ReiserSuperBlock::ReiserSuperBlock(const std::string& path)
    : ISuperBlock(path), m_buffer(kRecordSize, 0), m_super(kRecordSize, 0) {
    ReadSuper(path);
}

void ReiserSuperBlock::ReadSuper(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        const int err = errno;
        LOG_ERROR << "Failed to open device for read: " << path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not open device for read.");
    }
    // Closes the descriptor on every way out, including the throws below. It holds a reference to
    // m_fd, so the member goes back to -1 as well.
    struct Closer {
        int& fd;
        ~Closer() {
            ::close(fd);
            fd = -1;
        }
    } closer{m_fd};

    bool found = false;
    // The first match wins: a magic at 8192 ends the search and 65536 is not read.
    for (uint64_t offset : {kOldLayoutOffset, kNewLayoutOffset}) {
        if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
            const int err = errno;
            LOG_ERROR << "Failed to seek to start of device " << offset << ": " << std::strerror(err);
            KYT_THROW(AgentException, "Could not lseek to start of device.");
        }
        // A short read at the end of the device is not an error and need not set errno; clearing
        // it keeps an older error out of the message.
        errno = 0;
        if (fullRead(m_fd, m_buffer.data(), kRecordSize) != static_cast<int32_t>(kRecordSize)) {
            const int err = errno;
            LOG_ERROR << "Failed to read " << kRecordSize << " bytes form device device " << path << ": "
                      << std::strerror(err);
            KYT_THROW(AgentException, "Could not read super block from device.");
        }
        m_super = m_buffer;
        if (is_any_reiserfs_magic_string(m_super.data())) {
            m_superOffset = offset;
            found = true;
            break;
        }
    }
    if (!found) {
        LOG_ERROR << "Failed to find any valid ReiserFS super block on device: " << path;
        KYT_THROW(AgentException, "Could not find valid ReiserFS SuperBlock.");
    }

    const uint64_t blockSize = FetchBlockSize();
    const uint64_t blockCount = FetchBlockCount();
    std::string bad;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, 3000 & 2999 is not.
    // This test comes first because the next ones divide by the block size. With 4096-byte blocks
    // and offset 65536 the superblock is block 16, so the count must be at least 18.
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0)
        bad = "block size " + std::to_string(blockSize);
    else if (m_superOffset % blockSize != 0)
        bad = "superblock offset " + std::to_string(m_superOffset) + " not on a block boundary";
    else if (blockCount <= m_superOffset / blockSize + 1)
        bad = "block count " + std::to_string(blockCount);
    else if (ByteUtil::getLeU32(m_super, 4) > blockCount)
        bad = "free block count beyond the block count";
    if (bad.empty()) {
        // Asked only once the block size is known to be nonzero. When the size cannot be told,
        // this check is skipped rather than failed.
        const boost::optional<uint64_t> size = DeviceSizeOf(m_fd);
        // The division rounds down, so a partial block at the end of the device does not count.
        if (size && blockCount > *size / blockSize)
            bad = "block count " + std::to_string(blockCount) + " beyond the device size " + std::to_string(*size);
    }
    if (!bad.empty()) {
        LOG_ERROR << "Malformed ReiserFS superblock on " << path << ": " << bad;
        throw FormatException("Malformed ReiserFS superblock: " + bad);
    }
    m_superBlock = m_superOffset / blockSize;
}

uint64_t ReiserSuperBlock::FetchBlockCount() { return ByteUtil::getLeU32(m_super, 0); }
uint64_t ReiserSuperBlock::FetchBlockSize() { return ByteUtil::getLeU16(m_super, 44); }
uint64_t ReiserSuperBlock::FetchFreeBlockCount() { return ByteUtil::getLeU32(m_super, 4); }
uint64_t ReiserSuperBlock::FetchAllocatedBlockCount() {
    // ReadSuper has refused a free count above the block count, so the subtraction does not wrap.
    return static_cast<uint32_t>(ByteUtil::getLeU32(m_super, 0) - ByteUtil::getLeU32(m_super, 4));
}
uint64_t ReiserSuperBlock::GetSuperBlock() { return m_superBlock; }

boost::optional<uint16_t> ReiserSuperBlock::GetMountCount() const {
    if (isReiserfs35MagicString(m_super.data())) return boost::none;
    return ByteUtil::getLeU16(m_super, 116);
}

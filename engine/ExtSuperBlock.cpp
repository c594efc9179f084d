/*
 * Reads the start of an ext device once, checks its superblock and then answers questions about
 * the block group layout from the stored fields. The constructor runs ReadSuper, which has
 * PopulateBuffer fill m_buffer, copies the superblock into m_super, decodes the fields and checks
 * them, so a bad volume ends in an exception and not in a half-built object. The group methods
 * divide by those fields, and ReadSuper itself calls some of them, so the checks on block counts
 * and descriptor size must come before these calls.
 */
#include "engine/ExtSuperBlock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/ByteUtil.h"
#include "common/Exceptions.h"
#include "logging/LogStreams.h"

namespace {

const size_t kBufferSize = 10240;
const size_t kSuperOffset = 1024;
const size_t kSuperSize = 1024;

// Does not return, so the checks in ReadSuper need no else branch. The path goes to the log only,
// not into the exception text.
void malformed(const std::string& path, const std::string& what) {
    LOG_ERROR << "Malformed ext superblock on " << path << ": " << what;
    throw FormatException("Malformed ext superblock: " + what);
}

}  // namespace

ExtSuperBlock::ExtSuperBlock(const std::string& path)
    : ISuperBlock(path), m_buffer(kBufferSize, 0), m_super(kSuperSize, 0) {
    ReadSuper(path);
}

void ExtSuperBlock::PopulateBuffer(const std::string& path) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        // errno is saved first because the logging calls may change it.
        const int err = errno;
        LOG_ERROR << "Failed to open device for read: " << path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not open device for read.");
    }
    LOG_DEBUG << "PopulateBuffer: opening: " << path << " --> " << m_fd;
    // Closes the descriptor on the normal way out and on the throws below, and resets m_fd to -1.
    // It is made only after open has succeeded.
    struct Closer {
        int& fd;
        const std::string& path;
        ~Closer() {
            LOG_DEBUG << "PopulateBuffer: closing: " << path << " --> " << fd;
            ::close(fd);
            fd = -1;
        }
    } closer{m_fd, path};

    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        LOG_ERROR << "Failed to seek to start of device " << path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not lseek to start of device.");
    }
    // A short read sets no errno, so clearing it keeps the log from showing the error of an
    // earlier call.
    errno = 0;
    if (fullRead(m_fd, m_buffer.data(), kBufferSize) != static_cast<int32_t>(kBufferSize)) {
        const int err = errno;
        LOG_ERROR << "Failed to read " << kBufferSize << " bytes form device device " << path << ": "
                  << std::strerror(err);
        KYT_THROW(AgentException, "Could not read super block from device.");
    }
    // Has to run before closer goes out of scope, while the descriptor is still open.
    m_deviceSize = DeviceSizeOf(m_fd);
}

void ExtSuperBlock::ReadSuper(const std::string& path) {
    PopulateBuffer(path);
    std::memcpy(m_super.data(), m_buffer.data() + kSuperOffset, kSuperSize);
    const ByteUtil::Buffer& s = m_super;

    if (ByteUtil::getLeU16(s, 56) != 0xEF53) {
        LOG_ERROR << "Device has bad EXT magic: " << path;
        KYT_THROW(AgentException, "Bad Ext magic.");
    }

    m_inodesCount = ByteUtil::getLeU32(s, 0);
    m_compat = ByteUtil::getLeU32(s, 92);
    m_incompat = ByteUtil::getLeU32(s, 96);
    m_roCompat = ByteUtil::getLeU32(s, 100);
    // The feature words must be loaded before this test, which decides whether the upper halves of
    // the counts are used.
    const bool is64 = HasIncompatFeature(ext::INCOMPAT_64BIT);
    m_blocksCount = ByteUtil::getLeU32(s, 4);
    m_freeBlocks = ByteUtil::getLeU32(s, 12);
    // With the 64-bit feature the counts have a second 32-bit half: upper 1 and lower 0 make
    // 4294967296 blocks.
    if (is64) {
        m_blocksCount |= static_cast<uint64_t>(ByteUtil::getLeU32(s, 336)) << 32;
        m_freeBlocks |= static_cast<uint64_t>(ByteUtil::getLeU32(s, 344)) << 32;
    }
    m_firstDataBlock = ByteUtil::getLeU32(s, 20);
    m_mountTime = ByteUtil::getLeU32(s, 44);
    m_mountCount = ByteUtil::getLeU16(s, 52);
    const uint32_t logBlockSize = ByteUtil::getLeU32(s, 24);
    m_blocksPerGroup = ByteUtil::getLeU32(s, 32);
    m_firstMetaBg = ByteUtil::getLeU32(s, 260);
    m_reservedGdt = ByteUtil::getLeU16(s, 206);
    m_backupBgs[0] = ByteUtil::getLeU32(s, 588);
    m_backupBgs[1] = ByteUtil::getLeU32(s, 592);

    // Unknown features are only logged and decoding goes on; the malformed checks below are what
    // refuse a volume.
    const uint32_t unsupportedIncompat = m_incompat & ~ext::INCOMPAT_SUPPORTED;
    if (unsupportedIncompat != 0)
        LOG_ERROR << "Ext filesystem has unsupported features (" << unsupportedIncompat << ")";
    const uint32_t unsupportedRo = m_roCompat & ext::RO_COMPAT_UNSUPPORTED;
    if (unsupportedRo != 0)
        LOG_ERROR << "Ext filesytem has unsupported read only features (" << unsupportedRo << ") (" << m_roCompat
                  << ") (" << (~ext::RO_COMPAT_UNSUPPORTED) << ")";

    // Every value the group arithmetic divides by or indexes with is checked here.
    if (logBlockSize > 6) malformed(path, "block size shift " + std::to_string(logBlockSize));
    // The shift is at most 6 here, so block sizes run from 1024 to 65536 bytes. A shift of 2 gives
    // 4096, whose one-block bitmap has 32768 bits and so limits the blocks per group to 32768
    // without bigalloc.
    m_blockSize = 1024u << logBlockSize;
    // Under bigalloc a bitmap bit is a cluster; the map reader refuses such volumes.
    const uint64_t bitsPerBitmap = static_cast<uint64_t>(8) * m_blockSize *
                                   (HasReadOnlyCompatFeature(ext::RO_COMPAT_BIGALLOC) ? 1u << 16 : 1u);
    // 256 is the smallest group that mke2fs makes; smaller ones only serve to multiply the groups.
    if (m_blocksPerGroup < 256 || m_blocksPerGroup % 8 != 0 || m_blocksPerGroup > bitsPerBitmap)
        malformed(path, "blocks per group " + std::to_string(m_blocksPerGroup));
    if (m_blocksCount == 0) malformed(path, "block count 0");
    // Afterwards at least one block follows the first data block, so the subtraction in
    // GetGroupDescCount cannot wrap and there is at least one group.
    if (m_firstDataBlock > 1 || m_firstDataBlock >= m_blocksCount)
        malformed(path, "first data block " + std::to_string(m_firstDataBlock));
    // Keeps the subtraction in FetchAllocatedBlockCount from wrapping.
    if (m_freeBlocks > m_blocksCount) malformed(path, "free block count beyond the block count");
    if (is64) {
        m_descSize = ByteUtil::getLeU16(s, 254);
        // A power of two has no bit in common with itself less one. The upper limit equals the
        // smallest block size, so GetDescPerBlock cannot become 0 for these volumes.
        if (m_descSize < 64 || m_descSize > 1024 || (m_descSize & (m_descSize - 1)) != 0)
            malformed(path, "group descriptor size " + std::to_string(m_descSize));
    }
    // Dividing the device size avoids the overflow that multiplying the block count could cause.
    // An unknown device size skips the check.
    if (m_deviceSize && m_blocksCount > *m_deviceSize / m_blockSize)
        malformed(path, "block count " + std::to_string(m_blocksCount) + " beyond the device size " +
                            std::to_string(*m_deviceSize));

    const uint32_t revLevel = ByteUtil::getLeU32(s, 76);
    // Revision 0 has fixed inodes of 128 bytes and no size field to read.
    const uint32_t inodeSize = revLevel == 0 ? 128 : ByteUtil::getLeU16(s, 88);
    const uint32_t inodesPerGroup = ByteUtil::getLeU32(s, 40);
    if (inodeSize < 128 || inodeSize > m_blockSize || (inodeSize & (inodeSize - 1)) != 0)
        malformed(path, "inode size " + std::to_string(inodeSize));
    // Rounded up to whole blocks: 8192 inodes of 256 bytes take 512 blocks of 4096.
    m_inodeTableBlocks = (static_cast<uint64_t>(inodesPerGroup) * inodeSize + m_blockSize - 1) / m_blockSize;

    // The counts must agree with each other, so that the group arithmetic describes metadata
    // that is really on the device rather than whatever a crafted superblock claims.
    const uint64_t groups = GetGroupDescCount();
    // A group's inode bitmap is one block, so 4096-byte blocks allow at most 32768 inodes per
    // group.
    if (inodesPerGroup == 0 || inodesPerGroup > 8ull * m_blockSize)
        malformed(path, "inodes per group " + std::to_string(inodesPerGroup));
    if (static_cast<uint64_t>(inodesPerGroup) * groups != m_inodesCount)
        malformed(path, "inode count " + std::to_string(m_inodesCount) + " is not " + std::to_string(groups) +
                            " groups of " + std::to_string(inodesPerGroup) + " inodes");
    const uint64_t descBlocks = GetGroupDescBlockCount();
    const bool metaBg = HasIncompatFeature(ext::INCOMPAT_META_BG);
    if (metaBg && m_firstMetaBg > descBlocks)
        malformed(path, "first meta block group " + std::to_string(m_firstMetaBg) + " beyond the " +
                            std::to_string(descBlocks) + " group descriptor blocks");
    // The superblock, the descriptor blocks that follow it and the reserved ones must fit in
    // a group (every backup group holds a copy), and so on the device.
    const uint64_t tableBlocks = 1 + (metaBg ? m_firstMetaBg : descBlocks) + m_reservedGdt;
    // The second test matters when the volume is shorter than one full group.
    if (tableBlocks > m_blocksPerGroup || m_firstDataBlock + tableBlocks > m_blocksCount)
        malformed(path, "group descriptor table of " + std::to_string(tableBlocks - 1) +
                            " blocks does not fit in a group of " + std::to_string(m_blocksPerGroup) + " blocks");
}

uint64_t ExtSuperBlock::FetchAllocatedBlockCount() { return m_blocksCount - m_freeBlocks; }

uint32_t ExtSuperBlock::GetBlocksPerGroup() { return m_blocksPerGroup; }
uint32_t ExtSuperBlock::GetFirstDataBlock() { return m_firstDataBlock; }

// Rounds up, as the last group may be short: 100000 blocks from block 0 in groups of 32768 make 4
// groups.
uint64_t ExtSuperBlock::GetGroupDescCount() {
    return (m_blocksCount - m_firstDataBlock + m_blocksPerGroup - 1) / m_blocksPerGroup;
}

uint32_t ExtSuperBlock::GetDescPerBlock() { return m_blockSize / m_descSize; }

uint64_t ExtSuperBlock::GetGroupDescBlockCount() {
    return (GetGroupDescCount() + GetDescPerBlock() - 1) / GetDescPerBlock();
}

bool ExtSuperBlock::HasReadOnlyCompatFeature(uint32_t mask) { return (m_roCompat & mask) != 0; }

// Tells whether a is a power of b by dividing until 1 is left: 49 by 7 goes 7, 1 and passes, while
// 21 by 3 stops at 7. b must be at least 2, or the loop would not end for larger a.
bool ExtSuperBlock::TestRoot(uint64_t a, uint64_t b) {
    if (a == 0) return true;
    while (a != 1) {
        if (a % b != 0) return false;
        a /= b;
    }
    return true;
}

// The two listed backup groups take precedence over the sparse_super rule. Under that rule groups
// 1, 9, 25 and 49 hold a copy, but 12 and 15 do not; even groups drop out early because powers of
// 3, 5 and 7 are odd.
bool ExtSuperBlock::BgHasSuper(uint64_t group) {
    if (group == 0) return true;
    if (HasCompatFeature(ext::COMPAT_SPARSE_SUPER2)) return group == m_backupBgs[0] || group == m_backupBgs[1];
    if (group <= 1 || !HasReadOnlyCompatFeature(ext::RO_COMPAT_SPARSE_SUPER)) return true;
    if (group % 2 == 0) return false;
    return TestRoot(group, 3) || TestRoot(group, 5) || TestRoot(group, 7);
}

// Gives the block holding descriptor block number index, for the copy that belongs to the group
// starting at groupBlock. In the classic layout the table follows the superblock: index 2 at group
// block 32768 is block 32771.
uint64_t ExtSuperBlock::GetDescBlockLoc(uint64_t groupBlock, uint64_t index) {
    if (!HasIncompatFeature(ext::INCOMPAT_META_BG) || index < m_firstMetaBg) return groupBlock + index + 1;
    // The first group that this descriptor block describes: with 64 descriptors per block, index 3
    // starts at group 192, which is block 6291456 for groups of 32768 blocks from block 0.
    const uint64_t g = static_cast<uint64_t>(GetDescPerBlock()) * index;
    uint64_t location = m_firstDataBlock + static_cast<uint64_t>(m_blocksPerGroup) * g;
    bool hasSuper = BgHasSuper(g);
    // For a groupBlock other than the first, the copy in the next group is taken, block 6324224 in
    // that example, unless that would lie beyond the volume. hasSuper is worked out again because
    // a superblock copy there shifts the descriptors by one block.
    if (groupBlock != m_firstDataBlock && location + hasSuper + m_blocksPerGroup < m_blocksCount) {
        location += m_blocksPerGroup;
        hasSuper = BgHasSuper(g + 1);
    }
    return location + (hasSuper ? 1 : 0);
}

#include "engine/LinuxExt3BlockMapReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/ByteUtil.h"
#include "common/Exceptions.h"
#include "logging/LogStreams.h"

namespace {

const uint16_t BG_BLOCK_UNINIT = 0x2;

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

LinuxExt3BlockMapReader::LinuxExt3BlockMapReader(const std::string& path)
    : m_path(path), m_superBlock(std::make_shared<ExtSuperBlock>(path)) {
    m_blockSize = m_superBlock->GetBlockSize();
    m_blockCount = m_superBlock->GetBlockCount();

    const uint32_t incompat = m_superBlock->GetIncompatFeatures();
    const uint32_t badIncompat = (incompat & ~ext::INCOMPAT_SUPPORTED) | (incompat & ext::INCOMPAT_JOURNAL_DEV);
    const uint32_t badRo = m_superBlock->GetReadOnlyCompatFeatures() & ext::RO_COMPAT_UNSUPPORTED;
    if (badIncompat != 0 || badRo != 0) {
        LOG_ERROR << "Cannot read the block map of " << path << ": unsupported ext features (incompatible "
                  << badIncompat << ", read-only " << badRo << ")";
        KYT_THROW(AgentException, "Ext filesystem features not supported by the block map reader.");
    }
    if (m_superBlock->GetGroupDescBlockCount() == 0 ||
        m_superBlock->GetDescBlockLoc(m_superBlock->GetFirstDataBlock(), 0) >= m_blockCount) {
        LOG_ERROR << "Malformed ext group descriptor table on " << path;
        throw FormatException("Malformed ext superblock: group descriptor table outside the file system");
    }
    m_descBuffer.assign(m_blockSize, 0);
    m_mapBuffer.assign(m_blockSize, 0);
    OpenDevice();
}

LinuxExt3BlockMapReader::~LinuxExt3BlockMapReader() { CloseDevice(); }

void LinuxExt3BlockMapReader::OpenDevice() {
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        const int err = errno;
        LOG_ERROR << "Failed to open " << m_path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not open device path.");
    }
    LOG_DEBUG << "LinuxExt3BlockMapReader: opening : " << m_path << " -> " << m_fd;
}

void LinuxExt3BlockMapReader::CloseDevice() {
    if (m_fd == -1) return;
    LOG_DEBUG << "LinuxExt3BlockMapReader: closing : " << m_path << " --> " << m_fd;
    if (::close(m_fd) != 0) LOG_WARN << "An error occurred while closing file: " << m_path;
    m_fd = -1;
}

void LinuxExt3BlockMapReader::ReadBlock(uint64_t block, std::vector<unsigned char>& buffer,
                                        boost::optional<uint64_t>& cached) {
    if (cached && *cached == block) return;
    cached.reset();
    if (block >= m_blockCount) {
        LOG_ERROR << "Ext metadata block " << block << " lies beyond the last block " << m_blockCount - 1
                  << " of " << m_path;
        throw FormatException("Malformed ext group descriptor: block " + std::to_string(block) +
                              " beyond the file system");
    }
    const uint64_t offset = block * m_blockSize;
    const off_t result = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET);
    if (result < 0 || static_cast<uint64_t>(result) != offset) {
        const int err = errno;
        if (&buffer == &m_mapBuffer)
            LOG_ERROR << "result was: " << static_cast<uint64_t>(result) << " wanted:: " << offset;
        LOG_ERROR << "Failed to seek to " << offset << " of device " << m_path << ": " << std::strerror(err);
        KYT_THROW(AgentException, "Could not seek on device.");
    }
    errno = 0;
    if (fullRead(m_fd, buffer.data(), m_blockSize) != static_cast<int32_t>(m_blockSize)) {
        const int err = errno;
        LOG_ERROR << "Failed to read " << m_blockSize << " bytes form device device " << m_path << ": "
                  << std::strerror(err);
        KYT_THROW(AgentException, "Could not read from device.");
    }
    cached = block;
}

void LinuxExt3BlockMapReader::ReadDescBlock(uint64_t block) { ReadBlock(block, m_descBuffer, m_cachedDescBlock); }

void LinuxExt3BlockMapReader::ReadMapBlock(uint64_t block) { ReadBlock(block, m_mapBuffer, m_cachedMapBlock); }

LinuxExt3BlockMapReader::Descriptor LinuxExt3BlockMapReader::ParseDescriptor(const unsigned char* p) const {
    Descriptor d;
    d.blockBitmap = le32(p + 0);
    d.inodeBitmap = le32(p + 4);
    d.inodeTable = le32(p + 8);
    d.flags = static_cast<uint16_t>(p[18] | p[19] << 8);
    if (m_superBlock->GetDescSize() >= 64) {
        d.blockBitmap |= static_cast<uint64_t>(le32(p + 32)) << 32;
        d.inodeBitmap |= static_cast<uint64_t>(le32(p + 36)) << 32;
        d.inodeTable |= static_cast<uint64_t>(le32(p + 40)) << 32;
    }
    return d;
}

LinuxExt3BlockMapReader::Descriptor LinuxExt3BlockMapReader::GetDescriptor(uint64_t group) {
    const uint64_t perBlock = m_superBlock->GetDescPerBlock();
    ReadDescBlock(m_superBlock->GetDescBlockLoc(m_superBlock->GetFirstDataBlock(), group / perBlock));
    return ParseDescriptor(m_descBuffer.data() + (group % perBlock) * m_superBlock->GetDescSize());
}

// Sets the bits of blocks runFirst..runFirst+runLen-1 that fall in lo..hi; bit 0 is block lo.
void LinuxExt3BlockMapReader::MarkRange(uint64_t lo, uint64_t hi, uint64_t runFirst, uint64_t runLen,
                                        unsigned char* bits) const {
    if (runLen == 0) return;
    const uint64_t runLast = runFirst + runLen - 1;
    const uint64_t a = std::max(lo, runFirst);
    const uint64_t b = std::min(hi, runLast);
    for (uint64_t block = a; block <= b && a <= b; ++block) {
        const uint64_t i = block - lo;
        bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    }
}

// A BLOCK_UNINIT group's bitmap was never written: the file system counts as used only
// the group's superblock copy, descriptor copies and reserved descriptor blocks, and its own
// bitmaps and inode table where they lie inside the group. (A group that holds another
// group's metadata is never BLOCK_UNINIT: the file system clears the flag when it puts it
// there.) So the cost is that of this group alone, whatever the number of groups.
void LinuxExt3BlockMapReader::FillUninitGroup(uint64_t group, const Descriptor& desc, uint64_t first, uint64_t n,
                                              unsigned char* bits) {
    std::memset(bits, 0, (n + 7) / 8);
    const uint64_t last = first + n - 1;
    ExtSuperBlock& sb = *m_superBlock;
    const uint64_t groupStart = sb.GetFirstDataBlock() + static_cast<uint64_t>(sb.GetBlocksPerGroup()) * group;

    const bool hasSuper = sb.BgHasSuper(group);
    if (hasSuper) MarkRange(first, last, groupStart, 1, bits);
    const uint64_t perBlock = sb.GetDescPerBlock();
    const bool metaBg = sb.HasIncompatFeature(ext::INCOMPAT_META_BG);
    if (!metaBg || group / perBlock < sb.GetFirstMetaBg()) {
        const uint64_t oldDescBlocks =
            metaBg ? sb.GetFirstMetaBg() : sb.GetGroupDescBlockCount() + sb.GetReservedGdtBlocks();
        if (hasSuper) MarkRange(first, last, groupStart + 1, oldDescBlocks, bits);
    } else {
        const uint64_t r = group % perBlock;
        if (r == 0 || r == 1 || r == perBlock - 1) MarkRange(first, last, groupStart + (hasSuper ? 1 : 0), 1, bits);
    }

    // MarkRange clips each run to first..last, which lies inside this group.
    MarkRange(first, last, desc.blockBitmap, 1, bits);
    MarkRange(first, last, desc.inodeBitmap, 1, bits);
    MarkRange(first, last, desc.inodeTable, sb.GetInodeTableBlocks(), bits);
}

void LinuxExt3BlockMapReader::FetchBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) {
    if (first > m_blockCount) {
        LOG_ERROR << "Requested block map for blocks out of range. Block requested: " << first
                  << " block count: " << m_blockCount;
        KYT_THROW(AgentException, "Block out of range.");
    }
    // Bitmap bytes are copied whole, from a block a multiple of 8 past the first data block.
    const uint64_t fdb = m_superBlock->GetFirstDataBlock();
    const unsigned shift = first == 0 ? 0 : static_cast<unsigned>((first - fdb) % 8);
    if (shift == 0) {
        FetchAligned(first, count, bits);
        return;
    }
    FetchShifted(first, count, bits, shift, m_blockCount - first,
                 [this](uint64_t& f, uint32_t& c, unsigned char* b) { FetchAligned(f, c, b); });
}

// first is 0 or a multiple of 8 past the first data block.
void LinuxExt3BlockMapReader::FetchAligned(uint64_t& first, uint32_t& count, unsigned char* bits) {
    ExtSuperBlock& sb = *m_superBlock;
    const uint64_t fdb = sb.GetFirstDataBlock();
    if (count == 0) return;
    if (first == 0 && fdb != 0) {
        bits[0] = 0xFF;
        count = static_cast<uint32_t>(fdb);
        return;
    }
    // The map ends with the file system's last block.
    if (count > m_blockCount - first) count = static_cast<uint32_t>(m_blockCount - first);

    const uint64_t perGroup = sb.GetBlocksPerGroup();
    const bool uninitValid = sb.HasGroupChecksums();
    uint64_t pos = 0;
    for (uint64_t g = (first - fdb) / perGroup; pos < count; ++g) {
        const uint64_t groupStart = perGroup * g + fdb;
        const uint64_t skip = groupStart < first ? first - groupStart : 0;
        const uint64_t n = std::min<uint64_t>(perGroup - skip, count - pos);
        const Descriptor d = GetDescriptor(g);
        if (uninitValid && (d.flags & BG_BLOCK_UNINIT)) {
            FillUninitGroup(g, d, groupStart + skip, n, bits + pos / 8);
        } else {
            if (d.blockBitmap == 0) {
                LOG_ERROR << "Group " << g << " of " << m_path << " has no block bitmap";
                throw FormatException("Malformed ext group descriptor: group " + std::to_string(g) +
                                      " has no block bitmap");
            }
            ReadMapBlock(d.blockBitmap);
            std::memcpy(bits + pos / 8, m_mapBuffer.data() + skip / 8, (n + 7) / 8);
        }
        pos += n;
    }
    count = static_cast<uint32_t>(pos);
}

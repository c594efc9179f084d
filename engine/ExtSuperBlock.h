// ExtSuperBlock: the superblock of an ext2/3/4 volume with the block-group geometry that
// the used-block map reader walks (32-byte descriptors, or s_desc_size under 64bit).
#pragma once

#include <vector>

#include "engine/SuperBlock.h"

namespace ext {
// Feature bits of the ext2/ext4 format.
const uint32_t COMPAT_SPARSE_SUPER2 = 0x200;
const uint32_t INCOMPAT_JOURNAL_DEV = 0x8;
const uint32_t INCOMPAT_META_BG = 0x10;
const uint32_t INCOMPAT_64BIT = 0x80;
const uint32_t RO_COMPAT_SPARSE_SUPER = 0x1;
const uint32_t RO_COMPAT_GDT_CSUM = 0x10;
const uint32_t RO_COMPAT_HAS_SNAPSHOT = 0x80;
const uint32_t RO_COMPAT_BIGALLOC = 0x200;
const uint32_t RO_COMPAT_METADATA_CSUM = 0x400;
// Incompatible features whose volumes the used-block map reader reads correctly.
const uint32_t INCOMPAT_SUPPORTED = 0x1 | 0x2 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 |
                                   0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000;
// Read-only features that change the meaning of the block bitmaps.
const uint32_t RO_COMPAT_UNSUPPORTED = RO_COMPAT_HAS_SNAPSHOT | RO_COMPAT_BIGALLOC;
}  // namespace ext

class ExtSuperBlock : public ISuperBlock {
public:
    // Reads the first 10240 bytes of the device; AgentException on I/O failure or bad
    // magic, FormatException on a malformed superblock.
    explicit ExtSuperBlock(const std::string& path);

    virtual uint32_t GetBlocksPerGroup();
    virtual uint32_t GetFirstDataBlock();
    virtual uint64_t GetGroupDescCount();
    virtual uint64_t GetGroupDescBlockCount();
    virtual uint32_t GetDescPerBlock();
    // Block of descriptor block `index` (the primary table when groupBlock is s_first_data_block).
    virtual uint64_t GetDescBlockLoc(uint64_t groupBlock, uint64_t index);
    virtual bool HasReadOnlyCompatFeature(uint32_t mask);

    bool HasIncompatFeature(uint32_t mask) const { return (m_incompat & mask) != 0; }
    bool HasCompatFeature(uint32_t mask) const { return (m_compat & mask) != 0; }
    // Group descriptors carry checksums, so BLOCK_UNINIT is valid.
    bool HasGroupChecksums() const { return (m_roCompat & (ext::RO_COMPAT_GDT_CSUM | ext::RO_COMPAT_METADATA_CSUM)) != 0; }
    uint32_t GetDescSize() const { return m_descSize; }
    uint32_t GetReservedGdtBlocks() const { return m_reservedGdt; }
    uint32_t GetFirstMetaBg() const { return m_firstMetaBg; }
    uint64_t GetInodeTableBlocks() const { return m_inodeTableBlocks; }
    uint32_t GetIncompatFeatures() const { return m_incompat; }
    uint32_t GetReadOnlyCompatFeatures() const { return m_roCompat; }
    // s_mnt_count and s_mtime: the mounts since the last check and the time of the last one.
    uint32_t GetMountCount() const { return m_mountCount; }
    uint32_t GetLastMountTime() const { return m_mountTime; }

    bool BgHasSuper(uint64_t group);
    static bool TestRoot(uint64_t a, uint64_t b);

protected:
    uint64_t FetchBlockCount() override { return m_blocksCount; }
    uint64_t FetchBlockSize() override { return m_blockSize; }
    uint64_t FetchFreeBlockCount() override { return m_freeBlocks; }
    uint64_t FetchAllocatedBlockCount() override;
    uint64_t FetchUsedInodeCount() override { return m_inodesCount; }

private:
    void PopulateBuffer(const std::string& path);
    void ReadSuper(const std::string& path);

    int m_fd = -1;
    std::vector<unsigned char> m_buffer;
    std::vector<unsigned char> m_super;
    boost::optional<uint64_t> m_deviceSize;

    uint32_t m_inodesCount = 0;
    uint64_t m_blocksCount = 0;
    uint64_t m_freeBlocks = 0;
    uint32_t m_firstDataBlock = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_blocksPerGroup = 0;
    uint32_t m_compat = 0, m_incompat = 0, m_roCompat = 0;
    uint32_t m_mountCount = 0, m_mountTime = 0;
    uint32_t m_firstMetaBg = 0;
    uint32_t m_descSize = 32;
    uint32_t m_reservedGdt = 0;
    uint64_t m_inodeTableBlocks = 0;
    uint32_t m_backupBgs[2] = {0, 0};
};

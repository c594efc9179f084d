// LinuxExt3BlockMapReader: the used-block map of an ext2/3/4 volume, read group by group
// from the on-disk block bitmaps through the group descriptor table.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <boost/optional.hpp>

#include "engine/BlockMapReader.h"
#include "engine/ExtSuperBlock.h"

class LinuxExt3BlockMapReader : public IBlockMapReader {
public:
    // Refuses (AgentException) a volume whose features would make the map wrong.
    explicit LinuxExt3BlockMapReader(const std::string& path);
    ~LinuxExt3BlockMapReader() override;
    LinuxExt3BlockMapReader(const LinuxExt3BlockMapReader&) = delete;
    LinuxExt3BlockMapReader& operator=(const LinuxExt3BlockMapReader&) = delete;

    const std::shared_ptr<ExtSuperBlock>& SuperBlock() const { return m_superBlock; }

protected:
    void FetchBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) override;

private:
    struct Descriptor {
        uint64_t blockBitmap;
        uint64_t inodeBitmap;
        uint64_t inodeTable;
        uint16_t flags;
    };

    void OpenDevice();
    void CloseDevice();
    void FetchAligned(uint64_t& first, uint32_t& count, unsigned char* bits);
    void ReadDescBlock(uint64_t block);
    void ReadMapBlock(uint64_t block);
    void ReadBlock(uint64_t block, std::vector<unsigned char>& buffer, boost::optional<uint64_t>& cached);
    Descriptor GetDescriptor(uint64_t group);
    Descriptor ParseDescriptor(const unsigned char* p) const;
    // Bits of a BLOCK_UNINIT group's blocks first..first+n-1 that the file system uses.
    void FillUninitGroup(uint64_t group, const Descriptor& desc, uint64_t first, uint64_t n, unsigned char* bits);
    void MarkRange(uint64_t lo, uint64_t hi, uint64_t runFirst, uint64_t runLen, unsigned char* bits) const;

    std::string m_path;
    int m_fd = -1;
    std::shared_ptr<ExtSuperBlock> m_superBlock;
    uint64_t m_blockSize;
    uint64_t m_blockCount;
    boost::optional<uint64_t> m_cachedDescBlock;
    std::vector<unsigned char> m_descBuffer;
    boost::optional<uint64_t> m_cachedMapBlock;
    std::vector<unsigned char> m_mapBuffer;
};

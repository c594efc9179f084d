// LinuxReiserBlockMapReader: the used-block map of a reiserfs volume, read from its bitmap
// blocks (one per B * 8 blocks of the volume).
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <boost/optional.hpp>

#include "engine/BlockMapReader.h"
#include "engine/ReiserSuperBlock.h"

class LinuxReiserBlockMapReader : public IBlockMapReader {
public:
    explicit LinuxReiserBlockMapReader(const std::string& devicePath);
    ~LinuxReiserBlockMapReader() override;
    LinuxReiserBlockMapReader(const LinuxReiserBlockMapReader&) = delete;
    LinuxReiserBlockMapReader& operator=(const LinuxReiserBlockMapReader&) = delete;

    const std::shared_ptr<ReiserSuperBlock>& SuperBlock() const { return m_superBlock; }
    // The block holding the bitmap of region k (blocks k*B*8 .. (k+1)*B*8-1).
    uint64_t BitmapBlockOf(uint64_t region) const;

protected:
    void FetchBlockMapSegment(uint64_t& first, uint32_t& count, unsigned char* bits) override;

private:
    void FetchAligned(uint64_t& first, uint32_t& count, unsigned char* bits);
    void ReadMapBlock(uint64_t block);
    void OpenDevice();
    void CloseDevice();

    std::string m_path;
    int m_fd = -1;
    std::shared_ptr<ReiserSuperBlock> m_superBlock;
    boost::optional<uint64_t> m_cachedBlock;
    std::vector<unsigned char> m_buffer;
    uint64_t m_blockSize;
    uint64_t m_blockCount;
    uint64_t m_superBlockNr;
    bool m_oldLayout;
};

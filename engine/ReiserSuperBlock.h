// ReiserSuperBlock: the superblock of a reiserfs volume, found at byte 65536 (new layout)
// or 8192 (old layout).
#pragma once

#include <vector>

#include "engine/SuperBlock.h"

class ReiserSuperBlock : public ISuperBlock {
public:
    static const uint64_t kOldLayoutOffset = 8192;
    static const uint64_t kNewLayoutOffset = 65536;
    static const size_t kRecordSize = 204;

    // AgentException on I/O failure or no magic; FormatException on a malformed record.
    explicit ReiserSuperBlock(const std::string& path);

    // The number of the block that holds the superblock.
    virtual uint64_t GetSuperBlock();
    // True when the superblock was found at 8192: the bitmap blocks follow it one after another.
    bool IsOldLayout() const { return m_superOffset == kOldLayoutOffset; }
    // s_mnt_count of the 3.6 superblock (also of the relocated-journal one); none under the
    // 3.5 magic, whose record ends before it.
    boost::optional<uint16_t> GetMountCount() const;

protected:
    uint64_t FetchBlockCount() override;
    uint64_t FetchBlockSize() override;
    uint64_t FetchFreeBlockCount() override;
    uint64_t FetchAllocatedBlockCount() override;
    uint64_t FetchUsedInodeCount() override { return 0; }

private:
    void ReadSuper(const std::string& path);

    int m_fd = -1;
    std::vector<unsigned char> m_buffer;
    std::vector<unsigned char> m_super;
    uint64_t m_superOffset = 0;
    uint64_t m_superBlock = 0;
};

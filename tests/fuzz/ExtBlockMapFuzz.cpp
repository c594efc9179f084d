// Fuzz target: the ext2/3/4 superblock and the ext used-block map reader on an image given
// sparsely (FuzzImage.h), then requests checked as BlockMapReaderFuzz.h says; the
// superblock's geometry answers stay consistent with one another.
#include "engine/ExtSuperBlock.h"
#include "engine/LinuxExt3BlockMapReader.h"
#include "tests/fuzz/BlockMapReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    kyt::fuzz::FuzzReader<LinuxExt3BlockMapReader>(
        data, size,
        [](const std::string& path) {
            // The superblock alone first: every answer of its geometry.
            ExtSuperBlock sb(path);
            const uint64_t blockSize = sb.GetBlockSize();
            KYT_FUZZ_CHECK(blockSize >= 1024 && (blockSize & (blockSize - 1)) == 0);
            KYT_FUZZ_CHECK(sb.GetBlocksPerGroup() > 0);
            KYT_FUZZ_CHECK(sb.GetDescPerBlock() > 0 && sb.GetDescPerBlock() * sb.GetDescSize() <= blockSize);
            KYT_FUZZ_CHECK(sb.GetGroupDescCount() * sb.GetBlocksPerGroup() + sb.GetFirstDataBlock() >=
                           sb.GetBlockCount());
            KYT_FUZZ_CHECK(sb.GetGroupDescBlockCount() * sb.GetDescPerBlock() >= sb.GetGroupDescCount());
            for (uint64_t i = 0; i < sb.GetGroupDescBlockCount() && i < 64; ++i)
                (void)sb.GetDescBlockLoc(sb.GetFirstDataBlock(), i);
            for (uint64_t g = 0; g < sb.GetGroupDescCount() && g < 64; ++g) (void)sb.BgHasSuper(g);
            (void)sb.GetFreeBlockCount();
            (void)sb.GetAllocatedBlockCount();
            return std::unique_ptr<LinuxExt3BlockMapReader>(new LinuxExt3BlockMapReader(path));
        },
        [](LinuxExt3BlockMapReader& r) { return r.SuperBlock()->GetBlockCount(); });
    return 0;
}

// Fuzz target: the reiserfs superblock and the reiserfs used-block map reader on an image
// given sparsely (FuzzImage.h), then requests checked as BlockMapReaderFuzz.h says.
#include "engine/LinuxReiserBlockMapReader.h"
#include "engine/ReiserSuperBlock.h"
#include "tests/fuzz/BlockMapReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    kyt::fuzz::FuzzReader<LinuxReiserBlockMapReader>(
        data, size,
        [](const std::string& path) {
            ReiserSuperBlock sb(path);
            const uint64_t blockSize = sb.GetBlockSize();
            KYT_FUZZ_CHECK(blockSize > 0);
            KYT_FUZZ_CHECK(sb.GetSuperBlock() * blockSize == (sb.IsOldLayout() ? 8192u : 65536u));
            (void)sb.GetFreeBlockCount();
            (void)sb.GetAllocatedBlockCount();
            return std::unique_ptr<LinuxReiserBlockMapReader>(new LinuxReiserBlockMapReader(path));
        },
        [](LinuxReiserBlockMapReader& r) { return r.SuperBlock()->GetBlockCount(); });
    return 0;
}

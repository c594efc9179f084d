// Throughput of the QuickLZ codec on a file cut into fixed-size blocks, as the backup and the
// restore use it: one compression and one decompression scratch reused for every block.
// One timed pass of each; prints one line of figures for bench/qlz_bench.sh, which repeats it.
#include "pipeline/QuickLZ.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Usage() {
    std::fprintf(stderr, "usage: qlz_bench FILE [BLOCK_SIZE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return Usage();
    const std::size_t blockSize = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
    if (blockSize == 0) return Usage();

    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "qlz_bench: cannot read %s\n", argv[1]);
        return 1;
    }
    file.seekg(0, std::ios::end);
    std::vector<char> data(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(data.data(), static_cast<std::streamsize>(data.size()));
    const std::size_t blocks = data.size() / blockSize;
    if (blocks == 0) {
        std::fprintf(stderr, "qlz_bench: %s holds less than one block\n", argv[1]);
        return 1;
    }
    const std::size_t total = blocks * blockSize;

    std::vector<char> cscratch(QLZ_SCRATCH_COMPRESS), dscratch(QLZ_SCRATCH_DECOMPRESS);
    const std::size_t slot = blockSize + QLZ_MAX_OVERHEAD;
    std::vector<char> packed(blocks * slot);
    std::vector<std::size_t> sizes(blocks);
    std::vector<char> out(blocks * blockSize);

    const auto compressStart = Clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        sizes[b] = qlz_compress(&data[b * blockSize], &packed[b * slot], blockSize, cscratch.data());
    }
    const double compressSeconds = SecondsSince(compressStart);

    const auto decompressStart = Clock::now();
    std::size_t produced = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        produced += qlz_decompress(&packed[b * slot], sizes[b], &out[b * blockSize], blockSize, dscratch.data());
    }
    const double decompressSeconds = SecondsSince(decompressStart);

    if (produced != total || out != std::vector<char>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total))) {
        std::fprintf(stderr, "qlz_bench: the blocks do not decode to the input\n");
        return 1;
    }
    std::size_t sent = 0;  // what the backup sends: the block compressed only when it shrank
    for (std::size_t b = 0; b < blocks; ++b) sent += std::min(sizes[b], blockSize);

    const double mb = static_cast<double>(total) / 1e6;
    std::printf("bytes=%zu blocks=%zu compress_MBps=%.1f decompress_MBps=%.1f sent_ratio=%.4f\n", total, blocks,
                mb / compressSeconds, mb / decompressSeconds, static_cast<double>(sent) / static_cast<double>(total));
    return 0;
}

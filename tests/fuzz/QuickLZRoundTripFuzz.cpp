// Fuzz target: QuickLZ round trip of arbitrary input. The block fits size + 400 bytes (the
// window is exactly that long), its header states its form and sizes, it decodes from exactly
// its own bytes to the input, and a scratch carried over from other inputs changes nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/QuickLZ.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static std::vector<uint8_t> reusedCompress(QLZ_SCRATCH_COMPRESS);
    static std::vector<uint8_t> reusedDecompress(QLZ_SCRATCH_DECOMPRESS);
    if (size == 0) return 0;

    std::vector<uint8_t> window(size + QLZ_MAX_OVERHEAD);
    const std::size_t c = qlz_compress(data, window.data(), size, reusedCompress.data());
    KYT_FUZZ_CHECK(c > 0 && c <= size + QLZ_MAX_OVERHEAD);
    const std::size_t header = size >= 216 ? 9 : 3;
    KYT_FUZZ_CHECK((window[0] & ~1) == (size >= 216 ? 0x46 : 0x44));
    KYT_FUZZ_CHECK(qlz_header_length(window.data()) == header);
    KYT_FUZZ_CHECK(qlz_size_compressed(window.data()) == c);
    KYT_FUZZ_CHECK(qlz_size_decompressed(window.data()) == size);
    if (!(window[0] & 1)) {
        KYT_FUZZ_CHECK(c == header + size && std::memcmp(window.data() + header, data, size) == 0);
    }

    const std::vector<uint8_t> block(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(c));
    std::vector<uint8_t> out(size);
    KYT_FUZZ_CHECK(qlz_decompress(block.data(), c, out.data(), size, reusedDecompress.data()) == size);
    KYT_FUZZ_CHECK(std::memcmp(out.data(), data, size) == 0);

    std::vector<uint8_t> fresh(QLZ_SCRATCH_COMPRESS);
    std::vector<uint8_t> again(size + QLZ_MAX_OVERHEAD);
    KYT_FUZZ_CHECK(qlz_compress(data, again.data(), size, fresh.data()) == c);
    KYT_FUZZ_CHECK(std::memcmp(again.data(), block.data(), c) == 0);
    return 0;
}

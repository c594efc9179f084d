// Fuzz target: the QuickLZ decompressor on arbitrary blocks. The output area is exactly as long
// as the header says (bounded), so the sanitizers see any access outside the block, the output
// or the scratch; a scratch reused from the previous input must give what a fresh one gives.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pipeline/QuickLZ.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {
constexpr std::size_t kMaxOutput = 70000;  // above any block size the agent uses
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static std::vector<uint8_t> reused(QLZ_SCRATCH_DECOMPRESS);

    std::size_t stated = 0;
    if (size >= 3 && size >= qlz_header_length(data)) stated = qlz_size_decompressed(data);
    const std::size_t capacity = stated < kMaxOutput ? stated : kMaxOutput;

    // Left uninitialised: only the bytes a successful decode produced are compared.
    const std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    const std::size_t n = qlz_decompress(data, size, out.get(), capacity, reused.data());
    KYT_FUZZ_CHECK(n == 0 || (n == stated && n <= capacity));

    std::vector<uint8_t> fresh(QLZ_SCRATCH_DECOMPRESS);
    const std::unique_ptr<uint8_t[]> again(new uint8_t[capacity]);
    KYT_FUZZ_CHECK(qlz_decompress(data, size, again.get(), capacity, fresh.data()) == n);
    KYT_FUZZ_CHECK(n == 0 || std::memcmp(out.get(), again.get(), n) == 0);
    return 0;
}

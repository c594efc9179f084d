// QuickLZ 1.4.1 at compression level 1 (no streaming buffer, memory-safe decompression):
// one-shot block compression and decompression, byte-compatible with that release.
#pragma once

#include <cstddef>

// Build settings, as qlz_get_setting reports them.
constexpr int QLZ_COMPRESSION_LEVEL = 1;
constexpr std::size_t QLZ_SCRATCH_COMPRESS = 69648;
constexpr std::size_t QLZ_SCRATCH_DECOMPRESS = 36880;
constexpr std::size_t QLZ_STREAMING_BUFFER = 0;
constexpr int QLZ_MEMORY_SAFE = 1;
constexpr int QLZ_VERSION_MAJOR = 1;
constexpr int QLZ_VERSION_MINOR = 4;
constexpr int QLZ_VERSION_REVISION = 1;
// A block never exceeds its input length by more than this.
constexpr std::size_t QLZ_MAX_OVERHEAD = 400;
// The largest input qlz_compress accepts.
constexpr std::size_t QLZ_MAX_INPUT = 4294966895u;

// The value of a build setting (0 level, 1 and 2 scratch sizes, 3 streaming buffer,
// 6 memory safe, 7/8/9 version parts); -1 for any other number.
int qlz_get_setting(int setting);

// Compresses `size` bytes into one block (header included) at `destination`, which must have
// room for size + QLZ_MAX_OVERHEAD bytes; `scratch` is QLZ_SCRATCH_COMPRESS bytes and needs
// no initialisation. Returns the block's length, or 0 for size 0 or size > QLZ_MAX_INPUT.
// The block depends on the input alone. A block flagged compressed may still be as long as the
// input or longer; whether it is worth sending is the caller's choice.
std::size_t qlz_compress(const void* source, void* destination, std::size_t size, void* scratch);

// Header length of a block from its first byte: 9 or 3.
std::size_t qlz_header_length(const void* block);
// The block's total length and decompressed length from its header; the caller must hold at
// least qlz_header_length(block) bytes.
std::size_t qlz_size_compressed(const void* block);
std::size_t qlz_size_decompressed(const void* block);

// Decompresses one block. `available` is the number of bytes readable at `block`, `capacity`
// the room at `destination`; `scratch` is QLZ_SCRATCH_DECOMPRESS bytes and needs no
// initialisation. Returns the decompressed length, or 0 when the block is corrupt, is longer
// than `available`, or decompresses to more than `capacity` bytes. Never reads outside the
// block's `available` bytes, writes only the first n (<= capacity) bytes of the destination,
// and uses the scratch alone besides; on failure those n bytes hold anything.
std::size_t qlz_decompress(const void* block, std::size_t available, void* destination, std::size_t capacity,
                           void* scratch);

// Helpers for the engine tests: file-system images made by the host tools and the
// tools' own account of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "engine/BlockMapReader.h"
#include "tests/support/TestSupport.h"

namespace kyt { namespace test {

// Fills dir with a few files of different sizes (some sparse-unfriendly random data).
void PopulateTree(const fs::path& dir, unsigned megabytes, unsigned seed);

// Block usage per dumpe2fs: used[b] for blocks first_data_block .. count-1 (earlier blocks true).
std::vector<bool> DumpE2fsUsed(const fs::path& image, uint64_t blockCount);

// The whole used-block map read through the reader in chunks of `chunk` blocks starting
// at `start`, as the backup reads it; checks the segment contract on every call.
std::vector<bool> ReadWholeMap(IBlockMapReader& reader, uint64_t blockCount, uint32_t chunk, uint64_t start = 0);

// Requests from aligned and misaligned starts, short and long, near group or region
// boundaries (every `boundary` blocks past `firstDataBlock`) and near the end, against
// `used`, the whole map: each answer starts at or before the block asked for, holds every
// block asked for up to the file system's end, agrees with `used`, and writes only within
// the room the contract gives.
void ExpectSegmentsCoverRequests(IBlockMapReader& reader, const std::vector<bool>& used, uint64_t firstDataBlock,
                                 uint64_t boundary);

// Patches bytes of a file in place.
void PatchFile(const fs::path& path, uint64_t offset, const std::vector<unsigned char>& bytes);
void PatchLe32(const fs::path& path, uint64_t offset, uint32_t value);
void PatchLe16(const fs::path& path, uint64_t offset, uint16_t value);

}}  // namespace kyt::test

namespace kyt { namespace test {
// read() calls this process has made so far (/proc/self/io).
uint64_t ReadSyscalls();
}}  // namespace kyt::test

// Batch buffers from the scalable allocator, aligned for device I/O. The allocator keeps
// freed blocks for reuse per thread, so the buffers that a transfer takes and drops for every
// batch (often freed on another thread than the one that took them) cost neither system calls
// nor cross-thread heap trimming.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/BlockStream.h"

// `bytes` (> 0) of undefined content, capacity `bytes`, fill 0. Throws std::bad_alloc.
shared_buffer make_aligned_buffer(uint64_t bytes, std::size_t alignment = 4096);

/*
 * Allocates aligned memory with TBB's scalable allocator and wraps it in a shared_buffer with the
 * matching release function, since plain free or delete must not be used on it.
 */
#include "pipeline/AlignedBuffer.h"

#include <new>
#include <tbb/scalable_allocator.h>

#include "pipeline/Verify.h"

namespace {

void release(unsigned char* p) { scalable_aligned_free(p); }

}  // namespace

shared_buffer make_aligned_buffer(uint64_t bytes, std::size_t alignment) {
    KYT_VERIFY(bytes > 0);
    void* memory = scalable_aligned_malloc(static_cast<std::size_t>(bytes), alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return shared_buffer(static_cast<unsigned char*>(memory), &release, bytes, 0);
}

/*
 * Allocates and tracks the byte buffers of a batch and turns block numbers into checked positions
 * in its data, MD5 sums and flags. A lookup by block number goes through checked_index, which
 * subtracts the first block; the flag accessors then pass that index through in_set. Sizes,
 * buffers and flag sets are separate fields that stages fill on their own, so an accessor checks
 * the one it reads.
 */
#include "pipeline/BlockStream.h"

#include <new>
#include <tbb/scalable_allocator.h>

#include "pipeline/Verify.h"

shared_buffer make_aligned_buffer(uint64_t capacity, uint32_t alignment) {
    KYT_VERIFY(capacity > 0);
    void* memory = scalable_aligned_malloc(capacity, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return shared_buffer(static_cast<unsigned char*>(memory), [](unsigned char* p) { scalable_aligned_free(p); },
                         capacity, 0);
}

void shared_buffer::reset(uint64_t n) {
    KYT_VERIFY(n > 0);
    data_.reset(new unsigned char[n], std::default_delete<unsigned char[]>());
    max_ = n;
    used_ = 0;
}

void shared_buffer::reset() {
    data_.reset();
    max_ = 0;
    used_ = 0;
}

void shared_buffer::check_used(uint64_t n) const { KYT_VERIFY(n <= max_); }

void shared_buffer::set_used(uint64_t n) {
    check_used(n);
    used_ = n;
}

void shared_buffer::add_used(uint64_t n) {
    // Compares n with the room left instead of testing used_ + n, which could wrap for a huge n.
    // used_ never exceeds max_, so the subtraction cannot wrap.
    KYT_VERIFY(n <= max_ - used_);
    used_ += n;
}

uint64_t block_stream::accumulated_bytes(const std::vector<uint32_t>& sizes, std::size_t n) {
    KYT_VERIFY(n <= sizes.size());
    uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += sizes[i];
    return total;
}

uint32_t block_stream::checked_index(uint64_t block_num) const {
    // With start_block_ 100 and 8 blocks, block 103 gives index 3 and block 108 fails the check.
    KYT_VERIFY(contains_block(block_num));
    return static_cast<uint32_t>(block_num - start_block_);
}

uint64_t block_stream::index_of(uint64_t block_num) const { return checked_index(block_num); }

uint32_t block_stream::block_size(uint64_t block_num) const { return block_sizes_[checked_index(block_num)]; }

block_view block_stream::get_block_data(uint64_t block_num) const {
    const uint32_t i = checked_index(block_num);
    // Blocks lie packed with no offset table: sizes 10, 20 and 30 put the third block at offset
    // 30, and each call walks the sizes before it.
    const uint64_t offset = accumulated_bytes(block_sizes_, i);
    KYT_VERIFY(offset + block_sizes_[i] <= block_data_.get_max());
    return block_view{block_data_.get() + offset, block_sizes_[i]};
}

const unsigned char* block_stream::get_md5(uint64_t block_num) const {
    const uint32_t i = checked_index(block_num);
    KYT_VERIFY(uint64_t(i) * 16 + 16 <= md5_data_.get_max());
    return md5_data_.get() + uint64_t(i) * 16;
}

namespace {

// Each flag set must have a bit for every block it is asked about.
uint32_t in_set(const basic_bitset& set, uint32_t i) {
    KYT_VERIFY(i < set.size());
    return i;
}

}  // namespace

bool block_stream::compressed(uint64_t block_num) const {
    return compressed_.test(in_set(compressed_, checked_index(block_num)));
}

void block_stream::compressed(uint64_t block_num, bool value) {
    compressed_.set(in_set(compressed_, checked_index(block_num)), value);
}

int block_stream::compressed_type(uint64_t block_num) const {
    KYT_VERIFY(compressed(block_num));
    return compressed_type_.test(in_set(compressed_type_, checked_index(block_num))) ? 1 : 0;
}

void block_stream::compressed_type(uint64_t block_num, int kind) {
    // The kind has meaning only for a compressed block, so the compressed flag must be set before
    // the kind.
    KYT_VERIFY(compressed(block_num));
    compressed_type_.set(in_set(compressed_type_, checked_index(block_num)), kind != 0);
}

bool block_stream::enabled(uint64_t block_num) const {
    return enabled_.test(in_set(enabled_, checked_index(block_num)));
}

void block_stream::enabled(uint64_t block_num, bool value) {
    enabled_.set(in_set(enabled_, checked_index(block_num)), value);
}

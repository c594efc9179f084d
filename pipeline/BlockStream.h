// Block batches: a run of consecutive blocks of one device with their stored bytes, MD5 sums
// and per-block flags (block_stream), the reference-counted byte buffer that holds the bytes
// (shared_buffer) and the bit array of the flags (basic_bitset). Stages pass batches by
// shared pointer (asio_block_stream) and never copy block bytes between them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class shared_buffer {
public:
    shared_buffer() = default;
    // Takes `data` (capacity `max`, `used` bytes filled); `release(data)` frees it when the
    // last copy goes. Any callable works: a plain free function, or a bound deallocation of
    // an allocator together with the size.
    template <class Release>
    shared_buffer(unsigned char* data, Release release, uint64_t max, uint64_t used)
        : data_(data, std::move(release)), max_(max), used_(used) {
        check_used(used);
    }

    // A fresh array of n bytes (n > 0; contents undefined), capacity n, fill 0. Other
    // copies keep the old array.
    void reset(uint64_t n);
    void reset();

    unsigned char* get() const { return data_.get(); }
    unsigned char* get_output() const { return data_.get() + used_; }
    uint64_t get_max() const { return max_; }
    uint64_t get_used() const { return used_; }
    uint64_t get_avail() const { return max_ - used_; }
    void set_used(uint64_t n);
    void add_used(uint64_t n);

private:
    void check_used(uint64_t n) const;

    std::shared_ptr<unsigned char> data_;
    uint64_t max_ = 0;
    uint64_t used_ = 0;
};

// A buffer of `capacity` bytes aligned to `alignment` (a power of two) from TBB's scalable
// allocator, which keeps memory for reuse across threads instead of handing it back to the
// system; fill 0.
shared_buffer make_aligned_buffer(uint64_t capacity, uint32_t alignment);

// Room per block beyond the block's size that the encoder's output may take (QuickLZ's worst
// case); buffers made with it let the encoder reuse them as its output area.
constexpr uint32_t block_encode_room = 400;

// A plain bit array; bit i is byte i / 8 under the mask 0x80 >> (i % 8). Copies are deep.
class basic_bitset {
public:
    basic_bitset() = default;
    explicit basic_bitset(uint32_t nbits) { reset(nbits); }

    void reset(uint32_t nbits) {
        nbits_ = nbits;
        bits_.assign(required_bytes(nbits), 0);
    }
    uint32_t size() const { return nbits_; }

    // i < size() is the caller's contract.
    void set(uint32_t i, bool value) {
        if (value)
            bits_[i / 8] |= mask(i);
        else
            bits_[i / 8] &= static_cast<uint8_t>(~mask(i));
    }
    bool test(uint32_t i) const { return (bits_[i / 8] & mask(i)) != 0; }

    static uint32_t required_bytes(uint32_t nbits) { return static_cast<uint32_t>((uint64_t(nbits) + 7) / 8); }
    uint32_t buffer_bytes() const { return required_bytes(nbits_); }
    const uint8_t* data() const { return bits_.data(); }

    struct bit_location {
        uint32_t byte;
        uint32_t offset;
        uint8_t mask;
    };
    static bit_location bit_info(uint32_t i) { return bit_location{i / 8, i % 8, mask(i)}; }

private:
    static uint8_t mask(uint32_t i) { return static_cast<uint8_t>(0x80u >> (i % 8)); }

    uint32_t nbits_ = 0;
    std::vector<uint8_t> bits_;
};

// A view of one block's stored bytes inside a batch.
struct block_view {
    const unsigned char* data;
    uint32_t size;
};

// A batch of consecutive blocks. Used by one thread at a time; the stages fill the fields
// directly where they replace whole buffers, lists or sets.
class block_stream {
public:
    // The protocol's BlockCompressionType numbers.
    enum compression_type { quicklz = 0, zlib = 1 };

    block_stream() = default;
    block_stream(const block_stream&) = delete;
    block_stream& operator=(const block_stream&) = delete;

    uint64_t start_block() const { return start_block_; }
    uint64_t num_blocks() const { return block_sizes_.size(); }
    // start + count - 1 (start - 1 for a batch without blocks).
    uint64_t end_block() const { return start_block_ + num_blocks() - 1; }
    bool contains_block(uint64_t block_num) const {
        return block_num >= start_block_ && block_num - start_block_ < num_blocks();
    }
    uint64_t index_of(uint64_t block_num) const;
    uint32_t block_size(uint64_t block_num) const;
    uint64_t total_bytes() const { return accumulated_bytes(block_sizes_); }

    static uint64_t accumulated_bytes(const std::vector<uint32_t>& sizes) {
        return accumulated_bytes(sizes, sizes.size());
    }
    static uint64_t accumulated_bytes(const std::vector<uint32_t>& sizes, std::size_t n);

    // Block block_num's stored bytes (found by summing the sizes before it).
    block_view get_block_data(uint64_t block_num) const;
    shared_buffer get_block_data() const { return block_data_; }
    // The block's 16 MD5 bytes (md5_data_ must hold them).
    const unsigned char* get_md5(uint64_t block_num) const;

    bool compressed(uint64_t block_num) const;
    void compressed(uint64_t block_num, bool value);
    // The block must be compressed; any kind other than 0 is stored as 1.
    int compressed_type(uint64_t block_num) const;
    void compressed_type(uint64_t block_num, int kind);
    bool enabled(uint64_t block_num) const;
    void enabled(uint64_t block_num, bool value);
    bool encrypted() const { return encrypted_; }
    void encrypted(bool value) { encrypted_ = value; }

    uint64_t start_block_ = 0;
    shared_buffer block_data_;
    shared_buffer md5_data_;
    std::vector<uint32_t> block_sizes_;
    basic_bitset compressed_;
    basic_bitset compressed_type_;
    basic_bitset enabled_;
    bool encrypted_ = false;

private:
    uint32_t checked_index(uint64_t block_num) const;
};

typedef std::shared_ptr<block_stream> asio_block_stream;

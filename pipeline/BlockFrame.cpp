/*
 * Serialises batches into a list of pieces for a gathering write, computing the nested lengths by
 * hand. append() sizes the whole message first, because the lengths precede the content, then
 * emits fields in the same order as it sized them. Block bytes are only pointed to, so a batch
 * must stay alive and unchanged until its frame has been written.
 */
#include "pipeline/BlockFrame.h"

#include "pipeline/Verify.h"

namespace {

// Tags of the fields written (field number << 3 | wire type).
const unsigned char kMasterBlockDataStream = (4 << 3) | 2;
const unsigned char kStreamEnd = (1 << 3) | 0;
const unsigned char kStreamBlocks = (2 << 3) | 2;
const unsigned char kBlockNum = (1 << 3) | 0;
const unsigned char kBlockMd5 = (2 << 3) | 2;
const unsigned char kBlockBytes = (3 << 3) | 2;
const unsigned char kBlockCompressed = (4 << 3) | 0;

// Seven bits per byte: 127 takes 1 byte, 128 and 300 take 2.
uint64_t varint_size(uint64_t v) {
    uint64_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Must match the fields append() writes, or the lengths sent are wrong. Block 5 with 4096 bytes
// takes 2 for the number, 18 for the MD5, 3 + 4096 for the data and 2 for the flag, 4121 in all.
uint64_t block_size_on_wire(uint64_t number, uint64_t bytes) {
    return 1 + varint_size(number) + 1 + 1 + 16 + 1 + varint_size(bytes) + bytes + 1 + 1;
}

}  // namespace

void block_frame::clear() {
    head_.clear();
    pieces_.clear();
    size_ = 0;
}

void block_frame::put_varint(uint64_t value) {
    // Low bits go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02.
    while (value >= 0x80) {
        head_.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    head_.push_back(static_cast<unsigned char>(value));
}

void block_frame::head_piece(std::size_t from) {
    if (head_.size() == from) return;
    // Stores an offset, not a pointer, because head_ may reallocate as it grows.
    pieces_.push_back(piece{true, from, nullptr, head_.size() - from});
    size_ += head_.size() - from;
}

void block_frame::append_head(const unsigned char* data, std::size_t size) {
    const std::size_t from = head_.size();
    head_.insert(head_.end(), data, data + size);
    head_piece(from);
}

void block_frame::append(const block_stream& blocks, bool end_of_stream) {
    const uint64_t first = blocks.start_block();
    const uint64_t n = blocks.num_blocks();
    KYT_VERIFY(blocks.total_bytes() <= blocks.block_data_.get_max());
    KYT_VERIFY(blocks.md5_data_.get_max() >= 16 * n);

    uint64_t stream = 2;  // is_end_of_stream
    for (uint64_t i = 0; i < n; ++i) {
        if (!blocks.enabled(first + i)) continue;
        const uint64_t inner = block_size_on_wire(first + i, blocks.block_sizes_[i]);
        stream += 1 + varint_size(inner) + inner;
    }
    // The length excludes its own 4 bytes. For that one block of 4121 bytes, stream is 4126 and
    // message 4129, sent as 00 00 10 21. Without enabled blocks, message is 4 and the frame still
    // carries the end flag.
    const uint64_t message = 1 + varint_size(stream) + stream;
    KYT_VERIFY(message <= 0xffffffffu);

    std::size_t from = head_.size();
    for (int shift = 24; shift >= 0; shift -= 8) put_byte(static_cast<unsigned char>(message >> shift));
    put_byte(kMasterBlockDataStream);
    put_varint(stream);
    put_byte(kStreamEnd);
    put_byte(end_of_stream ? 1 : 0);

    const unsigned char* data = blocks.block_data_.get();
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t size = blocks.block_sizes_[i];
        if (blocks.enabled(first + i)) {
            put_byte(kStreamBlocks);
            put_varint(block_size_on_wire(first + i, size));
            put_byte(kBlockNum);
            put_varint(first + i);
            put_byte(kBlockMd5);
            put_byte(16);
            const unsigned char* md5 = blocks.md5_data_.get() + 16 * i;
            head_.insert(head_.end(), md5, md5 + 16);
            put_byte(kBlockBytes);
            put_varint(size);
            // Closes the head piece before the block bytes so the pieces keep wire order. The flag
            // after them starts a new piece, which runs on into the next block's fields.
            head_piece(from);
            if (size > 0) {
                pieces_.push_back(piece{false, 0, data, size});
                size_ += size;
            }
            from = head_.size();
            put_byte(kBlockCompressed);
            put_byte(blocks.compressed(first + i) ? 1 : 0);
        }
        // Disabled blocks are skipped too, since their bytes still occupy the batch's buffer.
        data += size;
    }
    head_piece(from);
}

const std::vector<boost::asio::const_buffer>& block_frame::buffers() {
    buffers_.clear();
    // Head addresses are resolved only now, when head_ has stopped growing.
    for (const piece& p : pieces_)
        buffers_.emplace_back(p.in_head ? head_.data() + p.offset : p.data, p.size);
    return buffers_;
}

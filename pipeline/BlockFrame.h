// The wire form of one batch's block message, MasterMessage{block_data_stream}, framed with
// its 4-byte big-endian length and built without copying block bytes: the small parts
// (lengths, tags, block numbers, MD5 sums) go to a head buffer, and the frame is a list of
// pieces taken in turn from the head and from the batch's own block bytes. The bytes are those
// protobuf writes for the same message (fields in number order, every field of a block set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <boost/asio/buffer.hpp>

#include "pipeline/BlockStream.h"

class block_frame {
public:
    // Appends the frame of the batch's enabled blocks (and is_end_of_stream) to the pieces.
    void append(const block_stream& blocks, bool end_of_stream);
    // Appends bytes of the head (another message's frame, for instance).
    void append_head(const unsigned char* data, std::size_t size);
    void clear();

    // The pieces as buffers for one gathering write; valid until the next change.
    const std::vector<boost::asio::const_buffer>& buffers();
    std::size_t size() const { return size_; }

private:
    struct piece {
        bool in_head;
        std::size_t offset;  // into the head
        const unsigned char* data;  // or the bytes elsewhere
        std::size_t size;
    };
    void head_piece(std::size_t from);
    void put_varint(uint64_t value);
    void put_byte(unsigned char byte) { head_.push_back(byte); }

    std::vector<unsigned char> head_;
    std::vector<piece> pieces_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t size_ = 0;
};

// buffered_block_stream_reader: cuts the bytes received on a connection into frames (a 4-byte
// big-endian length, then that many bytes of a serialized net::MasterMessage) and parses each
// frame into a message, whatever way the bytes were split between reads. A frame longer than
// the bound is refused as soon as its length is known, before any of its body is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "protogen/master.pb.h"

class buffered_block_stream_reader {
public:
    // A generous bound above one batch of the largest blocks.
    static constexpr uint32_t kDefaultMaxFrame = 16u << 20;

    struct frame {
        net::MasterMessage message;
        bool parsed = false;  // false: the body is not a valid message (message holds anything)
        uint32_t length = 0;  // body bytes
    };

    explicit buffered_block_stream_reader(uint32_t max_frame = kDefaultMaxFrame) : max_frame_(max_frame) {}

    // Takes all the bytes; once a length over the bound was met, nothing more is taken.
    void accept(const uint8_t* data, std::size_t length);

    bool has_ready() const { return !ready_.empty(); }
    // The oldest complete frame (has_ready() must hold).
    frame& front();
    // The complete frames not yet taken, oldest first.
    const std::deque<frame>& ready() const { return ready_; }
    void pop();

    // A frame length over the bound was met; refused_length() is that length.
    bool failed() const { return failed_; }
    uint32_t refused_length() const { return refused_; }
    // Bytes of an incomplete frame (its length field or body) held for the next bytes.
    std::size_t pending_bytes() const { return storage_.size(); }

private:
    void complete(const uint8_t* body, uint32_t length);

    uint32_t state_ = 0;   // 0: collecting the length field, 1: collecting the body
    uint32_t needed_ = 0;  // body length of the current frame
    std::deque<frame> ready_;
    // Popped frames, kept so that parsing reuses their messages' memory.
    std::vector<frame> spare_;
    std::vector<uint8_t> storage_;
    uint32_t max_frame_;
    bool failed_ = false;
    uint32_t refused_ = 0;
};

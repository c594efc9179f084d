/*
 * Cuts a received byte stream into length-prefixed frames and parses each into a queue. accept()
 * takes chunks of any size and keeps its place between calls in state_, needed_ and storage_,
 * where storage_ holds a partial length in state 0 and a partial body in state 1. The consumer
 * takes frames in arrival order with front() and pop(), which hands frames back for reuse.
 */
#include "pipeline/BlockFrameReader.h"

#include <algorithm>

#include "pipeline/Verify.h"

namespace {

// Storage above this is given back once its frame is complete.
const std::size_t kKeptStorage = 1u << 20;
// Popped frames kept for reuse.
const std::size_t kSpareFrames = 4;

uint32_t big_endian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

void buffered_block_stream_reader::accept(const uint8_t* data, std::size_t length) {
    while (length > 0 && !failed_) {
        if (state_ == 0) {
            // The shortcut needs an empty storage_: bytes of a length begun in an earlier chunk
            // have to be joined first. If 3 bytes came before, take is 1.
            if (storage_.empty() && length >= 4) {
                needed_ = big_endian32(data);
                data += 4;
                length -= 4;
            } else {
                const std::size_t take = std::min<std::size_t>(4 - storage_.size(), length);
                storage_.insert(storage_.end(), data, data + take);
                data += take;
                length -= take;
                if (storage_.size() < 4) return;
                needed_ = big_endian32(storage_.data());
                storage_.clear();
            }
            // Tested before any body byte is stored, so a huge length costs no memory. The failure
            // is permanent and later input is ignored, but frames already queued remain.
            if (needed_ > max_frame_) {
                failed_ = true;
                refused_ = needed_;
                return;
            }
            state_ = 1;
            // Completed here because the loop ends when the chunk does, and an empty body brings
            // no further bytes to trigger it.
            if (needed_ == 0) {
                complete(nullptr, 0);
                state_ = 0;
            }
            continue;
        }
        // Collecting the body: parse straight from the received bytes when they hold all of it.
        if (storage_.empty() && length >= needed_) {
            complete(data, needed_);
            data += needed_;
            length -= needed_;
            state_ = 0;
            continue;
        }
        const std::size_t take = std::min<std::size_t>(needed_ - storage_.size(), length);
        storage_.insert(storage_.end(), data, data + take);
        data += take;
        length -= take;
        if (storage_.size() == needed_) {
            complete(storage_.data(), needed_);
            storage_.clear();
            // clear() keeps the capacity, so swapping with an empty vector is what releases the
            // memory.
            if (storage_.capacity() > kKeptStorage) std::vector<uint8_t>().swap(storage_);
            state_ = 0;
        }
    }
}

void buffered_block_stream_reader::complete(const uint8_t* body, uint32_t length) {
    if (spare_.empty()) {
        ready_.emplace_back();
    } else {
        ready_.push_back(std::move(spare_.back()));
        spare_.pop_back();
    }
    frame& f = ready_.back();
    f.length = length;
    // Required fields are not enforced here: the consumer checks what it uses.
    f.parsed = f.message.ParsePartialFromArray(body, static_cast<int>(length));
}

buffered_block_stream_reader::frame& buffered_block_stream_reader::front() {
    KYT_VERIFY(!ready_.empty());
    return ready_.front();
}

// Ends the use of the reference front() returned. Clearing the message lets protobuf reuse its
// memory for a later frame.
void buffered_block_stream_reader::pop() {
    KYT_VERIFY(!ready_.empty());
    if (spare_.size() < kSpareFrames) {
        spare_.push_back(std::move(ready_.front()));
        spare_.back().message.Clear();
    }
    ready_.pop_front();
}

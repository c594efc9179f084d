/*
 * Builds restore input in stages: contents computed from a block number and seed are encoded,
 * packed into a message with MD5 sums of the raw bytes, framed, and played to the restore reader
 * by a scripted source. BatchOf joins the last stages and runs a private event loop to its end, so
 * a test gets the batch synchronously. The source posts its completions to the io_context instead
 * of calling handlers directly, so nothing arrives until that loop runs.
 */
#include "tests/pipeline/RestoreFixtures.h"

#include <cstring>
#include <random>
#include <stdexcept>
#include <boost/asio/post.hpp>
#include <zlib.h>

#include "pipeline/QuickLZ.h"

namespace kyt {
namespace test {

std::string TestBlock(uint64_t n, uint32_t size, unsigned seed) {
    std::string out(size, '\0');
    // Number and seed alone determine the generator, so a test can rebuild a block to compare it
    // with what arrived.
    std::mt19937 random(static_cast<unsigned>(n * 2654435761u) ^ seed);
    // With the default seed 1, block 0 is zeros, block 1 random, block 2 half random and block 3
    // text.
    switch ((n + seed) % 4) {
        case 0: {
            const std::string words =
                "block " + std::to_string(n) + " of a restored volume, seed " + std::to_string(seed) + "; ";
            for (uint32_t i = 0; i < size; ++i) out[i] = words[i % words.size()];
            break;
        }
        case 1:
            break;  // zeros
        case 2:
            for (char& c : out) c = static_cast<char>(random());
            break;
        default:
            for (uint32_t i = 0; i < size / 2; ++i) out[i] = static_cast<char>(random());
    }
    return out;
}

std::string Encode(const std::string& raw, Encoding encoding) {
    switch (encoding) {
        case Encoding::Raw:
            return raw;
        case Encoding::Zlib: {
            // On input length is the buffer's capacity, the worst case for this size; compress2
            // overwrites it with the actual length, which the resize then applies.
            uLongf length = compressBound(raw.size());
            std::string out(length, '\0');
            if (compress2(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(raw.data()),
                          raw.size(), 1) != Z_OK)
                throw std::runtime_error("compress2 failed");
            out.resize(length);
            return out;
        }
        case Encoding::QuickLz:
        // Both QuickLZ encodings give the same bytes; they differ only in whether BlockMessage
        // sets the compression field.
        case Encoding::QuickLzUntyped: {
            std::vector<unsigned char> scratch(QLZ_SCRATCH_COMPRESS);
            std::string out(raw.size() + QLZ_MAX_OVERHEAD, '\0');
            out.resize(qlz_compress(raw.data(), &out[0], raw.size(), scratch.data()));
            return out;
        }
    }
    return raw;
}

net::MasterMessage BlockMessage(uint64_t first, const std::vector<std::string>& raw,
                                const std::vector<Encoding>& encodings, bool end, bool sums) {
    net::MasterMessage m;
    net::BlockDataStream* stream = m.mutable_block_data_stream();
    stream->set_is_end_of_stream(end);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The encodings must not be empty when there are blocks, or this divides by zero.
        const Encoding e = encodings[i % encodings.size()];
        net::BlockData* b = stream->add_blocks();
        b->set_block_num(first + i);
        b->set_block_bytes(Encode(raw[i], e));
        if (sums) b->set_md5_bytes(Md5Of(raw[i]));
        b->set_compressed(e != Encoding::Raw);
        if (e == Encoding::Zlib) b->set_compression(net::BlockData::ZLIB);
        if (e == Encoding::QuickLz) b->set_compression(net::BlockData::QUICKLZ);
    }
    return m;
}

asio_block_stream BatchOf(const net::MasterMessage& message, uint32_t blockSize) {
    boost::asio::io_context io;
    ScriptedSource source(io);
    source.chunks.push_back(Frame(message));
    async_service_read_bmr_net reader(io, source, false, blockSize, UINT64_MAX, UINT64_MAX);
    auto batch = std::make_shared<block_stream>();
    // Starts as an error so that a loop that ends without calling the handler counts as a failure
    // too.
    boost::system::error_code error = boost::asio::error::would_block;
    reader.async_read_blocks(batch, [&error](const boost::system::error_code& e, std::size_t) { error = e; });
    io.run();
    if (error) throw std::runtime_error("the reader refused the message: " + reader.error_detail());
    return batch;
}

void ScriptedSource::async_read(boost::asio::mutable_buffer buffer, asio_handler handler) {
    ++reads;
    if (chunks.empty()) {
        if (hangAtEnd) {
            // Nothing is posted here, so a held read does not keep io_.run() from returning.
            held_ = std::move(handler);
        } else {
            boost::asio::post(io_, [handler] { handler(boost::asio::error::eof, 0); });
        }
        return;
    }
    std::string& chunk = chunks.front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), n);
    // The rest stays in front for the next read: a 10-byte chunk read through a 4-byte buffer
    // arrives as 4, 4 and 2 bytes.
    chunk.erase(0, n);
    if (chunk.empty()) chunks.pop_front();
    boost::asio::post(io_, [handler, n] { handler(boost::system::error_code(), n); });
}

void ScriptedSource::cancel() {
    ++cancels;
    if (!held_) return;
    asio_handler handler = std::move(held_);
    // Cleared before the abort is posted, so a second cancel() only counts and the handler runs
    // once.
    held_ = nullptr;
    boost::asio::post(io_, [handler] { handler(boost::asio::error::operation_aborted, 0); });
}

}  // namespace test
}  // namespace kyt

// Block messages of a bare-metal restore as a server sends them, for the restore tests:
// reproducible block contents, their encodings (raw, zlib, QuickLZ), messages, frames, and a
// byte source that plays back scripted reads. Frames and MD5 sums come from FakeServer.h.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>
#include <boost/asio/io_context.hpp>

#include "pipeline/BmrNetReader.h"
#include "protogen/master.pb.h"
#include "tests/pipeline/FakeServer.h"

namespace kyt {
namespace test {

enum class Encoding {
    Raw,
    Zlib,
    QuickLz,
    QuickLzUntyped,  // compressed QuickLZ without the compression field (its default)
};

// Block n of a test volume: by turns text-like, zeros, random, half random.
std::string TestBlock(uint64_t n, uint32_t size, unsigned seed = 1);
std::string Encode(const std::string& raw, Encoding encoding);

// A message of consecutive blocks from `first`; block i is encoded as encodings[i % size]
// and carries its MD5 sum when `sums` is set.
net::MasterMessage BlockMessage(uint64_t first, const std::vector<std::string>& raw,
                                const std::vector<Encoding>& encodings, bool end, bool sums = true);
// The batch that the restore reader makes of the message (which must be a valid one).
asio_block_stream BatchOf(const net::MasterMessage& message, uint32_t blockSize);

// Answers each read with the next scripted chunk (as much of it as fits), then with eof, or
// holds the read until cancel() when `hangAtEnd` is set.
class ScriptedSource : public async_input_source {
public:
    explicit ScriptedSource(boost::asio::io_context& io) : io_(io) {}
    void async_read(boost::asio::mutable_buffer buffer, asio_handler handler) override;
    void cancel() override;

    std::deque<std::string> chunks;
    bool hangAtEnd = false;
    int reads = 0;
    int cancels = 0;

private:
    boost::asio::io_context& io_;
    asio_handler held_;
};

}  // namespace test
}  // namespace kyt

// The restore network reader: frames cut from arbitrary reads, batches built from block
// messages, the end of the transfer, and every message it must refuse.
#include <memory>
#include <gtest/gtest.h>

#include "pipeline/BmrNetReader.h"
#include "pipeline/RestoreErrors.h"
#include "tests/pipeline/RestoreFixtures.h"

namespace {

using boost::system::error_code;
using namespace kyt::test;

// Default block size of this suite. Cases that need another one pass it to the helpers or to Make,
// and then both sides have to agree on it.
const uint32_t kBlock = 4096;

// Contents for consecutive block numbers: each block is derived from its own number, first + i, so
// a block that lands in the wrong place shows up as different bytes.
std::vector<std::string> Blocks(uint64_t first, std::size_t n, uint32_t size = kBlock) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(TestBlock(first + i, size));
    return out;
}

// The encodings are dealt out in turn by position, so a message of three blocks has one raw, one
// zlib and one QuickLZ block, and the fourth block starts over with raw. A message of one block is
// therefore raw.
net::MasterMessage Message(uint64_t first, std::size_t n, bool end = false, uint32_t size = kBlock) {
    return BlockMessage(first, Blocks(first, n, size), {Encoding::Raw, Encoding::Zlib, Encoding::QuickLz}, end);
}

// The stream holds a message, a frame of length 0 and a second message. The empty frame must come
// out as a frame of its own: no bytes parse as a message with no fields set, so parsed is true
// while the block stream is absent.
TEST(BlockFrameReaderTest, ReassemblesFramesHoweverTheBytesAreSplit) {
    const net::MasterMessage first = Message(5, 1, false, 64), third = Message(6, 3, false, 64);
    const std::string stream = Frame(first) + RawFrame(std::string()) + Frame(third);
    // Expects exactly the three frames, popping them in order, and then an empty reader. Because
    // it consumes the frames, it can run once per reader. The text in how names the split that
    // went wrong.
    auto check = [&](buffered_block_stream_reader& r, const std::string& how) {
        ASSERT_TRUE(r.has_ready()) << how;
        EXPECT_TRUE(r.front().parsed);
        EXPECT_EQ(r.front().message.SerializeAsString(), first.SerializeAsString()) << how;
        r.pop();
        ASSERT_TRUE(r.has_ready()) << how;
        EXPECT_TRUE(r.front().parsed);
        EXPECT_EQ(r.front().length, 0u);
        EXPECT_FALSE(r.front().message.has_block_data_stream());
        r.pop();
        ASSERT_TRUE(r.has_ready()) << how;
        EXPECT_EQ(r.front().message.SerializeAsString(), third.SerializeAsString()) << how;
        r.pop();
        EXPECT_FALSE(r.has_ready()) << how;
        EXPECT_EQ(r.pending_bytes(), 0u) << how;
    };
    // Every cut: inside a length field (after 1, 2 or 3 bytes), between frames, inside a body.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // A fresh reader for each cut, fed in two calls. At cut 0 the first call brings no bytes,
        // and at cut == stream.size() the second one does, so empty input must be harmless at both
        // ends.
        buffered_block_stream_reader r;
        r.accept(reinterpret_cast<const uint8_t*>(stream.data()), cut);
        r.accept(reinterpret_cast<const uint8_t*>(stream.data()) + cut, stream.size() - cut);
        check(r, "cut at " + std::to_string(cut));
    }
    buffered_block_stream_reader bytewise;
    for (char c : stream) bytewise.accept(reinterpret_cast<const uint8_t*>(&c), 1);
    check(bytewise, "byte by byte");

    // Bytes of an incomplete frame wait for the rest.
    buffered_block_stream_reader partial;
    partial.accept(reinterpret_cast<const uint8_t*>(stream.data()), stream.size() - 5);
    // The first 4 bytes of the third frame are its length field, already consumed and no longer
    // counted as pending. What waits is the body less the 5 bytes held back.
    EXPECT_EQ(partial.pending_bytes(), Frame(third).size() - 4 - 5);
    // These two pops remove the first message and the empty frame. After them nothing may be
    // ready, because the third body is still incomplete.
    partial.pop();
    partial.pop();
    EXPECT_FALSE(partial.has_ready());
}

// The bound is inclusive: with a limit of 100 a body of 100 bytes passes, while the next length
// field, 00 00 00 65 in big-endian order, states 101 and is refused.
TEST(BlockFrameReaderTest, RefusesALengthOverTheBoundBeforeStoringItsBody) {
    buffered_block_stream_reader r(100);
    const std::string ok = RawFrame(std::string(100, '\0'));
    const std::string stream = ok + std::string("\x00\x00\x00\x65", 4) + std::string(50, 'x');
    r.accept(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.refused_length(), 101u);
    // The 50 bytes behind the refused length are dropped, not kept as the start of a body.
    EXPECT_EQ(r.pending_bytes(), 0u);
    ASSERT_TRUE(r.has_ready());  // the frame before it stays
    r.pop();
    // Failure is final. Once a length has been refused the frame boundaries are lost, so even a
    // well-formed frame handed in later is not taken.
    r.accept(reinterpret_cast<const uint8_t*>(ok.data()), ok.size());
    EXPECT_FALSE(r.has_ready());
}

class BmrNetReaderTest : public testing::Test {
protected:
    // What the reads of one Drain gave, in parallel: index i of each vector belongs to the i-th
    // read. A read that fails has an entry too, with its batch as the reader left it.
    struct Drained {
        std::vector<asio_block_stream> batches;
        std::vector<error_code> errors;
        std::vector<std::size_t> bytes;
    };

    // Replaces the reader but not the source, so unread chunks and the read count carry over from
    // the previous reader. Tests that build several readers clear the source themselves where that
    // matters. allocCount is the number of blocks announced for the transfer, against which its
    // end is judged.
    void Make(uint64_t allocCount, uint32_t blockSize = kBlock, bool encrypted = false) {
        reader.reset(new async_service_read_bmr_net(io, source, encrypted, blockSize, 1u << 30, allocCount));
    }

    // Reads as the driver does, one batch at a time, while the reader is ready.
    Drained Drain() {
        Drained d;
        while (reader->status() == AsyncEndpointReady) {
            auto batch = std::make_shared<block_stream>();
            int calls = 0;
            reader->async_read_blocks(batch, [&](const error_code& e, std::size_t n) {
                ++calls;
                d.errors.push_back(e);
                d.bytes.push_back(n);
            });
            // The handler has to be posted, even when a complete frame is already buffered. A
            // driver that starts its next read from the handler would otherwise recurse.
            EXPECT_EQ(calls, 0) << "the handler ran inside the call";
            // An io_context that has run out of work stays stopped, and run_one would then return
            // 0 at once without running the new handler.
            io.restart();
            // Ends when the handler has run or no work is left. In the second case calls stays 0,
            // and the break below keeps a reader that never answers from looping here forever.
            while (calls == 0 && io.run_one()) {
            }
            EXPECT_EQ(calls, 1);
            if (calls != 1) break;
            d.batches.push_back(batch);
        }
        return d;
    }

    // Declaration order matters: members are destroyed in reverse, so the reader goes first, while
    // the source and the io_context it uses still exist.
    boost::asio::io_context io;
    ScriptedSource source{io};
    std::unique_ptr<async_service_read_bmr_net> reader;
};

// The reader passes blocks on without decoding them. Sizes, marks, sums and bytes of the batch are
// compared with the message as sent, and the encrypted flag comes from the reader's constructor,
// not from the message.
TEST_F(BmrNetReaderTest, OneMessageBecomesOneBatchStillEncoded) {
    Make(100, kBlock, true);
    const std::vector<Encoding> encodings = {Encoding::Raw, Encoding::Zlib, Encoding::QuickLz,
                                             Encoding::QuickLzUntyped};
    const net::MasterMessage m = BlockMessage(1000, Blocks(1000, 8), encodings, false);
    source.chunks.push_back(Frame(m));
    // Ends the stream after 10 of the 100 announced blocks. The last argument leaves the MD5 sums
    // out, for the check on the second batch below.
    source.chunks.push_back(Frame(BlockMessage(1008, Blocks(1008, 2), {Encoding::Raw}, true, false)));
    const Drained d = Drain();
    ASSERT_EQ(d.batches.size(), 2u);
    EXPECT_FALSE(d.errors[0]);
    // The count given to the handler is the size of the serialized message, without the 4 bytes of
    // the length field.
    EXPECT_EQ(d.bytes[0], m.ByteSizeLong());

    const block_stream& b = *d.batches[0];
    EXPECT_EQ(b.start_block(), 1000u);
    EXPECT_EQ(b.end_block(), 1007u);
    EXPECT_TRUE(b.encrypted());
    std::string data;
    for (int i = 0; i < 8; ++i) {
        const net::BlockData& sent = m.block_data_stream().blocks(i);
        const uint64_t n = 1000 + i;
        data += sent.block_bytes();
        EXPECT_EQ(b.block_size(n), sent.block_bytes().size());
        EXPECT_TRUE(b.enabled(n));
        // Four encodings over eight blocks: positions 0 and 4 are raw, the other six are
        // compressed.
        EXPECT_EQ(b.compressed(n), i % 4 != 0);
        if (b.compressed(n)) {
            // Type 1 is zlib, at positions 1 and 5. Both QuickLZ forms give 0, so a compressed
            // block that names no type is taken as QuickLZ.
            EXPECT_EQ(b.compressed_type(n), i % 4 == 1 ? 1 : 0) << "block " << n;
        }
        // md5_given_ is indexed by position in the batch, while get_md5 takes the block number.
        EXPECT_TRUE(b.md5_given_.test(i));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.get_md5(n)), 16), sent.md5_bytes());
    }
    // The encoded blocks lie back to back in the buffer with no padding to the block size, so a
    // block's offset is the sum of the sizes before it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.block_data_.get()), b.block_data_.get_used()), data);
    // Without sums the batch says so.
    EXPECT_EQ(d.batches[1]->md5_given_.size(), 0u);
    EXPECT_EQ(reader->status(), AsyncEndpointDone);  // the end of the stream
    EXPECT_TRUE(reader->read_to_end());
}

// The same three frames arrive in pieces of 1, 3, 7 and 1000 bytes and as a whole, and the batches
// must not depend on that. Bytes read beyond a frame are kept for the next batch.
TEST_F(BmrNetReaderTest, ReadsTakeWhatArrivedAndKeepWhatFollowsTheLastFrame) {
    const std::string stream = Frame(Message(0, 4)) + Frame(Message(4, 4)) + Frame(Message(8, 4));
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(7), std::size_t(1000), stream.size()}) {
        source.chunks.clear();
        source.reads = 0;
        for (std::size_t at = 0; at < stream.size(); at += chunk) source.chunks.push_back(stream.substr(at, chunk));
        // Messages are taken whole: after two the count is 8, below 10, so a third is read and
        // brings it to 12. The end is reached at or above the announced count, not only at
        // equality.
        Make(10);  // three messages of 4 blocks finish a transfer of 10
        const Drained d = Drain();
        ASSERT_EQ(d.batches.size(), 3u) << "reads of " << chunk;
        for (uint64_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(d.errors[i]);
            EXPECT_EQ(d.batches[i]->start_block(), 4 * i);
            EXPECT_EQ(d.batches[i]->num_blocks(), 4u);
        }
        EXPECT_EQ(reader->status(), AsyncEndpointDone);
        EXPECT_EQ(reader->blocks_forwarded(), 12u);
        EXPECT_TRUE(reader->read_to_end());
        // With everything in one chunk the second and third batches must come from the buffer,
        // without touching the source again.
        if (chunk == stream.size()) {
            EXPECT_EQ(source.reads, 1) << "three frames from one read";
        }
    }
}

// Two ways to finish: the end flag on a message with blocks, after 2 of 100 announced blocks, and
// reaching the announced count, here 2, without a flag.
TEST_F(BmrNetReaderTest, AnEndOfStreamMessageWithBlocksEndsTheTransferEarly) {
    Make(100);
    source.chunks.push_back(Frame(Message(0, 2, true)));
    Drained d = Drain();
    ASSERT_EQ(d.batches.size(), 1u);
    EXPECT_FALSE(d.errors[0]);
    EXPECT_EQ(reader->status(), AsyncEndpointDone);

    // An empty message after the announced blocks is never read.
    Make(2);
    net::MasterMessage end;
    end.mutable_block_data_stream()->set_is_end_of_stream(true);
    // Both frames are in one chunk, so the empty end message is already buffered when the reader
    // finishes. It gives no batch, yet it counts as part of this stream, unlike a request in the
    // same place.
    source.chunks.push_back(Frame(Message(0, 2)) + Frame(end));
    d = Drain();
    ASSERT_EQ(d.batches.size(), 1u);
    EXPECT_FALSE(d.errors[0]);
    EXPECT_EQ(reader->status(), AsyncEndpointDone);
    EXPECT_EQ(reader->blocks_forwarded(), 2u);
    EXPECT_TRUE(reader->read_to_end()) << "a block message behind the end is the stream's";
}


// The first read brings a whole message and half of the next, the second meets the end of the
// source. The good batch is still delivered, and the half message becomes one eof error, not a
// short batch.
TEST_F(BmrNetReaderTest, TheServerClosingMidStreamFailsTheReaderOnce) {
    Make(100);
    const std::string second = Frame(Message(4, 4));
    source.chunks.push_back(Frame(Message(0, 4)) + second.substr(0, second.size() / 2));
    const Drained d = Drain();
    ASSERT_EQ(d.errors.size(), 2u);
    EXPECT_FALSE(d.errors[0]);
    EXPECT_EQ(d.errors[1], boost::asio::error::eof);
    EXPECT_EQ(reader->status(), AsyncEndpointFailed);
    EXPECT_NE(reader->error_detail().find("closed the connection"), std::string::npos);
    EXPECT_EQ(source.reads, 2);
}

// One bad message: stream builds the bytes that follow a good message, detail is text the error
// must contain, and blockSize is given to the reader.
struct Refusal {
    const char* name;
    std::function<std::string()> stream;
    const char* detail;
    restore_errc code;
    uint32_t blockSize;
};

// Starts from a valid message with blocks 7, 8 and 9 and applies one change, so the detail text
// tells which rule was broken.
net::MasterMessage Edited(const std::function<void(net::BlockDataStream&)>& edit) {
    net::MasterMessage m = Message(7, 3);
    edit(*m.mutable_block_data_stream());
    return m;
}

// The good message in front shows that a refusal leaves the batch before it intact and that the
// error gives the position of the bad message. It also sets the count of 2 seen in the case about
// the announced blocks.
TEST_F(BmrNetReaderTest, RefusesMessagesThatCannotBeABatch) {
    const std::string good = Frame(Message(0, 2));
    const std::vector<Refusal> cases = {
        {"garbage", [] { return RawFrame(std::string("\xff\xff\xff\xff\xff", 5)); }, "does not parse",
         restore_errc::malformed_message, kBlock},
        {"no block stream",
         [] {
             net::MasterMessage m;
             m.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
             return Frame(m);
         },
         "carries no block stream", restore_errc::malformed_message, kBlock},
        {"empty frame", [] { return RawFrame(std::string()); }, "carries no block stream",
         restore_errc::malformed_message, kBlock},
        {"no blocks, no end", [] { return Frame(Edited([](net::BlockDataStream& s) { s.clear_blocks(); })); },
         "carries no blocks", restore_errc::malformed_message, kBlock},
        {"no blocks, the end before the announced blocks",
         [] {
             return Frame(Edited([](net::BlockDataStream& s) {
                 s.clear_blocks();
                 s.set_is_end_of_stream(true);
             }));
         },
         "ends the stream without blocks after 2 of the 100 blocks announced", restore_errc::malformed_message, kBlock},
        {"block without number",
         [] { return Frame(Edited([](net::BlockDataStream& s) { s.mutable_blocks(1)->clear_block_num(); })); },
         "block 1 has no block number", restore_errc::malformed_message, kBlock},
        {"gap", [] { return Frame(Edited([](net::BlockDataStream& s) { s.mutable_blocks(2)->set_block_num(10); })); },
         "not consecutive", restore_errc::malformed_message, kBlock},
        {"wrapping numbers",
         [] {
             return Frame(Edited([](net::BlockDataStream& s) {
                 // Adding 1 to UINT64_MAX gives 0, so these numbers would pass a check that merely
                 // compares each one with its predecessor plus one.
                 s.mutable_blocks(0)->set_block_num(UINT64_MAX);
                 s.mutable_blocks(1)->set_block_num(0);
                 s.mutable_blocks(2)->set_block_num(1);
             }));
         },
         "not consecutive", restore_errc::malformed_message, kBlock},
        {"no bytes",
         [] {
             return Frame(Edited([](net::BlockDataStream& s) {
                 for (auto& b : *s.mutable_blocks()) b.clear_block_bytes();
             }));
         },
         "carry no bytes", restore_errc::malformed_message, kBlock},
        {"short sum",
         [] { return Frame(Edited([](net::BlockDataStream& s) { s.mutable_blocks(1)->set_md5_bytes("0123"); })); },
         "MD5 sum of 4 bytes", restore_errc::malformed_message, kBlock},
        {"too many blocks",
         [] { return Frame(BlockMessage(0, std::vector<std::string>(17, "x"), {Encoding::Raw}, false)); },
         "more than one batch", restore_errc::malformed_message, 1u << 20},
        {"frame too long", [] { return std::string("\x01\x00\x00\x01", 4) + std::string(100, 'x'); },
         "longer than a block message", restore_errc::frame_too_large, kBlock},
    };
    for (const Refusal& c : cases) {
        source.chunks.clear();
        source.reads = 0;
        // Good and bad bytes share a chunk, so one read delivers both. The overlong frame states
        // 0x01000001, or 16777217 bytes, but brings 100; it has to be refused from its length,
        // without reading on for the body.
        source.chunks.push_back(good + c.stream());
        source.chunks.push_back(good);  // never read
        Make(100, c.blockSize);
        const Drained d = Drain();
        ASSERT_EQ(d.errors.size(), 2u) << c.name;
        EXPECT_FALSE(d.errors[0]) << c.name;
        EXPECT_EQ(d.errors[1], make_error_code(c.code)) << c.name;
        EXPECT_EQ(reader->status(), AsyncEndpointFailed) << c.name;
        EXPECT_EQ(reader->error(), make_error_code(c.code)) << c.name;
        EXPECT_NE(reader->error_detail().find(c.detail), std::string::npos) << c.name << ": " << reader->error_detail();
        // Messages are counted from 1, and the good one was the first.
        EXPECT_NE(reader->error_detail().find("block message 2"), std::string::npos) << reader->error_detail();
        EXPECT_EQ(reader->blocks_forwarded(), 2u) << c.name;
        EXPECT_EQ(source.reads, 1) << c.name;
    }
}

// A read can be ended from outside in two ways that differ for the caller: cancel completes the
// handler with operation_aborted, destroying the reader drops the handler.
TEST_F(BmrNetReaderTest, CancelEndsAWaitingRead) {
    Make(100);
    // Makes the source leave a read pending once its chunks are used up, instead of reporting eof.
    source.hangAtEnd = true;
    error_code error;
    int calls = 0;
    reader->async_read_blocks(std::make_shared<block_stream>(), [&](const error_code& e, std::size_t) {
        error = e;
        ++calls;
    });
    // poll runs what is ready and returns, where run would block on the read that waits.
    io.poll();
    EXPECT_EQ(reader->status(), AsyncEndpointBusy);
    reader->cancel();
    io.restart();
    io.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, boost::asio::error::operation_aborted);
    EXPECT_EQ(reader->status(), AsyncEndpointFailed);

    // A reader destroyed while its read waits ends the read; its handler never runs.
    Make(100);
    calls = 0;
    reader->async_read_blocks(std::make_shared<block_stream>(), [&](const error_code&, std::size_t) { ++calls; });
    io.restart();
    io.poll();
    // Taken just before the reset, since cancels of the earlier reader may be in the count
    // already.
    const int cancels = source.cancels;
    reader.reset();
    EXPECT_EQ(source.cancels, cancels + 1);
    io.restart();
    // The cancelled read of the source completes here, after the reader is gone, so its completion
    // must not use the reader.
    io.run();
    EXPECT_EQ(calls, 0);
}

// Whether the connection's next frame is the server's next message once the reader is done:
// only when the stream was read to its end and no other bytes were taken with it.
TEST_F(BmrNetReaderTest, TheStreamIsReadToItsEndOnlyUpToItsLastMessage) {
    // A message that is no block message: behind the end of the stream it belongs to the next
    // exchange, and taking it with the stream makes read_to_end false.
    net::MasterMessage request;
    request.mutable_devices_request();
    net::MasterMessage emptyEnd;
    emptyEnd.mutable_block_data_stream()->set_is_end_of_stream(true);
    const std::string next = Frame(Message(4, 4));
    // bytes arrive as one chunk, so whatever follows the last message is taken from the connection
    // together with it. atEnd is the expected read_to_end.
    struct Case {
        const char* name;
        uint64_t allocCount;
        std::string bytes;
        bool atEnd;
    } cases[] = {
        {"the end flag", 100, Frame(Message(0, 4, true)), true},
        {"the announced blocks", 4, Frame(Message(0, 4)), true},
        {"an empty end, refused", 100, Frame(Message(0, 4)) + Frame(emptyEnd), true},
        {"a refused message that ends the stream", 100,
         Frame(Edited([](net::BlockDataStream& s) {
             // The missing number gets the message refused, but its end flag can still be read, so
             // the position in the connection is known. Without the flag, as in the next case,
             // more of the stream may follow.
             s.mutable_blocks(1)->clear_block_num();
             s.set_is_end_of_stream(true);
         })),
         true},
        {"a refused message in the middle", 100, Frame(Edited([](net::BlockDataStream& s) {
             s.mutable_blocks(1)->clear_block_num();
         })) + next, false},
        {"a frame that does not parse", 100, RawFrame(std::string("\xff\xff\xff", 3)) + next, false},
        {"a frame too long", 100, std::string("\x01\x00\x00\x01", 4) + std::string(100, 'x'), false},
        {"the end and part of the next frame", 100, Frame(Message(0, 4, true)) + next.substr(0, 6), false},
        {"the end and a request behind it", 100, Frame(Message(0, 4, true)) + Frame(request), false},
        {"the server closing mid-stream", 100, Frame(Message(0, 4)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source.chunks.clear();
        source.chunks.push_back(c.bytes);
        Make(c.allocCount);
        // The batches and errors do not matter here. A failed reader may still have read to the
        // end, and a reader that is Done may not have, as when 6 bytes of the next frame came
        // along.
        Drain();
        EXPECT_NE(reader->status(), AsyncEndpointReady);
        EXPECT_EQ(c.atEnd, reader->read_to_end());
    }
}

}  // namespace

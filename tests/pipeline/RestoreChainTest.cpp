// The whole restore chain (network reader, four decompressor threads, device writer, driver)
// against a server thread on a loopback TCP connection, writing a target file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <random>
#include <thread>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <gtest/gtest.h>

#include "pipeline/AsyncBackup.h"
#include "pipeline/RestoreChain.h"
#include "tests/pipeline/RestoreFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using boost::asio::ip::tcp;
using namespace kyt::test;

const uint32_t kBlock = 4096;

struct Extent {
    uint64_t first;
    uint32_t count;
};

// The used blocks cut into messages of at most 16 blocks, in a shuffled order.
std::vector<Extent> Plan(const std::vector<Extent>& used, unsigned seed) {
    std::vector<Extent> plan;
    for (const Extent& r : used) {
        for (uint64_t b = r.first; b < r.first + r.count; b += 16)
            plan.push_back({b, uint32_t(std::min<uint64_t>(16, r.first + r.count - b))});
    }
    std::shuffle(plan.begin(), plan.end(), std::mt19937(seed));
    return plan;
}

uint64_t Count(const std::vector<Extent>& runs) {
    uint64_t n = 0;
    for (const Extent& r : runs) n += r.count;
    return n;
}

std::string Volume(uint64_t blocks, unsigned seed) {
    std::string out;
    for (uint64_t n = 0; n < blocks; ++n) out += TestBlock(n, kBlock, seed);
    return out;
}

// The frames of a restore of the planned messages: the encodings take turns by message, the
// last message ends the stream; `spoil` may change a message before it is framed.
std::vector<std::string> Frames(const std::vector<Extent>& plan,
                                const std::function<void(std::size_t, net::MasterMessage&)>& spoil = nullptr) {
    const std::vector<std::vector<Encoding>> turns = {
        {Encoding::Raw}, {Encoding::Zlib}, {Encoding::QuickLz}, {Encoding::Zlib, Encoding::Raw, Encoding::QuickLz}};
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        std::vector<std::string> raw;
        for (uint32_t k = 0; k < plan[i].count; ++k) raw.push_back(TestBlock(plan[i].first + k, kBlock));
        net::MasterMessage m = BlockMessage(plan[i].first, raw, turns[i % turns.size()], i + 1 == plan.size());
        if (spoil) spoil(i, m);
        frames.push_back(Frame(m));
    }
    return frames;
}

// One connection: the agent's end on the test's loop, the server's end written by a thread.
class Connection {
public:
    explicit Connection(boost::asio::io_context& io) : agent(io), server_(serverIo_) {
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        server_.connect(acceptor.local_endpoint());
        acceptor.accept(agent);
    }
    ~Connection() {
        release_.set_value();
        if (thread_.joinable()) thread_.join();
    }
    // Sends the frames; with `stopAfter`, only that many, and then closes the connection or,
    // with `hold`, keeps it open until the object goes.
    void Serve(std::vector<std::string> frames, std::size_t stopAfter = SIZE_MAX, bool hold = false) {
        thread_ = std::thread([this, frames = std::move(frames), stopAfter, hold] {
            boost::system::error_code ignored;
            for (std::size_t i = 0; i < frames.size() && i < stopAfter; ++i) {
                boost::asio::write(server_, boost::asio::buffer(frames[i]), ignored);
                if (ignored) break;
            }
            if (hold) released_.wait();
            server_.close(ignored);
        });
    }

    tcp::socket agent;

private:
    boost::asio::io_context serverIo_;
    tcp::socket server_;
    std::thread thread_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

class RestoreChainTest : public testing::Test {
protected:
    void SetUp() override {
        before = Volume(kBlocks, 99);
        WriteFile(path, before);
    }
    boost::iostreams::file_descriptor Target() {
        return boost::iostreams::file_descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC),
                                                 boost::iostreams::close_handle);
    }
    // The target as it must be after the planned messages (but `except`) were written.
    std::string Expected(const std::vector<Extent>& written) {
        std::string want = before;
        for (const Extent& r : written) {
            for (uint64_t n = r.first; n < r.first + r.count; ++n)
                want.replace(n * kBlock, kBlock, TestBlock(n, kBlock));
        }
        return want;
    }
    std::string Block(const std::string& volume, uint64_t n) { return volume.substr(n * kBlock, kBlock); }

    static const uint64_t kBlocks = 512;
    const std::vector<Extent> used = {{3, 38}, {100, 2}, {200, 200}, {511, 1}};
    TempDir dir;
    std::string path = (dir / "target").string();
    std::string before;
    boost::asio::io_context io;
};

TEST_F(RestoreChainTest, ShuffledMixedMessagesLandAtTheirBlocksAndNothingElseChanges) {
    const std::vector<Extent> plan = Plan(used, 7);
    Connection c(io);
    c.Serve(Frames(plan));
    socket_input_source source(c.agent);
    restore_chain chain(io, source, Target(), false, kBlock, kBlocks, Count(used));
    EXPECT_EQ(chain.run(), "");
    EXPECT_EQ(chain.reader().messages_forwarded(), plan.size());
    EXPECT_EQ(chain.writer().blocks_written(), Count(used));
    EXPECT_TRUE(ReadFile(path) == Expected(used));
}

TEST_F(RestoreChainTest, ACorruptBlockIsRefusedWithItsBatchAndFailsTheRestore) {
    const std::vector<Extent> plan = Plan(used, 8);
    const std::size_t bad = plan.size() / 2;
    const uint64_t badBlock = plan[bad].first + plan[bad].count / 2;
    Connection c(io);
    c.Serve(Frames(plan, [&](std::size_t i, net::MasterMessage& m) {
        if (i != bad) return;
        net::BlockData& b = *m.mutable_block_data_stream()->mutable_blocks(int(badBlock - plan[bad].first));
        b.set_compressed(true);
        b.set_compression(net::BlockData::ZLIB);
        std::string z = Encode(TestBlock(badBlock, kBlock), Encoding::Zlib);
        z[1] ^= 1;  // a header whose check bits are wrong
        b.set_block_bytes(z);
    }));
    socket_input_source source(c.agent);
    restore_chain chain(io, source, Target(), false, kBlock, kBlocks, Count(used));
    const std::string failure = chain.run();
    EXPECT_NE(failure.find("block " + std::to_string(badBlock) + " does not decode"), std::string::npos) << failure;
    EXPECT_EQ(chain.writer().status(), AsyncEndpointFailed);
    const std::string after = ReadFile(path);
    for (uint64_t n = plan[bad].first; n < plan[bad].first + plan[bad].count; ++n)
        EXPECT_TRUE(Block(after, n) == Block(before, n)) << "block " << n << " of the refused batch was written";
    for (uint64_t n = 0; n < kBlocks; ++n) {
        const std::string now = Block(after, n);
        EXPECT_TRUE(now == Block(before, n) || now == TestBlock(n, kBlock)) << "block " << n;
    }
}

TEST_F(RestoreChainTest, TheServerLeavingMidwayFailsTheRestore) {
    const std::vector<Extent> plan = Plan(used, 9);
    Connection c(io);
    c.Serve(Frames(plan), plan.size() / 2);
    socket_input_source source(c.agent);
    restore_chain chain(io, source, Target(), false, kBlock, kBlocks, Count(used));
    const std::string failure = chain.run();
    EXPECT_NE(failure.find("the server closed the connection"), std::string::npos) << failure;
    EXPECT_EQ(chain.reader().messages_forwarded(), plan.size() / 2);
}

// Samples, at every socket read, how many read blocks are not on the device yet.
class SamplingSource : public async_input_source {
public:
    explicit SamplingSource(async_input_source& inner) : inner_(inner) {}
    void async_read(boost::asio::mutable_buffer buffer, asio_handler handler) override {
        if (chain) peak = std::max(peak, chain->reader().blocks_forwarded() - chain->writer().blocks_written());
        inner_.async_read(buffer, std::move(handler));
    }
    void cancel() override { inner_.cancel(); }
    const restore_chain* chain = nullptr;
    uint64_t peak = 0;

private:
    async_input_source& inner_;
};

TEST_F(RestoreChainTest, BatchesInFlightStayBoundedWhenDecodingIsSlowerThanReading) {
    // 1600 zlib messages of 16 blocks over the same 96 blocks: decoding is the slow stage.
    const uint64_t messages = 1600;
    std::vector<std::string> raw;
    for (uint64_t n = 0; n < 16; ++n) raw.push_back(TestBlock(n, kBlock));
    std::vector<std::string> variants;
    for (uint64_t k = 0; k < 6; ++k)
        variants.push_back(Frame(BlockMessage(16 * k, raw, {Encoding::Zlib}, false, false)));
    std::vector<std::string> frames;
    for (uint64_t i = 0; i < messages; ++i) frames.push_back(variants[i % 6]);
    Connection c(io);
    c.Serve(frames);
    socket_input_source socket(c.agent);
    SamplingSource source(socket);
    restore_chain chain(io, source, Target(), false, kBlock, kBlocks, 16 * messages);
    source.chain = &chain;
    EXPECT_EQ(chain.run(), "");
    EXPECT_EQ(chain.writer().blocks_written(), 16 * messages);
    // Reads stop while reads, decodings and writes in flight reach 2 x 4 threads + 4.
    EXPECT_LE(source.peak, 12u * 16);
    EXPECT_GT(source.peak, 0u);
}

TEST_F(RestoreChainTest, AFailedRunLeavesNothingBehindForTheNextRunOnTheLoop) {
    const std::vector<Extent> plan = Plan(used, 10);
    {
        Connection c(io);
        c.Serve(Frames(plan, [](std::size_t i, net::MasterMessage& m) {
            if (i == 3) m.mutable_block_data_stream()->mutable_blocks(0)->set_md5_bytes(std::string(16, 'x'));
        }));
        socket_input_source source(c.agent);
        restore_chain chain(io, source, Target(), false, kBlock, kBlocks, Count(used));
        EXPECT_NE(chain.run().find("MD5 sum does not match"), std::string::npos);
    }
    // Whatever completions were still queued find their objects gone (ASan would tell).
    io.restart();
    io.run();

    Connection c(io);
    c.Serve(Frames(plan));
    socket_input_source source(c.agent);
    restore_chain chain(io, source, Target(), false, kBlock, kBlocks, Count(used));
    EXPECT_EQ(chain.run(), "");
    EXPECT_TRUE(ReadFile(path) == Expected(used));
}

// Shutdown begins once the reader has forwarded the three messages the server sends; the
// check runs on the chain's own loop, as the reader does.
const async_service_read_bmr_net* g_reader = nullptr;
void ThrowOnceThreeMessagesAreIn() {
    if (g_reader && g_reader->messages_forwarded() >= 3) throw std::runtime_error("shutting down");
}

TEST_F(RestoreChainTest, ShutdownEndsARunThatWaitsForTheServer) {
    const std::vector<Extent> plan = Plan(used, 11);
    Connection c(io);
    c.Serve(Frames(plan), 3, true);  // three messages, then silence
    socket_input_source source(c.agent);
    async_backup::pfn_check_shutdown = &ThrowOnceThreeMessagesAreIn;
    {
        restore_chain chain(io, source, Target(), false, kBlock, kBlocks, Count(used));
        g_reader = &chain.reader();
        EXPECT_THROW(chain.run(), std::runtime_error);
        EXPECT_EQ(chain.reader().messages_forwarded(), 3u);
        g_reader = nullptr;
    }
    async_backup::pfn_check_shutdown = nullptr;
}

}  // namespace

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <boost/asio/read_at.hpp>
#include <boost/asio/write_at.hpp>
#include <gtest/gtest.h>

#include "pipeline/RandomAccessDescriptor.h"
#include "tests/support/TestSupport.h"

namespace {

using boost::asio::posix::basic_random_access_descriptor;
using boost::asio::posix::random_access_descriptor_service;
using boost::system::error_code;

class AioTest : public testing::Test {
protected:
    void SetUp() override {
        path = (dir / "data").string();
        content.resize(10000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
        kyt::test::WriteFile(path, content);
    }
    int Open(int flags = O_RDWR) { return ::open(path.c_str(), flags | O_CLOEXEC); }
    uint64_t Outstanding() { return boost::asio::use_service<random_access_descriptor_service>(io).outstanding(); }

    kyt::test::TempDir dir{"kyt-aio"};
    std::string path;
    std::string content;
    boost::asio::io_context io;
};

TEST_F(AioTest, EarlyResultsArePostedNeverDeliveredInsideTheCall) {
    basic_random_access_descriptor closed(io, -1);
    basic_random_access_descriptor open(io, Open());
    char buf[16];
    std::vector<std::pair<error_code, std::size_t>> results;
    auto record = [&](const error_code& e, std::size_t n) { results.emplace_back(e, n); };
    closed.async_read_some_at(0, boost::asio::buffer(buf), record);
    std::vector<boost::asio::mutable_buffer> none = {boost::asio::mutable_buffer(buf, 0),
                                                     boost::asio::mutable_buffer(buf, 0)};
    open.async_read_some_at(0, none, record);
    EXPECT_TRUE(results.empty());
    io.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, boost::asio::error::bad_descriptor);
    EXPECT_EQ(results[0].second, 0u);
    EXPECT_FALSE(results[1].first);
    EXPECT_EQ(results[1].second, 0u);
}

TEST_F(AioTest, ReadsAtAndAcrossTheEndReportEndOfFile) {
    basic_random_access_descriptor d(io, Open());
    char at_end[16];
    std::string across(4096, '\0');
    error_code e1, e2;
    std::size_t n1 = 99, n2 = 0;
    d.async_read_some_at(10000, boost::asio::buffer(at_end), [&](const error_code& e, std::size_t n) {
        e1 = e;
        n1 = n;
    });
    boost::asio::async_read_at(d, 8192, boost::asio::buffer(&across[0], across.size()),
                               [&](const error_code& e, std::size_t n) {
                                   e2 = e;
                                   n2 = n;
                               });
    io.run();
    EXPECT_EQ(e1, boost::asio::error::eof);
    EXPECT_EQ(n1, 0u);
    EXPECT_EQ(e2, boost::asio::error::eof);
    ASSERT_EQ(n2, 1808u);
    EXPECT_EQ(across.substr(0, 1808), content.substr(8192));
    EXPECT_EQ(Outstanding(), 0u);
}

TEST_F(AioTest, ManyTransfersOverSeveralLanesLandAtTheirOffsets) {
    basic_random_access_descriptor d(io, Open(), 4);
    std::vector<std::string> blocks;
    for (int i = 0; i < 32; ++i) blocks.push_back(std::string(4096, static_cast<char>('A' + i)));
    int done = 0;
    for (int i = 0; i < 32; ++i)
        boost::asio::async_write_at(d, uint64_t(i) * 4096 + 100000, boost::asio::buffer(blocks[i]),
                                    [&](const error_code& e, std::size_t n) {
                                        EXPECT_FALSE(e);
                                        EXPECT_EQ(n, 4096u);
                                        ++done;
                                    });
    EXPECT_EQ(d.in_flight(), 32u);
    io.run();
    EXPECT_EQ(done, 32);
    const std::string file = kyt::test::ReadFile(path);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(file.substr(100000 + i * 4096, 4096), blocks[i]) << i;

    // And read back concurrently.
    std::vector<std::string> back(32, std::string(4096, '\0'));
    for (int i = 0; i < 32; ++i)
        boost::asio::async_read_at(d, uint64_t(i) * 4096 + 100000, boost::asio::buffer(&back[i][0], 4096),
                                   [](const error_code& e, std::size_t) { EXPECT_FALSE(e); });
    io.restart();
    io.run();
    EXPECT_EQ(back, blocks);
}

TEST_F(AioTest, OneWakeUpDrainsEveryCompletionAndAHandlerMaySubmitMore) {
    if (random_access_descriptor_service::polls_completions()) GTEST_SKIP() << "no signal in this build";
    basic_random_access_descriptor d(io, Open(), 3);
    char bufs[4][100];
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        d.async_read_some_at(uint64_t(i) * 100, boost::asio::buffer(bufs[i]), [&, i](const error_code& e, std::size_t) {
            EXPECT_FALSE(e);
            order.push_back(i);
            if (i == 0)
                d.async_read_some_at(300, boost::asio::buffer(bufs[3]),
                                     [&](const error_code&, std::size_t) { order.push_back(3); });
        });
    }
    EXPECT_EQ(Outstanding(), 3u);
    // Let all three finish before the loop wakes.
    auto& service = boost::asio::use_service<random_access_descriptor_service>(io);
    ASSERT_TRUE(kyt::test::WaitFor([&] { return service.queued_completions() == 3; }, 5000));
    EXPECT_EQ(io.run_one(), 1u);  // one wake-up...
    EXPECT_GE(order.size(), 3u);  // ...delivers the three (and the fourth, if it was quick)
    io.run();
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), 3);
    EXPECT_EQ(std::memcmp(bufs[3], content.data() + 300, 100), 0);
    EXPECT_EQ(Outstanding(), 0u);
}

TEST_F(AioTest, TwoLoopsEachGetTheirOwnCompletions) {
    auto serve = [this](std::thread::id& ran_on) {
        boost::asio::io_context loop;
        basic_random_access_descriptor d(loop, Open());
        char buf[64];
        for (int i = 0; i < 50; ++i)
            d.async_read_some_at(i * 64, boost::asio::buffer(buf), [&](const error_code& e, std::size_t n) {
                EXPECT_FALSE(e);
                EXPECT_EQ(n, 64u);
                ran_on = std::this_thread::get_id();
            });
        loop.run();
    };
    std::thread::id a, b;
    std::thread ta([&] { serve(a); });
    std::thread tb([&] { serve(b); });
    const std::thread::id ida = ta.get_id(), idb = tb.get_id();
    ta.join();
    tb.join();
    EXPECT_EQ(a, ida);
    EXPECT_EQ(b, idb);
}

TEST_F(AioTest, CancelledAndDestroyedTransfersNeverReachFreedState) {
    std::vector<std::string> buffers(64, std::string(65536, '\0'));
    int called = 0;
    {
        auto d = std::make_unique<basic_random_access_descriptor>(io, Open(), 2);
        for (auto& b : buffers)
            d->async_read_some_at(0, boost::asio::buffer(&b[0], b.size()),
                                  [&](const error_code&, std::size_t) { ++called; });
        d->cancel();
        d.reset();  // waits until the system is done with the buffers
    }
    buffers.clear();
    EXPECT_EQ(called, 0);
    io.run();  // the records come back through the pipe and are freed uncalled
    EXPECT_EQ(called, 0);
    EXPECT_EQ(Outstanding(), 0u);
}

TEST_F(AioTest, CancelCompletesEveryTransferOnce) {
    basic_random_access_descriptor d(io, Open(), 1);
    std::vector<std::string> buffers(64, std::string(65536, '\0'));
    int called = 0, cancelled = 0;
    for (auto& b : buffers)
        d.async_read_some_at(0, boost::asio::buffer(&b[0], b.size()), [&](const error_code& e, std::size_t) {
            ++called;
            if (e == boost::asio::error::operation_aborted) ++cancelled;
        });
    d.cancel();
    io.run();
    EXPECT_EQ(called, 64);
    EXPECT_EQ(Outstanding(), 0u);
}

TEST_F(AioTest, ALoopDestroyedWithTransfersOutstandingWaitsForThem) {
    auto loop = std::make_unique<boost::asio::io_context>();
    std::vector<std::string> buffers(16, std::string(65536, '\0'));
    {
        basic_random_access_descriptor d(*loop, Open(), 4);
        for (auto& b : buffers) d.async_read_some_at(0, boost::asio::buffer(&b[0], b.size()), [](auto&, auto) {});
    }
    loop.reset();  // the service takes its records back before the pipe closes
    SUCCEED();
}

TEST_F(AioTest, AStraySignalIsIgnored) {
    basic_random_access_descriptor d(io, Open());
    char buf[10];
    bool done = false;
    d.async_read_some_at(0, boost::asio::buffer(buf), [&](const error_code& e, std::size_t n) {
        EXPECT_FALSE(e);
        EXPECT_EQ(n, 10u);
        done = true;
    });
    ::kill(::getpid(), SIGRTMIN);
    io.run();
    EXPECT_TRUE(done);
}

bool CompletionSignalBlocked() {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGRTMIN) == 1;
}

void SetCompletionSignalBlocked(bool blocked, sigset_t* old = nullptr) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN);
    ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, old);
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

// The agent blocks the completion signal in every thread that does not wait for it; a thread
// that runs transfers receives it while its descriptors live, and its mask is as before once
// they (and their event loop) are gone.
TEST_F(AioTest, TheThreadsSignalMaskIsAsBeforeOnceItsTransfersAreDone) {
    for (const bool blocked : {true, false}) {
        SCOPED_TRACE(blocked ? "blocked before" : "unblocked before");
        std::thread worker([&] {
            SetCompletionSignalBlocked(blocked);
            {
                boost::asio::io_context loop;
                {
                    auto first = std::make_unique<basic_random_access_descriptor>(loop, Open());
                    basic_random_access_descriptor second(loop, Open());
                    EXPECT_FALSE(CompletionSignalBlocked());
                    std::string a(100, '\0'), b(100, '\0');
                    int done = 0;
                    boost::asio::async_read_at(*first, 0, boost::asio::buffer(&a[0], a.size()),
                                               [&](const error_code& e, std::size_t) { EXPECT_FALSE(e); ++done; });
                    boost::asio::async_read_at(second, 200, boost::asio::buffer(&b[0], b.size()),
                                               [&](const error_code& e, std::size_t) { EXPECT_FALSE(e); ++done; });
                    loop.run();
                    EXPECT_EQ(done, 2);
                    EXPECT_EQ(a, content.substr(0, 100));
                    EXPECT_EQ(b, content.substr(200, 100));
                    first.reset();  // not in the order of construction
                    EXPECT_FALSE(CompletionSignalBlocked());
                }
                EXPECT_EQ(CompletionSignalBlocked(), blocked);
            }
            EXPECT_EQ(CompletionSignalBlocked(), blocked);
        });
        worker.join();
    }
}

// Transfers whose descriptor goes away at once, on a thread that blocks the signal as the
// agent's threads do (and no other thread lets it in): their records still come back, and
// the loop's end closes its pipe.
TEST_F(AioTest, ALoopEndedByAThreadThatBlocksTheSignalStillTakesItsRecordsBack) {
    sigset_t old;
    SetCompletionSignalBlocked(true, &old);  // this is the only thread
    const std::size_t before = OpenDescriptors();
    {
        boost::asio::io_context loop;
        {
            basic_random_access_descriptor d(loop, Open(), 4);
            std::vector<std::string> buffers(32, std::string(4096, '\0'));
            for (auto& b : buffers) d.async_read_some_at(0, boost::asio::buffer(&b[0], b.size()), [](auto&, auto) {});
        }
        EXPECT_TRUE(CompletionSignalBlocked());
    }
    EXPECT_TRUE(CompletionSignalBlocked());
    EXPECT_EQ(OpenDescriptors(), before);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

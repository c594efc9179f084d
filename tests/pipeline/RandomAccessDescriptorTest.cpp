#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <boost/asio/read_at.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write_at.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "pipeline/BareMetalWriter.h"
#include "pipeline/DiskReader.h"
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

// Buffers are declared before the descriptors that transfer into them: a descriptor's
// destruction waits for its transfers, so buffers declared after it would be freed first,
// while the system may still write into them.

TEST_F(AioTest, EarlyResultsArePostedNeverDeliveredInsideTheCall) {
    char buf[16];
    basic_random_access_descriptor closed(io, -1);
    basic_random_access_descriptor open(io, Open());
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
    char at_end[16];
    std::string across(4096, '\0');
    basic_random_access_descriptor d(io, Open());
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
    std::vector<std::string> blocks;
    for (int i = 0; i < 32; ++i) blocks.push_back(std::string(4096, static_cast<char>('A' + i)));
    std::vector<std::string> back(32, std::string(4096, '\0'));
    basic_random_access_descriptor d(io, Open(), 4);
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
    for (int i = 0; i < 32; ++i)
        boost::asio::async_read_at(d, uint64_t(i) * 4096 + 100000, boost::asio::buffer(&back[i][0], 4096),
                                   [](const error_code& e, std::size_t) { EXPECT_FALSE(e); });
    io.restart();
    io.run();
    EXPECT_EQ(back, blocks);
}

TEST_F(AioTest, OneWakeUpDrainsEveryCompletionAndAHandlerMaySubmitMore) {
    if (random_access_descriptor_service::polls_completions()) GTEST_SKIP() << "no signal in this build";
    char bufs[4][100];
    basic_random_access_descriptor d(io, Open(), 3);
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
    ASSERT_TRUE(kyt::test::WaitFor([&] { return service.queued_completions() == 3; }, kyt::test::kEventWaitMs))
        << "the three reads did not complete";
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
        char buf[64];
        boost::asio::io_context loop;
        basic_random_access_descriptor d(loop, Open());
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

// Once a descriptor is destroyed, nothing writes into the buffers of its transfers any more
// (their owner may free them), also when its descriptor numbers are taken again at once. The
// buffers are kept here and marked after the destruction: a read that ran on would overwrite
// the mark.
TEST_F(AioTest, ADestroyedDescriptorWritesNoMoreIntoItsBuffers) {
    const std::string large = (dir / "large").string();
    kyt::test::WriteFile(large, std::string(64 * 65536, 'd'));
    std::vector<std::string> buffers(64, std::string(65536, '\0'));
    {
        basic_random_access_descriptor d(io, ::open(large.c_str(), O_RDONLY | O_CLOEXEC), 2);
        for (std::size_t i = 0; i < buffers.size(); ++i)
            d.async_read_some_at(i * 65536, boost::asio::buffer(&buffers[i][0], 65536), [](auto&, auto) {});
    }
    std::vector<int> reused;
    for (int i = 0; i < 4; ++i) reused.push_back(::open(large.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto& b : buffers) std::fill(b.begin(), b.end(), 'm');
    io.run();  // every record back: the system is done with every request
    for (int fd : reused) ::close(fd);
    EXPECT_EQ(Outstanding(), 0u);
    for (std::size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(buffers[i].find_first_not_of('m'), std::string::npos) << "buffer " << i;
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
    char buf[10];
    basic_random_access_descriptor d(io, Open());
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

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    }
    ::closedir(dir);
    return fds;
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

// The agent blocks the completion signal in every thread that does not wait for it; a thread
// that runs transfers receives it while its descriptors live, and its mask is as before once
// they (and their event loop) are gone.
TEST_F(AioTest, TheThreadsSignalMaskIsAsBeforeOnceItsTransfersAreDone) {
    for (const bool blocked : {true, false}) {
        SCOPED_TRACE(blocked ? "blocked before" : "unblocked before");
        std::thread worker([&] {
            SetCompletionSignalBlocked(blocked);
            {
                std::string a(100, '\0'), b(100, '\0');
                boost::asio::io_context loop;
                {
                    auto first = std::make_unique<basic_random_access_descriptor>(loop, Open());
                    basic_random_access_descriptor second(loop, Open());
                    EXPECT_FALSE(CompletionSignalBlocked());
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
    const std::size_t before = OpenDescriptors().size();
    {
        std::vector<std::string> buffers(32, std::string(4096, '\0'));
        boost::asio::io_context loop;
        {
            basic_random_access_descriptor d(loop, Open(), 4);
            for (auto& b : buffers) d.async_read_some_at(0, boost::asio::buffer(&b[0], b.size()), [](auto&, auto) {});
        }
        EXPECT_TRUE(CompletionSignalBlocked());
    }
    EXPECT_TRUE(CompletionSignalBlocked());
    EXPECT_EQ(OpenDescriptors().size(), before);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// For its lifetime, exactly one descriptor can still be opened: the limit is lowered and the
// free numbers below it are taken, but one.
class OneFreeDescriptor {
public:
    OneFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd : OpenDescriptors()) highest = std::max(highest, fd);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest + 16);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        ::close(taken_.back());
        taken_.pop_back();
    }
    ~OneFreeDescriptor() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// The reader and the writer duplicate the caller's descriptor before the loop's descriptor
// service is built; when the service cannot be built (here its pipe), the duplicate is closed.
TEST_F(AioTest, NoDescriptorLeaksWhenTheServiceCannotBeBuilt) {
    MapBitmap map(8);
    map.MarkAsDirty(0, 8);
    const std::vector<std::pair<const char*, std::function<void(boost::asio::io_context&, int)>>> cases = {
        {"disk reader",
         [&map](boost::asio::io_context& loop, int fd) {
             async_service_read_disk reader(
                 loop, map, boost::iostreams::file_descriptor(fd, boost::iostreams::never_close_handle), 1024, 8, 4,
                 8192, trace_option(), 0);
         }},
        {"device writer",
         [](boost::asio::io_context& loop, int fd) {
             async_service_write_baremetal writer(
                 loop, boost::iostreams::file_descriptor(fd, boost::iostreams::never_close_handle), 8, 8, 1024);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const int fd = Open();
        {
            // Once with descriptors to spare: the sanitizers' checks of the object need some the
            // first time.
            boost::asio::io_context spare;
            c.second(spare, fd);
        }
        boost::asio::io_context loop;
        boost::asio::steady_timer timer(loop);  // the loop's reactor exists before the limit
        const std::size_t before = OpenDescriptors().size();
        std::exception_ptr failure;
        {
            OneFreeDescriptor one;
            try {
                c.second(loop, fd);
            } catch (...) {
                failure = std::current_exception();  // looked at once descriptors are free again
            }
        }
        EXPECT_EQ(OpenDescriptors().size(), before);
        ASSERT_TRUE(failure) << "the service was built";
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("pipe"), std::string::npos) << e.what();
        }
        ::close(fd);
    }
}

}  // namespace

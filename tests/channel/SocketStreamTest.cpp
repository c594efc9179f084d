#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "channel/AsioSocketStream.h"
#include "channel/Encryption.h"
#include "common/AgentOptions.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/TestPeer.h"

namespace {

using boost::asio::ip::tcp;

std::atomic<int> g_signals(0);
void countSignal(int) { g_signals.fetch_add(1); }

// A connected pair over loopback: the stream's side and the peer's.
struct Connection {
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    boost::shared_ptr<tcp::socket> agent = boost::make_shared<tcp::socket>(*io);
    tcp::socket peer{*io};

    Connection() {
        tcp::acceptor acceptor(*io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        agent->connect(acceptor.local_endpoint());
        acceptor.accept(peer);
    }
    // An asynchronous operation leaves the socket in the mode the block pipeline leaves it
    // in: its blocking operations then wait in poll().
    void RunAsyncWrite() {
        static const char byte = 'x';
        bool done = false;
        boost::asio::async_write(*agent, boost::asio::buffer(&byte, 1),
                                 [&](const boost::system::error_code& e, std::size_t) {
                                     EXPECT_FALSE(e);
                                     done = true;
                                 });
        io->run();
        ASSERT_TRUE(done);
        char got = 0;
        boost::asio::read(peer, boost::asio::buffer(&got, 1));
    }
};

// The stream reads the agent's options (key files, allow lists) from a base of its own.
class AsioSocketStreamTest : public testing::Test {
protected:
    void SetUp() override { agentOpts.reset(new AgentOptions(base.path())); }
    void TearDown() override { agentOpts.reset(); }
    kyt::test::TempDir base{"kyt-stream"};
};

// The scheduler state of thread `tid` of this process ('S' while it sleeps in a call).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Signals that interrupt a thread blocked in a stream read or write must not end the
// transfer: the agent's signals (the SIGTERM handler, the asynchronous I/O completion
// signal) come with SA_RESTART, yet a wait in poll() is never restarted by the kernel.
TEST_F(AsioSocketStreamTest, SignalsDuringABlockedReadOrWriteDoNotEndTheTransfer) {
    struct sigaction action, old;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &countSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &old));

    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        Connection c;
        c.RunAsyncWrite();
        AsioSocketStream stream(c.io, c.agent);
        // A write larger than both socket buffers blocks until the peer reads.
        const std::string payload = reading ? std::string("hello") : std::string(32 << 20, 'w');
        std::string got(payload.size(), '\0');
        std::atomic<pid_t> tid(0);
        std::atomic<bool> finished(false);
        std::string failure;
        std::thread worker([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            try {
                if (reading)
                    stream.RecvRawBytes(reinterpret_cast<unsigned char*>(&got[0]), got.size());
                else
                    stream.SendRawBytes(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
            } catch (const std::exception& e) {
                failure = e.what();
            }
            finished = true;
        });
        while (tid == 0) std::this_thread::yield();
        for (int i = 0; i < 5 && !finished; ++i) {
            while (!finished && ThreadState(tid) != 'S') std::this_thread::yield();
            const int before = g_signals;
            if (!finished) ::pthread_kill(worker.native_handle(), SIGUSR1);
            while (!finished && g_signals == before) std::this_thread::yield();
        }
        if (finished) {  // ended by a signal
            worker.join();
            ADD_FAILURE() << failure;
            continue;
        }
        if (reading)
            boost::asio::write(c.peer, boost::asio::buffer(payload));
        else
            boost::asio::read(c.peer, boost::asio::buffer(&got[0], got.size()));
        worker.join();
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(got == payload);
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(AsioSocketStreamTest, APeerThatClosesMidFrameEndsTheReadWithEndOfFile) {
    Connection c;
    AsioSocketStream stream(c.io, c.agent);
    boost::asio::write(c.peer, boost::asio::buffer("ab", 2));
    c.peer.close();
    unsigned char buf[4];
    try {
        stream.RecvRawBytes(buf, sizeof buf);
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::eof);
    }
    stream.RecvRawBytes(buf, 0);  // nothing to read: no error
}

// An encrypted envelope whose inner bytes do not parse makes the receive answer false and
// leaves no part of them in the caller's message.
TEST_F(AsioSocketStreamTest, AnEnvelopeWhoseContentDoesNotParseLeavesAnEmptyMessage) {
    kyt::peer::TestPeer peer(base.path() / "peer-keys");
    peer.InstallPublicKey(base.path() / "conf" / "server.allow");

    Connection c;
    peer.Adopt(::dup(c.peer.native_handle()));
    c.peer.close();
    AsioSocketStream stream(c.io, c.agent);
    std::thread server([&] {
        ASSERT_TRUE(peer.Handshake().accepted());
        net::MasterMessage plain;
        plain.mutable_devices_request();
        peer.Send(plain, true);
        // A whole message followed by bytes that are no field.
        std::string inner;
        plain.SerializeToString(&inner);
        inner += std::string("\xff\xff\xff\xff", 4);
        Encryption cipher("", "", "", 128);
        std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        net::MasterMessage envelope;
        envelope.mutable_encrypted_message()->set_data(
            cipher.encryptMessage(*peer.ConnectionKey(), ctx.get(), inner));
        peer.Send(envelope);
    });
    ASSERT_TRUE(stream.Authenticate());
    boost::shared_ptr<net::MasterMessage> message = stream.CreateMessage();
    ASSERT_TRUE(stream.Receive(message));
    EXPECT_TRUE(message->has_devices_request());
    EXPECT_FALSE(stream.Receive(message));
    EXPECT_EQ(message->ByteSizeLong(), 0u) << message->ShortDebugString();
    server.join();
}

// What the peer side of a connection saw: the bytes it read and how its reads ended.
struct PeerView {
    std::string received;
    int endError = -1;  // 0: end of file; otherwise the errno of the failed read
    std::size_t sent = 0;
    int sendError = 0;
};

// Reads until the connection ends (or fails).
void ReadToEnd(int fd, PeerView& view) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            view.received.append(buf, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        view.endError = n == 0 ? 0 : errno;
        return;
    }
}

// A connection whose input was abandoned ends in order: the server reads everything sent
// before, then the end of file (no reset), and what it still sends is taken and dropped, also
// more than the socket buffers hold.
TEST_F(AsioSocketStreamTest, AnAbandonedInputEndsTheConnectionInOrder) {
    for (const bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "the server closes after the end" : "the server stays");
        Connection c;
        AsioSocketStream stream(c.io, c.agent);
        const int fd = c.peer.native_handle();
        // The server sends a long frame; the agent reads its length alone. A server that stays
        // sends no more than the socket buffers hold, so that it is all on its way at once.
        const std::string unread(serverCloses ? 4 << 20 : 64 << 10, 's');
        PeerView view;
        std::promise<void> sent;
        std::thread server([&] {
            for (std::size_t done = 0; done < unread.size();) {
                const ssize_t n = ::send(fd, unread.data() + done, unread.size() - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    view.sendError = errno;
                    break;
                }
                done += std::size_t(n);
                view.sent = done;
            }
            sent.set_value();
            if (serverCloses) {
                ReadToEnd(fd, view);
                ::shutdown(fd, SHUT_WR);
            }
        });
        unsigned char head[4];
        stream.RecvRawBytes(head, sizeof head);
        stream.AbandonInput();
        const std::string answer = "the answer";
        stream.SendRawBytes(reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
        if (!serverCloses) sent.get_future().wait();  // all of it is on its way, none will follow
        // Ends when the server closes; otherwise when the limit has passed.
        stream.EndAfterAbandonedInput(std::chrono::milliseconds(serverCloses ? 60000 : 300));
        c.agent->close();
        server.join();
        if (!serverCloses) ReadToEnd(fd, view);
        EXPECT_EQ(view.sendError, 0) << std::strerror(view.sendError);
        EXPECT_EQ(view.sent, unread.size());
        EXPECT_EQ(view.received, answer);
        EXPECT_EQ(view.endError, 0) << std::strerror(view.endError);
    }
}

// The drain's limit holds on every pass, not only when the socket happens to be empty: a
// server that keeps sending could otherwise keep it going for ever. Shown with a limit that
// has passed at once and more waiting than one pass takes: what is left stays unread.
TEST_F(AsioSocketStreamTest, TheDrainOfAnAbandonedInputStopsOnceItsLimitHasPassed) {
    Connection c;
    AsioSocketStream stream(c.io, c.agent);
    const int agentFd = c.agent->native_handle();
    const int size = 1 << 20;
    ASSERT_EQ(::setsockopt(agentFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    // All of it in the agent's receive queue, nothing more on its way.
    const std::string waiting(256 << 10, 's');
    boost::asio::write(c.peer, boost::asio::buffer(waiting));
    int queued = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((::ioctl(agentFd, FIONREAD, &queued) != 0 || std::size_t(queued) < waiting.size()) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::size_t(queued), waiting.size()) << "the agent's receive queue did not take it all";

    stream.AbandonInput();
    stream.EndAfterAbandonedInput(std::chrono::milliseconds(0));
    ASSERT_EQ(::ioctl(agentFd, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0) << "the drain read everything although its limit had passed";
}

}  // namespace

// The TCP listener: accepts the backup server's connections within the connection limit,
// shared fairly between source addresses, runs each on a thread of its own (authenticate,
// then receive and dispatch requests), polls for shutdown, and keeps the secondary MySQL
// instances.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread.hpp>

#include "control/KnownSources.h"
#include "logging/LineBudget.h"
#include "protogen/master.pb.h"
#include "requests/mysql/MySQLInstance.h"

class BasicKytControl;
class AsioSocketStream;

class accept_handler {
public:
    using io_ptr = boost::shared_ptr<boost::asio::io_context>;
    using socket_ptr = boost::shared_ptr<boost::asio::ip::tcp::socket>;
    using Clock = std::chrono::steady_clock;

    // Time from its greeting within which a connection must complete the handshake; one that
    // has not is closed and frees its slot. Independent of the `Timeout` option.
    static constexpr std::chrono::seconds kHandshakeDeadline{20};

    // `beforeLoop`, for tests, runs where a greeted connection's loop is made, and may throw as
    // making it can.
    accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io,
                   std::chrono::milliseconds handshakeDeadline = kHandshakeDeadline,
                   std::function<void()> beforeLoop = nullptr);
    ~accept_handler();

    // Runs one received request on the calling connection thread.
    void dispatch_message(AsioSocketStream& stream, net::MasterMessage& message);

    // Connections the kernel queues for the listener before it takes them.
    static constexpr int kListenBacklog = 4096;

    // What connections share slots by: an IPv4 address, the /64 of an IPv6 address (an
    // IPv4-mapped one counts as its IPv4 address).
    static std::string SourceKey(const boost::asio::ip::address& address);

    // Connections held ungreeted while every slot is taken: at most this many per source
    // address, and in all at most kMaxHeldTotal or what the descriptor limit leaves beside the
    // slots (kDescriptorsPerSlot each) and a reserve for the agent's own work.
    static constexpr std::size_t kMaxHeldPerSource = 8;
    static constexpr std::size_t kMaxHeldTotal = 64;
    static constexpr uint64_t kDescriptorsPerSlot = 4;  // socket, and its loop's epoll, eventfd, timer
    static constexpr uint64_t kReservedDescriptors = 64;
    static std::size_t HeldCapFor(uint64_t descriptorLimit, uint64_t maxConnections);

    // A connection is not closed for a newcomer in its first seconds after its greeting, nor
    // while its peer, having presented an allowed key, answers the challenge in time.
    static constexpr std::chrono::seconds kGreetingGrace{2};
    static constexpr std::chrono::seconds kChallengeAnswerWait{5};
    // A source that presented an allowed key and then failed or missed the challenge.
    static constexpr std::chrono::minutes kUnprotectedAfterFailedChallenge{10};

    // Where the sources whose connections authenticated lately are kept.
    const KnownSources& known() const { return m_known; }

private:
    // One accepted connection: held as a bare socket until it gets a slot; from its greeting
    // its own loop, socket and thread. The socket is shut down only under the mutex and only
    // while still open; a connection marked closing never authenticates.
    struct Connection {
        int fd = -1;  // the bare socket while held
        io_ptr loop;
        socket_ptr socket;
        std::string source;
        uint64_t arrival = 0;  // accept order
        uint64_t order = 0;    // greeting order
        Clock::time_point greeted;
        boost::mutex mutex;
        bool closed = false;
        bool closing = false;  // written by the main thread under the mutex
        std::atomic<bool> authenticated{false};
        // The handshake as the connection thread sees it: when the peer's allowed key was
        // found (0: not yet), and whether its answer to the challenge matched.
        std::atomic<Clock::rep> keyAllowedAt{0};
        std::atomic<bool> challengeAnswered{false};
        bool challengeMissNoted = false;  // main thread
        std::unique_ptr<boost::thread> thread;
        ~Connection();
        void Shutdown();
        void Close();
        // Shuts down a connection that has not authenticated; false when it has.
        bool CloseUnlessAuthenticated();
        // Marks a finished handshake; false when the connection was closed before.
        bool MarkAuthenticated();
    };
    using connection_ptr = std::shared_ptr<Connection>;
    using held_list = std::list<connection_ptr>;

    void accept_connections(bool first);
    void handle_accept(const boost::system::error_code& ec);
    void timer_expired(const boost::system::error_code& ec);
    void close();
    void thread_finished(boost::thread::id id);
    void run_connection_thread(connection_ptr conn);
    void CloseUnauthenticated(Clock::time_point now);
    bool ShuttingDown() const;

    // A failure to accept or to give a connection its loop: a line (the first of a minute;
    // later ones are counted and told once a minute), and a pause of a second.
    void AcceptFailed(const std::string& what);
    void ReportAcceptFailures(Clock::time_point now);
    bool Paused(Clock::time_point now) const { return now < m_pausedUntil; }

    // Slots. A newcomer is held; held connections are greeted while slots are free, and
    // one may take the place of an unauthenticated connection of another address.
    void Admit(int fd, const boost::asio::ip::tcp::endpoint& peer);
    void Hold(connection_ptr conn);
    void PushOut(held_list::iterator it);
    held_list::iterator NextToGreet();
    void GreetHeld();
    void Rebalance();
    bool CloseOneForHeld();
    bool Start(const connection_ptr& conn);
    bool Protected(const Connection& c, Clock::time_point now) const;
    void NoteChallengeMisses(Clock::time_point now);
    void NoteFailedChallenge(const std::string& source, bool missed);

    void mysql_start_restore(AsioSocketStream& stream, const net::MySQLStartRestoreRequest& request);
    void mysql_finish_restore(AsioSocketStream& stream, const net::MySQLFinishRestoreRequest& request);

    std::vector<larkspan::common::MySQLInstance> m_mysqlInstances;
    boost::mutex m_mysqlMutex;
    BasicKytControl& m_control;
    std::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::steady_timer m_timer;
    boost::asio::steady_timer m_pauseTimer;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp m_protocol = boost::asio::ip::tcp::v4();
    uint64_t m_slots;  // the maximum + 1
    std::size_t m_heldCap;
    std::chrono::milliseconds m_handshakeDeadline;
    std::function<void()> m_beforeLoop;
    std::map<boost::thread::id, connection_ptr> m_threads;  // started connections, closing ones too
    held_list m_held;                                         // in accept order
    uint64_t m_arrivals = 0;
    uint64_t m_greetings = 0;
    std::map<std::string, Clock::time_point> m_unprotectedUntil;
    Clock::time_point m_pausedUntil;
    // Failure lines: when the minute's first was written, and what came after it.
    bool m_failureMinute = false;
    Clock::time_point m_failureMinuteStart;
    uint64_t m_failuresUntold = 0;
    std::string m_lastFailure;
    KnownSources m_known;
    LineBudget m_logBudget;
    bool m_acceptArmed = false;
    bool m_closed = false;
};

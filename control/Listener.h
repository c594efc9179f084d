// The TCP listener: accepts the backup server's connections within the connection limit,
// shared fairly between source addresses, runs each on a thread of its own (authenticate,
// then receive and dispatch requests), polls for shutdown, and keeps the secondary MySQL
// instances.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread.hpp>

#include "logging/LineBudget.h"
#include "protogen/master.pb.h"
#include "requests/mysql/MySQLInstance.h"

class BasicKytControl;
class AsioSocketStream;

class accept_handler {
public:
    using io_ptr = boost::shared_ptr<boost::asio::io_context>;
    using socket_ptr = boost::shared_ptr<boost::asio::ip::tcp::socket>;

    // Time from accept within which a connection must complete the handshake; one that has
    // not is closed and frees its slot. Independent of the `Timeout` option.
    static constexpr std::chrono::seconds kHandshakeDeadline{20};

    accept_handler(BasicKytControl& control, std::shared_ptr<boost::asio::io_context> io,
                   std::chrono::milliseconds handshakeDeadline = kHandshakeDeadline);
    ~accept_handler();

    // Runs one received request on the calling connection thread.
    void dispatch_message(AsioSocketStream& stream, net::MasterMessage& message);

    // What connections share slots by: an IPv4 address, the /64 of an IPv6 address (an
    // IPv4-mapped one counts as its IPv4 address).
    static std::string SourceKey(const boost::asio::ip::address& address);

    // Connections held ungreeted per source address while every slot is taken.
    static constexpr std::size_t kMaxHeldPerSource = 8;

private:
    // One accepted connection: held until it gets a slot, then its thread and, for shutdown,
    // the handshake deadline and fair shares, its socket. The socket is shut down only under
    // the mutex and only while still open; a connection marked closing never authenticates.
    struct Connection {
        io_ptr loop;
        socket_ptr socket;
        std::string source;
        boost::mutex mutex;
        bool closed = false;
        bool closing = false;  // written by the main thread under the mutex; its slot is free
        std::atomic<bool> authenticated{false};
        std::chrono::steady_clock::time_point greeted;
        uint64_t order = 0;  // greeting order
        std::unique_ptr<boost::thread> thread;
        void Shutdown();
        void Close();
        // Shuts down a connection that has not authenticated; false when it has.
        bool CloseUnlessAuthenticated();
        // Marks a finished handshake; false when the connection was closed before.
        bool MarkAuthenticated();
    };
    using connection_ptr = std::shared_ptr<Connection>;

    void accept_connections(bool first);
    void handle_accept(io_ptr loop, socket_ptr socket, const boost::system::error_code& ec);
    void timer_expired(const boost::system::error_code& ec);
    void close();
    void thread_finished(boost::thread::id id);
    void run_connection_thread(connection_ptr conn);
    void CloseUnauthenticated();
    bool ShuttingDown() const;
    // Slots: starts a connection, holds it, or makes room for it by closing another.
    void Admit(connection_ptr conn);
    std::size_t SlotsTaken() const;
    bool MakeRoomFor(const std::string& source);
    void Hold(connection_ptr conn);
    void GreetHeld();
    void Start(connection_ptr conn);

    void mysql_start_restore(AsioSocketStream& stream, const net::MySQLStartRestoreRequest& request);
    void mysql_finish_restore(AsioSocketStream& stream, const net::MySQLFinishRestoreRequest& request);

    std::vector<larkspan::common::MySQLInstance> m_mysqlInstances;
    boost::mutex m_mysqlMutex;
    BasicKytControl& m_control;
    std::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::tcp::acceptor m_acceptor;
    uint64_t m_max;
    std::chrono::milliseconds m_handshakeDeadline;
    std::map<boost::thread::id, connection_ptr> m_threads;  // started connections
    std::list<connection_ptr> m_held;                         // first come, first greeted
    uint64_t m_greetings = 0;
    LineBudget m_logBudget;
    bool m_closed = false;
};

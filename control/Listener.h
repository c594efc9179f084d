// The TCP listener: accepts the backup server's connections within the connection limit,
// runs each on a thread of its own (authenticate, then receive and dispatch requests),
// polls every 3 seconds for shutdown, and keeps the secondary MySQL instances.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>
#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread.hpp>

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

private:
    // One running connection: its thread and, for shutdown and the handshake deadline, its
    // socket. The socket is shut down only under the mutex and only while still open.
    struct Connection {
        boost::mutex mutex;
        socket_ptr socket;
        bool closed = false;
        std::atomic<bool> authenticated{false};
        std::chrono::steady_clock::time_point accepted;
        bool timedOut = false;  // main thread only
        std::unique_ptr<boost::thread> thread;
        void Shutdown();
        void Close();
    };
    using connection_ptr = std::shared_ptr<Connection>;

    void accept_connections(bool first, bool haveSlot = false);
    void maxConnectionsAquire();
    void maxConnectionsRelease();
    void handle_accept(io_ptr loop, socket_ptr socket, const boost::system::error_code& ec);
    void timer_expired(const boost::system::error_code& ec);
    void close();
    void thread_finished(boost::thread::id id);
    void run_connection_thread(io_ptr loop, socket_ptr socket, connection_ptr conn);
    void CloseUnauthenticated();
    bool ShuttingDown() const;

    void mysql_start_restore(AsioSocketStream& stream, const net::MySQLStartRestoreRequest& request);
    void mysql_finish_restore(AsioSocketStream& stream, const net::MySQLFinishRestoreRequest& request);

    std::vector<larkspan::common::MySQLInstance> m_mysqlInstances;
    boost::mutex m_mysqlMutex;
    BasicKytControl& m_control;
    std::shared_ptr<boost::asio::io_context> m_io;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::atomic<uint64_t> m_count{0};
    uint64_t m_max;
    std::chrono::milliseconds m_handshakeDeadline;
    boost::mutex m_slotMutex;
    boost::condition_variable m_slotFreed;
    std::map<boost::thread::id, connection_ptr> m_threads;
    bool m_closed = false;
};

// A listener on a free loopback port that speaks just enough of the MySQL protocol to let a
// client in: it greets each connection, accepts whatever login follows, then reads every
// statement and never answers (a server that stopped, or a stranger's listener on the port).
// The MySQL utility stand-in's files of its port are removed when it starts and ends.
#pragma once

#include <atomic>
#include <thread>

namespace kyt { namespace test {

class SilentMySQLServer {
public:
    SilentMySQLServer();
    // Closes the listener and every connection.
    ~SilentMySQLServer();
    SilentMySQLServer(const SilentMySQLServer&) = delete;
    SilentMySQLServer& operator=(const SilentMySQLServer&) = delete;

    unsigned short port() const { return m_port; }
    // Logins accepted so far.
    int logins() const { return m_logins.load(); }

private:
    void serve();

    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    unsigned short m_port = 0;
    std::atomic<int> m_logins{0};
    std::thread m_thread;
};

}}  // namespace kyt::test

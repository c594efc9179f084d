// A flood of silent connections for listener tests: from many loopback addresses, each
// connection opened again at once when the agent closes it.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kyt { namespace test {

inline sockaddr_in LoopbackAddress(const std::string& address, unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// `count` loopback addresses from 127.1.0.1 on (apart from the 127.0.0.x the tests' servers use).
inline std::vector<std::string> FloodSources(std::size_t count) {
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < count; ++i)
        sources.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    return sources;
}

// `perSource` silent connections from each of `sources` (numeric IPv4 addresses on the loopback)
// to the agent's port, each opened again at once when the agent closes it, on a thread of their
// own until the object goes.
class ReconnectingFlood {
public:
    ReconnectingFlood(unsigned short port, const std::vector<std::string>& sources, std::size_t perSource)
        : m_port(port) {
        for (const auto& s : sources)
            for (std::size_t i = 0; i < perSource; ++i) m_sockets.push_back({s, -1, false});
        m_thread = std::thread([this] { Run(); });
    }
    ~ReconnectingFlood() {
        m_stop = true;
        m_thread.join();
        for (auto& s : m_sockets)
            if (s.fd >= 0) ::close(s.fd);
    }
    ReconnectingFlood(const ReconnectingFlood&) = delete;
    ReconnectingFlood& operator=(const ReconnectingFlood&) = delete;

    // Connections the agent greeted, and connections it closed, so far.
    std::size_t greeted() const { return m_greeted.load(); }
    std::size_t closed() const { return m_closed.load(); }

private:
    struct Socket {
        std::string source;
        int fd;
        bool spoke;
    };
    void Open(Socket& s) {
        s.spoke = false;
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.fd < 0) return;
        const int on = 1;  // the port is chosen at connect, by the whole address pair
        ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        const sockaddr_in from = LoopbackAddress(s.source, 0);
        const sockaddr_in to = LoopbackAddress("127.0.0.1", m_port);
        if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(s.fd);
            s.fd = -1;  // tried again on the next pass
        }
    }
    void Run() {
        std::vector<pollfd> polled(m_sockets.size());
        while (!m_stop) {
            for (std::size_t i = 0; i < m_sockets.size(); ++i) {
                if (m_sockets[i].fd < 0) Open(m_sockets[i]);
                polled[i] = {m_sockets[i].fd, POLLIN, 0};
            }
            if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                Socket& s = m_sockets[i];
                if (polled[i].fd < 0 || polled[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && !s.spoke) {
                    s.spoke = true;
                    ++m_greeted;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(s.fd);
                    s.fd = -1;
                    ++m_closed;
                }
            }
        }
    }

    const unsigned short m_port;
    std::vector<Socket> m_sockets;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_greeted{0};
    std::atomic<std::size_t> m_closed{0};
    std::thread m_thread;
};

}}  // namespace kyt::test

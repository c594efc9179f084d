/*
 * Runs a small TCP server on one background thread. The constructor binds a port, creates a stop
 * pipe and starts serve(), which polls the pipe, the listener and the clients in one loop. The
 * client list lives inside serve() and needs no lock; the login counter is atomic because other
 * threads read it. The destructor ends the loop through the pipe and joins the thread before it
 * closes the remaining descriptors.
 */
#include "tests/mysql/SilentMySQLServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/mysql/MariaDbFixture.h"

namespace kyt { namespace test {

namespace {

// Protocol 41, secure connection and plugin authentication; no TLS offered.
const uint32_t kCapabilities = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000;

// The header is the payload length in three bytes, lowest first, then the sequence number: the
// 7-byte OK sent as number 2 starts with 07 00 00 02. Longer payloads than three bytes can count
// are not split, so callers must stay below 16 MB.
std::string packet(uint8_t sequence, const std::string& payload) {
    std::string p;
    p.push_back(char(payload.size() & 0xff));
    p.push_back(char((payload.size() >> 8) & 0xff));
    p.push_back(char((payload.size() >> 16) & 0xff));
    p.push_back(char(sequence));
    return p + payload;
}

void put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char((v >> 8) & 0xff));
}

// The client reads these fields by position, so their order and widths are fixed. The capabilities
// go out in two halves: 0x000ba20d gives a20d here and 000b after the status.
std::string greeting() {
    std::string g;
    g.push_back(10);  // protocol version
    g += std::string("5.7.99-silent") + '\0';
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    g += std::string("\x01\x00\x00\x00", 4);  // connection id
    g += "abcdefgh";                          // first part of the scramble
    g.push_back(0);
    put16(g, kCapabilities & 0xffff);
    g.push_back(0x21);  // utf8_general_ci
    put16(g, 0x0002);   // autocommit
    put16(g, kCapabilities >> 16);
    // 8 bytes of the first part, 12 of the second and its closing zero make 21.
    g.push_back(21);  // scramble length
    g += std::string(10, '\0');
    g += std::string("ijklmnopqrst") + '\0';
    g += std::string("mysql_native_password") + '\0';
    return packet(0, g);
}

void sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
        // whole test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// One connection; pending gathers bytes until the first packet is whole and is not used after the
// login.
struct Client {
    int fd;
    bool loggedIn = false;
    std::string pending;
};

}  // namespace

SilentMySQLServer::SilentMySQLServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the kernel picks a free one and getsockname writes it
    // back into the same structure.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_stop, O_CLOEXEC) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (m_listener >= 0) ::close(m_listener);
        throw std::runtime_error("cannot listen on a loopback port: " + why);
    }
    m_port = ntohs(address.sin_port);
    RemoveMySQLUtilFiles(m_port);
    // Started last, because serve() uses the listener and the pipe at once.
    m_thread = std::thread([this] { serve(); });
}

SilentMySQLServer::~SilentMySQLServer() {
    ::close(m_stop[1]);
    // The closed write end wakes poll(). The descriptors below are closed only after the join,
    // since serve() still polls them until then.
    m_thread.join();
    ::close(m_stop[0]);
    ::close(m_listener);
    RemoveMySQLUtilFiles(m_port);
}

void SilentMySQLServer::serve() {
    std::vector<Client> clients;
    for (;;) {
        // Slot 0 is the pipe, slot 1 the listener, and client i has slot i + 2.
        std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts: a closed write end shows as POLLHUP, not POLLIN.
        if (fds[0].revents) break;
        std::vector<Client> open;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (fds[i + 2].revents) {
                char buf[4096];
                const ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n <= 0 && !(n < 0 && errno == EINTR)) {
                    ::close(c.fd);
                    continue;
                }
                // After the login the bytes are read and dropped.
                if (n > 0 && !c.loggedIn) {
                    c.pending.append(buf, std::size_t(n));
                    // The casts stop bytes from 0x80 up from turning negative. A length of b4 00
                    // 00 is 180, so the login is whole at 184 bytes, however many reads that
                    // takes.
                    const std::size_t size = c.pending.size() < 4 ? 0
                                                                  : uint8_t(c.pending[0]) | uint8_t(c.pending[1]) << 8 |
                                                                        uint8_t(c.pending[2]) << 16;
                    if (c.pending.size() >= 4 && c.pending.size() >= 4 + size) {
                        // Any login is fine: OK, no rows, autocommit, no warnings.
                        sendAll(c.fd, packet(uint8_t(c.pending[3] + 1), std::string("\0\0\0\x02\0\0\0", 7)));
                        c.loggedIn = true;
                        ++m_logins;
                    }
                }
            }
            open.push_back(c);
        }
        clients.swap(open);
        // New clients join after the loop above, because they have no slot in this round's fds.
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                sendAll(fd, greeting());
                clients.push_back(Client{fd, false, std::string()});
            }
        }
    }
    for (const Client& c : clients) ::close(c.fd);
}

}}  // namespace kyt::test

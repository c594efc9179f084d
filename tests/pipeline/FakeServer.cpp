/*
 * Connects an agent socket to a plain descriptor over loopback and plays the backup server on it
 * from a separate thread. Serve reads a length and a body, records the parsed message, and writes
 * back whatever the MD5 policy returns, until the stream ends or the configured byte limit resets
 * it. The recorded frames and requests are shared with the test thread under a mutex. Policy and
 * pacing fields have no lock, so they must be set before Start. The remaining functions build
 * answers and decode what the agent sent.
 */
#include "FakeServer.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pipeline/QuickLZ.h"

namespace kyt { namespace test {

using boost::asio::ip::tcp;

// Connects both ends on the calling thread: the listener's backlog lets the blocking connect
// finish before accept is called.
SocketPair::SocketPair(boost::asio::io_context& io, int serverRecvBuffer, int agentSendBuffer)
    : agentSocket(new tcp::socket(io)) {
    tcp::socket& agent = *agentSocket;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname reads it back. Tests
    // running side by side therefore do not collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The accepted socket inherits this size from the listener. It has to be set before the
    // connection is made, because the TCP window scale is agreed in the handshake.
    if (serverRecvBuffer > 0)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &serverRecvBuffer, sizeof serverRecvBuffer);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Opening separately from connecting gives a descriptor on which the send buffer can be set
    // before any data flows.
    agent.open(tcp::v4());
    if (agentSendBuffer > 0) {
        const int fd = agent.native_handle();
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &agentSendBuffer, sizeof agentSendBuffer);
    }
    agent.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(addr.sin_port)));
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (server < 0) throw std::runtime_error("accept failed");
}

// Closes the server's descriptor, which a FakeServer merely borrows. Declare the pair before the
// server so that the server's thread has ended by then.
SocketPair::~SocketPair() {
    if (server >= 0) ::close(server);
}

// The body is not checked, so a test can frame garbage. Each cast keeps the low eight bits: a body
// of 258 bytes gets the header 0, 0, 1, 2.
std::string RawFrame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string out;
    out.push_back(char(n >> 24));
    out.push_back(char(n >> 16));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
    return out + body;
}

std::string Frame(const net::MasterMessage& message) { return RawFrame(message.SerializePartialAsString()); }

// Block numbers and checksums are separate lists and may differ in length, which lets a test build
// an uneven answer.
std::string Md5Answer(bool exhausted, const std::vector<uint64_t>& blocks, const std::vector<std::string>& sums) {
    net::MasterMessage m;
    net::Md5Response2* r = m.mutable_md5_response2();
    r->set_exhausted(exhausted);
    for (uint64_t b : blocks) r->add_block_nums(b);
    for (const std::string& s : sums) r->add_checksums(s);
    return Frame(m);
}

FakeServer::Md5Policy AnswerFromSums(const std::map<uint64_t, std::string>& held, bool exhausted,
                                     const std::map<uint64_t, std::string>& extra) {
    // The maps are captured by reference and read on the server's thread, so fill them before the
    // server starts.
    return [&held, exhausted, &extra](const net::Md5Request2& r) {
        std::vector<uint64_t> nums;
        std::vector<std::string> sums;
        for (uint64_t b : r.block_list()) {
            auto it = held.find(b);
            // A block without a sum is left out of both lists, which keeps number and checksum at
            // the same index.
            if (it == held.end()) continue;
            nums.push_back(b);
            sums.push_back(it->second);
        }
        for (const auto& e : extra) {
            nums.push_back(e.first);
            sums.push_back(e.second);
        }
        return Md5Answer(exhausted, nums, sums);
    };
}

FakeServer::FakeServer(int fd) : fd_(fd) {
    md5Answer = [](const net::Md5Request2&) { return kyt::test::Md5Answer(true, {}, {}); };
}

FakeServer::~FakeServer() {
    // Shutting the socket down wakes a recv that is still blocked, so the join can return.
    // Destroying a thread that is still joinable would end the process.
    if (thread_.joinable()) {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
}

void FakeServer::Start() { thread_ = std::thread([this] { Serve(); }); }

// Joins the server's thread, so close the agent's end first or this waits for as long as the
// connection stays open. A second call returns the same frames.
std::vector<net::MasterMessage> FakeServer::Finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<net::Md5Request2> FakeServer::md5Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeServer::ReadExact(char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // Capped at what is left of this piece, so a read never takes bytes of the next frame.
        // With n = 10000 and readChunk = 2048 there are at least five reads.
        const std::size_t want = std::min(n - done, readChunk);
        const ssize_t got = ::recv(fd_, p + done, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (done > 0) badFrame_ = true;  // the stream ended inside a frame
            return false;
        }
        done += static_cast<std::size_t>(got);
        received_ += static_cast<std::size_t>(got);
        // The count runs over all frames and is tested after each recv, so the cut can come inside
        // a frame. The caller gets false even if this read completed its piece.
        if (closeAfterBytes && received_ >= closeAfterBytes) {
            // Reset the connection (the descriptor stays the pair's to close).
            struct sockaddr unspec {};
            // Connecting a TCP socket to AF_UNSPEC drops the connection but keeps the descriptor
            // open, so the agent sees a reset.
            unspec.sa_family = AF_UNSPEC;
            ::connect(fd_, &unspec, sizeof unspec);
            return false;
        }
        if (readDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
    }
    return true;
}

void FakeServer::WriteAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void FakeServer::Serve() {
    for (;;) {
        unsigned char header[4];
        if (!ReadExact(reinterpret_cast<char*>(header), 4)) return;
        const uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                           header[3];
        std::string body(n, '\0');
        if (n && !ReadExact(&body[0], n)) {
            badFrame_ = true;
            return;
        }
        net::MasterMessage m;
        if (!m.ParseFromString(body)) {
            badFrame_ = true;
            // The whole body was consumed, so the next header is still in the right place and
            // reading can go on.
            continue;
        }
        {
            // The lock covers just the recording. The policy runs without it, and by the time the
            // agent gets an answer its request can already be seen through md5Requests.
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(m);
            if (m.has_md5_request2()) requests_.push_back(m.md5_request2());
        }
        if (m.has_md5_request2() && md5Answer) {
            const std::string answer = md5Answer(m.md5_request2());
            if (!answer.empty()) WriteAll(answer);
        }
    }
}

// Returns the 16 raw digest bytes, not hex text. They may contain zeros, hence the explicit
// length.
std::string Md5Of(const std::string& data) {
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// Keeps the blocks in the order they were sent and skips other messages. A failed decode is
// recorded as a test failure without stopping the loop.
std::vector<SentBlock> DecodeBlocks(const std::vector<net::MasterMessage>& frames, std::size_t blockSize,
                                    async::options::CompressionAlgorithm algorithm) {
    std::vector<SentBlock> out;
    std::vector<unsigned char> scratch(QLZ_SCRATCH_DECOMPRESS);
    for (const net::MasterMessage& m : frames) {
        if (!m.has_block_data_stream()) continue;
        for (const net::BlockData& b : m.block_data_stream().blocks()) {
            SentBlock s{b.block_num(), std::string(), b.md5_bytes(), b.compressed()};
            if (!b.compressed()) {
                s.raw = b.block_bytes();
            } else if (algorithm == async::options::CompressionZlib) {
                std::string raw(blockSize, '\0');
                // For zlib blockSize is an upper bound and the block may come out shorter; the
                // QuickLZ branch demands exactly blockSize.
                uLongf len = blockSize;
                const int rc = uncompress(reinterpret_cast<Bytef*>(&raw[0]), &len,
                                          reinterpret_cast<const Bytef*>(b.block_bytes().data()), b.block_bytes().size());
                EXPECT_EQ(rc, Z_OK) << "block " << b.block_num();
                raw.resize(len);
                s.raw = raw;
            } else {
                EXPECT_EQ(algorithm, async::options::CompressionQuickLZ) << "block " << b.block_num();
                std::string raw(blockSize, '\0');
                const std::size_t len = qlz_decompress(b.block_bytes().data(), b.block_bytes().size(), &raw[0],
                                                       blockSize, scratch.data());
                EXPECT_EQ(len, blockSize) << "QuickLZ block " << b.block_num();
                raw.resize(len);
                s.raw = raw;
            }
            out.push_back(s);
        }
    }
    return out;
}

}}  // namespace kyt::test

// Test helpers for the block pipeline: a connected TCP socket pair whose agent end lives on an
// event loop, and a fake backup server on the other end that runs on its own thread, records
// every frame it receives and answers MD5 requests with a scripted reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "pipeline/Compressors.h"
#include "protogen/master.pb.h"

namespace kyt { namespace test {

// The agent's socket on `io`, connected over loopback to a plain descriptor for the server.
struct SocketPair {
    explicit SocketPair(boost::asio::io_context& io, int serverRecvBuffer = 0, int agentSendBuffer = 0);
    ~SocketPair();
    boost::asio::ip::tcp::socket& agent() { return *agentSocket; }
    boost::shared_ptr<boost::asio::ip::tcp::socket> agentSocket;
    int server = -1;
};

// A frame as the agent would frame it: 4-byte big-endian length and the message (missing
// required fields allowed).
std::string Frame(const net::MasterMessage& message);
std::string RawFrame(const std::string& body);

class FakeServer {
public:
    // Answers an Md5Request2 with the bytes returned (a whole frame, or anything at all);
    // empty: no answer. The default answers `exhausted` with no checksums.
    using Md5Policy = std::function<std::string(const net::Md5Request2&)>;

    explicit FakeServer(int fd);
    ~FakeServer();

    Md5Policy md5Answer;
    // Pause after each read of at most readChunk bytes (a slow reader).
    int readDelayMs = 0;
    std::size_t readChunk = 1 << 20;
    // Reset the connection after receiving this many bytes (0: never).
    std::size_t closeAfterBytes = 0;

    void Start();
    // Waits until the agent closes its end (or the server closed it), then answers the frames.
    std::vector<net::MasterMessage> Finish();
    // Frames that did not parse, or bytes left over after the last whole frame.
    bool sawBadFrame() const { return badFrame_; }
    std::vector<net::Md5Request2> md5Requests() const;

private:
    void Serve();
    bool ReadExact(char* p, std::size_t n);
    void WriteAll(const std::string& bytes);

    int fd_;
    std::thread thread_;
    std::vector<net::MasterMessage> frames_;
    std::vector<net::Md5Request2> requests_;
    mutable std::mutex mutex_;
    std::atomic<bool> badFrame_{false};
    std::size_t received_ = 0;
};

// Helpers for checking what a backup sent.
struct SentBlock {
    uint64_t number;
    std::string raw;  // decoded bytes
    std::string md5;
    bool compressed;
};
// Every BlockData of the frames, compressed blocks decoded with the algorithm.
std::vector<SentBlock> DecodeBlocks(const std::vector<net::MasterMessage>& frames, std::size_t blockSize,
                                    async::options::CompressionAlgorithm algorithm);
std::string Md5Of(const std::string& data);
std::string Md5Answer(bool exhausted, const std::vector<uint64_t>& blocks, const std::vector<std::string>& sums);
// Answers each request with the sums held for the blocks it lists, then those of `extra`
// (blocks never asked for). The maps must outlive the server.
FakeServer::Md5Policy AnswerFromSums(const std::map<uint64_t, std::string>& held, bool exhausted,
                                     const std::map<uint64_t, std::string>& extra);

}}  // namespace kyt::test

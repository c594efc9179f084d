// Runs the block backup chain once over a whole device into a local discard server (a thread on
// the other end of a loopback TCP connection that reads and drops every frame and answers MD5
// requests with `exhausted`), and prints the time, the rate and the process's peak memory.
//
//   kyt-pipeline-bench DEVICE none|zlib|qlz LEVEL THREADS [SINK_BYTES_PER_SECOND [SECONDS]]
//
// With a sink rate, the server reads no faster than that; with SECONDS it hangs up after that
// long (the run then ends in a failure, which is expected: the peak memory is the figure).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "common/OslibFile.h"
#include "pipeline/BackupPipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Reads frames and drops them; an Md5Request2 (MasterMessage field 18) gets `exhausted`.
void DiscardServer(int fd, double rate, double seconds) {
    std::vector<char> buf(1 << 20);
    const auto start = Clock::now();
    uint64_t received = 0;
    std::string pending;  // bytes of an unfinished frame header or MD5 request
    uint64_t skip = 0;    // bytes of the current frame still to drop
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds > 0 && elapsed >= seconds) break;
        if (rate > 0 && received > rate * elapsed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const std::size_t want = rate > 0 ? std::min<std::size_t>(buf.size(), 65536) : buf.size();
        const ssize_t n = ::recv(fd, buf.data(), want, 0);
        if (n <= 0) break;
        received += static_cast<uint64_t>(n);
        std::size_t pos = 0;
        while (pos < static_cast<std::size_t>(n)) {
            if (skip > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(skip, n - pos));
                skip -= take;
                pos += take;
                continue;
            }
            pending.push_back(buf[pos++]);
            if (pending.size() < 6) continue;  // length and the first field's tag
            const uint32_t len = (uint32_t(uint8_t(pending[0])) << 24) | (uint32_t(uint8_t(pending[1])) << 16) |
                                 (uint32_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
            const bool md5 = uint8_t(pending[4]) == 0x92 && uint8_t(pending[5]) == 0x01;
            if (!md5) {
                skip = len - 2;
                pending.clear();
                continue;
            }
            if (pending.size() < 4 + len) continue;
            // exhausted = true, no sums: field 19 (md5_response2) holding field 1 = 1
            static const char answer[] = {0, 0, 0, 5, char(0x9a), 0x01, 0x02, 0x08, 0x01};
            ::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
            pending.clear();
        }
    }
    // Reset the connection, so that a write the agent has in flight fails at once.
    struct sockaddr unspec {};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: kyt-pipeline-bench DEVICE none|zlib|qlz LEVEL THREADS [SINK_RATE [SECONDS]]\n";
        return 2;
    }
    const std::string kind = argv[2];
    backup_pipeline_settings settings;
    settings.algorithm = kind == "zlib"  ? async::options::CompressionZlib
                         : kind == "qlz" ? async::options::CompressionQuickLZ
                                         : async::options::CompressionNone;
    settings.level = std::stoi(argv[3]);
    settings.threads = static_cast<uint32_t>(std::stoul(argv[4]));
    if (const char* v = std::getenv("KYT_BENCH_MAX_READS")) settings.max_reads = std::stoul(v);
    if (const char* v = std::getenv("KYT_BENCH_READ_BYTES")) settings.max_bytes_per_read = std::stoul(v);
    const double rate = argc > 5 ? std::stod(argv[5]) : 0;
    const double seconds = argc > 6 ? std::stod(argv[6]) : 0;

    const int fd = ::open(argv[1], O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    boost::iostreams::file_descriptor device(fd, boost::iostreams::close_handle);
    const uint64_t bytes = oslib::file::query_device_size(device);
    const uint32_t blockSize = 4096;
    const uint64_t blocks = bytes / blockSize;
    MapBitmap sendSet(blocks);
    sendSet.MarkAsDirty(0, blocks);

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::ip::tcp::socket agent(io), server(io);
    agent.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    std::thread sink(DiscardServer, server.native_handle(), rate, seconds);

    const auto t0 = Clock::now();
    std::string outcome = "ok";
    try {
        run_backup_pipeline(agent, sendSet, device, blockSize, blocks, settings);
    } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    struct rusage self {};
    ::getrusage(RUSAGE_THREAD, &self);
    const double loopCpu = self.ru_utime.tv_sec + self.ru_stime.tv_sec +
                           (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    agent.close();
    sink.join();
    std::cout << "seconds=" << took << " MBps=" << (bytes / 1e6) / took << " peak_rss_kb=" << PeakRssKb()
              << " event_loop_cpu_s=" << loopCpu
              << " outcome=" << outcome << std::endl;
    return outcome == "ok" || seconds > 0 ? 0 : 1;
}

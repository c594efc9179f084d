// The bare-metal restore chain's throughput, for bench/restore_bench.sh.
//
//   restore_bench encode SOURCE FRAMES qlz|zlib|raw   the volume SOURCE as a server streams
//       it: 4 KiB blocks compressed as the backup stores them (QuickLZ, or zlib level 1, kept
//       only when smaller; or all raw), with their MD5 sums, in shuffled messages of 16 consecutive blocks, the
//       last one ending the stream; written to FRAMES as framed messages.
//   restore_bench restore FRAMES DEVICE BLOCKS    the real bare-metal restore request onto
//       DEVICE, fed FRAMES by a local server thread over loopback TCP (sendfile); prints the
//       seconds from the request to REQUEST_FINISHED (the device synced), the process's peak
//       RSS (VmHWM) and its processor time (the local server's share included).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <zlib.h>

#include "channel/AsioSocketStream.h"
#include "common/AgentOptions.h"
#include "pipeline/Md5.h"
#include "pipeline/QuickLZ.h"
#include "requests/BmrRequest.h"

namespace {

using boost::asio::ip::tcp;

// Encode cuts the volume by this size and Restore declares the same size in its request, so a
// FRAMES file fits only a build with the same value. With 16 blocks per message, a full message
// carries 16 * 4096 = 65536 bytes of volume data before compression.
const uint32_t kBlock = 4096;
const uint32_t kPerMessage = 16;

enum class Packing { Raw, QuickLz, Zlib };

// The block count is rounded down, so a tail shorter than 4096 bytes is left out of the stream.
// Each entry of `order` is the first block of a group: 40 blocks give 0, 16 and 32, which are then
// shuffled and written as one frame each.
void Encode(const std::string& sourcePath, const std::string& framesPath, Packing packing) {
    std::ifstream in(sourcePath, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + sourcePath);
    in.seekg(0, std::ios::end);
    const uint64_t blocks = uint64_t(in.tellg()) / kBlock;
    std::vector<uint64_t> order;
    for (uint64_t b = 0; b < blocks; b += kPerMessage) order.push_back(b);
    // The seed is fixed, so that with the same standard library a volume of the same size is
    // streamed in the same order every time and runs stay comparable.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(20240611));

    std::ofstream out(framesPath, std::ios::binary);
    std::vector<unsigned char> scratch(QLZ_SCRATCH_COMPRESS);
    // `packed` is larger than a block because QuickLZ output can exceed its input when the data
    // does not compress.
    std::string raw(kBlock * kPerMessage, '\0'), packed(kBlock + QLZ_MAX_OVERHEAD, '\0'), frame;
    md5_digester md5;
    unsigned char sum[16];
    net::MasterMessage m;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Only the group at the end of the volume can be short, wherever the shuffle put it: with
        // 40 blocks, the group at 32 gets min(16, 40 - 32) = 8.
        const uint32_t count = uint32_t(std::min<uint64_t>(kPerMessage, blocks - order[i]));
        in.seekg(std::streamoff(order[i] * kBlock));
        in.read(&raw[0], std::streamsize(count) * kBlock);
        m.Clear();
        net::BlockDataStream* s = m.mutable_block_data_stream();
        // The flag follows the shuffled position and not the block number, since the receiver must
        // see it on the frame that arrives last.
        s->set_is_end_of_stream(i + 1 == order.size());
        for (uint32_t k = 0; k < count; ++k) {
            const char* block = raw.data() + std::size_t(k) * kBlock;
            net::BlockData* d = s->add_blocks();
            d->set_block_num(order[i] + k);
            // The sum covers the block as it was before compression, so it can be compared only
            // with the unpacked data.
            md5.digest(block, kBlock, sum);
            d->set_md5_bytes(sum, sizeof sum);
            // Zero stands for "send it raw": it remains when no packing was asked for, when zlib
            // fails and when QuickLZ saves nothing.
            std::size_t n = 0;
            if (packing == Packing::Zlib) {
                // Offering zlib no more room than the block itself makes it fail on data that
                // would grow, which leaves n at zero.
                uLongf room = kBlock;
                if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &room, reinterpret_cast<const Bytef*>(block),
                              kBlock, 1) == Z_OK)
                    n = room;
            } else if (packing == Packing::QuickLz) {
                n = qlz_compress(block, &packed[0], kBlock, scratch.data());
                if (n >= kBlock) n = 0;
            }
            d->set_compressed(n > 0);
            if (n > 0) {
                d->set_compression(packing == Packing::Zlib ? net::BlockData::ZLIB : net::BlockData::QUICKLZ);
                d->set_block_bytes(packed.data(), n);
            } else {
                d->set_block_bytes(block, kBlock);
            }
        }
        const uint32_t size = uint32_t(m.ByteSizeLong());
        // The length goes out high byte first and counts the message alone, without these four
        // bytes: 65810 is 0x00010112 and becomes 00 01 01 12.
        const char length[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
        m.SerializeToString(&frame);
        out.write(length, 4);
        out.write(frame.data(), std::streamsize(frame.size()));
    }
    // A stream error is sticky, so this one check also catches a write that failed earlier in the
    // loop.
    if (!out) throw std::runtime_error("cannot write " + framesPath);
}

// Skips whatever the agent sends until a message with a command response arrives. No handshake
// runs in this benchmark, so the frames are parsed as plain messages. A closed connection makes
// the read throw, which is what ends the wait if no response comes.
net::CommandResponse::eResponse ReadResponse(tcp::socket& socket) {
    for (;;) {
        unsigned char header[4];
        boost::asio::read(socket, boost::asio::buffer(header));
        std::string body((std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3], '\0');
        boost::asio::read(socket, boost::asio::buffer(&body[0], body.size()));
        net::MasterMessage m;
        if (m.ParseFromString(body) && m.has_command_response()) return m.command_response().response();
    }
}

long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is 6 characters long; std::stol then skips the blanks and stops at the unit,
        // so "VmHWM:   51200 kB" gives 51200.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Plays both ends in one process: the calling thread runs the restore handler, a second thread
// plays the server. Returns 0 only if neither side failed and the last answer was
// REQUEST_FINISHED.
int Restore(const std::string& framesPath, const std::string& device, uint64_t blocks) {
    const boost::filesystem::path base = boost::filesystem::temp_directory_path() / "kyt-restore-bench";
    boost::filesystem::create_directories(base);
    // Must come before the stream is built: the constructor of its base class reads the key paths
    // from agentOpts.
    agentOpts.reset(new AgentOptions(base));

    auto io = boost::make_shared<boost::asio::io_context>();
    // Port 0 lets the kernel pick a free one. The acceptor already listens when the thread starts,
    // so the connect can succeed before accept() is reached.
    tcp::acceptor acceptor(*io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const tcp::endpoint endpoint = acceptor.local_endpoint();

    // The server: waits for REQUEST_OK, streams the frames, reads the final answer.
    net::CommandResponse::eResponse final = net::CommandResponse::REQUEST_ERROR;
    // Written by the server thread, like `final`, and read only after join(), which is why neither
    // needs a lock.
    std::string serverError;
    std::thread server([&] {
        try {
            boost::asio::io_context own;
            tcp::socket socket(own);
            socket.connect(endpoint);
            if (ReadResponse(socket) != net::CommandResponse::REQUEST_OK) throw std::runtime_error("no REQUEST_OK");
            const int fd = ::open(framesPath.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + framesPath);
            off_t at = 0;
            // sendfile may send less than asked; it advances `at` by what it sent, so the next
            // pass asks for the remainder.
            while (at < st.st_size) {
                const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, std::size_t(st.st_size - at));
                if (n <= 0) throw std::runtime_error(std::string("sendfile: ") + std::strerror(errno));
            }
            ::close(fd);
            final = ReadResponse(socket);
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });

    auto socket = boost::make_shared<tcp::socket>(*io);
    acceptor.accept(*socket);
    AsioSocketStream stream(io, socket);
    net::BmrRequest request;
    request.mutable_target_device()->set_device_path(device);
    request.set_block_size(kBlock);
    request.set_block_count(blocks);
    request.set_alloc_count(blocks);
    request.set_encrypted(false);
    const auto start = std::chrono::steady_clock::now();
    bmr_request handler(stream);
    std::string failure;
    try {
        handler.execute(request);
    } catch (const std::exception& e) {
        // Kept for later instead of leaving the function: destroying a thread that has not been
        // joined would terminate the process.
        failure = e.what();
    }
    server.join();
    // Taken after the join, so the time includes the server thread's receipt of the final answer.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!failure.empty() || !serverError.empty() || final != net::CommandResponse::REQUEST_FINISHED) {
        std::fprintf(stderr, "restore failed: %s %s (answer %d)\n", failure.c_str(), serverError.c_str(), int(final));
        return 1;
    }
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu =
        usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("seconds=%.3f hwm_kb=%ld cpu_s=%.2f\n", seconds, PeakRssKb(), cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "encode" && argc == 5) {
            const std::string packing = argv[4];
            // A packing word other than zlib or qlz is taken as raw, without an error.
            Encode(argv[2], argv[3],
                   packing == "zlib"  ? Packing::Zlib
                   : packing == "qlz" ? Packing::QuickLz
                                      : Packing::Raw);
            return 0;
        }
        // A BLOCKS value that is not a number makes std::stoull throw, which ends in the handler
        // below with exit code 1; wrong usage gives 2.
        if (mode == "restore" && argc == 5) return Restore(argv[2], argv[3], std::stoull(argv[4]));
        std::fprintf(stderr,
                     "usage: restore_bench encode SOURCE FRAMES qlz|zlib|raw\n"
                     "       restore_bench restore FRAMES DEVICE BLOCKS\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "restore_bench: %s\n", e.what());
        return 1;
    }
}

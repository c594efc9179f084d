#include "requests/BmrRequest.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/algorithm/string/join.hpp>
#include <boost/system/system_error.hpp>

#include "channel/AsioSocketStream.h"
#include "common/OslibFile.h"
#include "engine/DeviceMounts.h"
#include "logging/LogStreams.h"
#include "pipeline/RestoreChain.h"

namespace {

std::string Decimal(unsigned __int128 value) {
    std::string out;
    do {
        out.insert(out.begin(), char('0' + int(value % 10)));
        value /= 10;
    } while (value != 0);
    return out;
}

}  // namespace

void bmr_request::refuse(const std::string& line) {
    LOG_ERROR << line;
    sendCommandResponseRequestError();
}

void bmr_request::execute(const net::BmrRequest& request) {
    const std::string& path = request.target_device().device_path();
    boost::iostreams::file_descriptor device;
    // The existing device, read-write, never created.
    if (!oslib::file::open_object(path, oslib::file::enums::open_any, oslib::file::enums::access_read_write,
                                  oslib::file::enums::create_share_level(3), oslib::file::enums::create_flags(27),
                                  oslib::file::enums::link_no_follow, &device, nullptr)) {
        refuse("Unable to open dest path" + path);
        return;
    }
    LOG_DEBUG << "Opened target device " << path;
    if (!checkTarget(request, device)) return;

    sendCommandResponseRequestOK();
    if (request.alloc_count() == 0) {
        sendCommandResponseRequestFinished();
        return;
    }
    LOG_INFO << "Restoring " << request.alloc_count() << " blocks of " << request.block_size() << " bytes onto "
             << path;
    const auto start = std::chrono::steady_clock::now();
    try {
        transfer(request, device);
        // The blocks are on the device before the server hears that they are.
        if (::fdatasync(device.handle()) != 0)
            throw std::runtime_error("Could not flush the target device " + path + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        LOG_ERROR << "Bare Metal Restore onto " << path << " failed: " << e.what();
        sendCommandResponseRequestError();
        throw;
    } catch (...) {
        sendCommandResponseRequestError();
        throw;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double megabytes = double(request.alloc_count()) * request.block_size() / 1e6;
    LOG_INFO << "Restored " << request.alloc_count() << " blocks onto " << path << " in " << seconds << " s ("
             << (seconds > 0 ? megabytes / seconds : 0.0) << " MB/s)";
    sendCommandResponseRequestFinished();
    LOG_DEBUG << "Finished Bare Metal Restore Request";
}

bool bmr_request::checkTarget(const net::BmrRequest& request, const boost::iostreams::file_descriptor& device) {
    const std::string& path = request.target_device().device_path();
    unsigned long size = 0;
    try {
        oslib::file::query_device_size(device, &size);
    } catch (const boost::system::system_error& e) {
        refuse(std::string("Could not get size of target device: ") + e.what());
        return false;
    }
    if (request.block_size() == 0) {
        refuse("The destination device " + path +
               " cannot take a volume of 0-byte blocks, Bare Metal Restore cannot continue");
        return false;
    }
    // Exact, whatever the count: the product of a 32-bit and a 64-bit number fits 128 bits.
    const unsigned __int128 needed = (unsigned __int128)request.block_size() * request.block_count();
    if (needed > size) {
        refuse("The destination device " + path + " is smaller than the source device (" + Decimal(needed >> 20) +
               "MB > " + std::to_string(size >> 20) +
               "MB), Bare Metal Restore cannot continue - please restore to a larger device");
        return false;
    }
    struct stat st;
    if (::fstat(device.handle(), &st) == 0 && S_ISBLK(st.st_mode)) {
        const std::vector<std::string> mounts = MountPointsOfDevice(st.st_rdev);
        if (!mounts.empty()) {
            refuse("The destination device " + path + " is in use: it is mounted on " +
                   boost::algorithm::join(mounts, ", ") + ", Bare Metal Restore cannot continue - unmount it first");
            return false;
        }
    }
    return true;
}

void bmr_request::transfer(const net::BmrRequest& request, const boost::iostreams::file_descriptor& device) {
    AsioSocketStream& stream = dynamic_cast<AsioSocketStream&>(m_stream);
    const boost::shared_ptr<boost::asio::ip::tcp::socket> socket = stream.socket();
    boost::asio::io_context& io = static_cast<boost::asio::io_context&>(socket->get_executor().context());
    socket_input_source source(*socket);
    restore_chain chain(io, source, device, request.encrypted(), request.block_size(), request.block_count(),
                        request.alloc_count(), kDecompressThreads);
    const std::string failure = chain.run();
    if (!failure.empty()) throw std::runtime_error(failure);
    LOG_DEBUG << "Restore chain ended: " << chain.reader().blocks_forwarded() << " blocks in "
              << chain.reader().messages_forwarded() << " messages read, " << chain.writer().blocks_written()
              << " written";
}

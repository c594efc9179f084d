/*
 * Restores a volume image sent over the connection onto a raw device and answers the server at
 * each stage. execute opens the target and hands it to checkTarget, which either answers with an
 * error or fills `claim`; after that REQUEST_OK goes out and transfer runs the restore chain.
 * transfer reports through `written` and `atEnd`, which execute's log lines and its scope guard
 * read by reference, also after a throw. The order matters at the end: shared sessions are ended
 * and the claim is closed before the final answer, and unread input is abandoned after it.
 */
#include "requests/BmrRequest.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/algorithm/string/join.hpp>
#include <boost/system/system_error.hpp>

#include "channel/AsioSocketStream.h"
#include "common/OslibFile.h"
#include "engine/DeviceMounts.h"
#include "engine/LinuxChangeTracker.h"
#include "logging/LogStreams.h"
#include "pipeline/RestoreChain.h"

namespace {

// std::to_string has no overload for 128-bit numbers. Digits come out lowest first, so each is put
// in front: 305 grows as "5", "05", "305". The test stands at the end of the loop so that 0 gives
// "0" and not an empty string.
std::string Decimal(unsigned __int128 value) {
    std::string out;
    do {
        out.insert(out.begin(), char('0' + int(value % 10)));
        value /= 10;
    } while (value != 0);
    return out;
}

}  // namespace

// Logs and answers but does not throw, so the caller must return right after it or a second answer
// would follow.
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
    // Held from before REQUEST_OK until the transfer is over, so that nothing takes the device
    // meanwhile; let go before the answer, so that the server may use the device at once.
    boost::iostreams::file_descriptor claim;
    // On false the error has already been answered, so nothing more is sent here.
    if (!checkTarget(request, device, claim)) return;

    sendCommandResponseRequestOK();
    // With no blocks announced the chain is never started and the guards below are not set up, so
    // the connection's input is not abandoned.
    if (request.alloc_count() == 0) {
        claim.close();
        sendCommandResponseRequestFinished();
        return;
    }
    LOG_INFO << "Restoring " << request.alloc_count() << " blocks of " << request.block_size() << " bytes onto "
             << path;
    const auto start = std::chrono::steady_clock::now();
    uint64_t written = 0;
    // Starts false, so a throw before transfer sets it counts as a stream not read to its end.
    bool atEnd = false;
    auto writtenOf = [&] {
        return " (" + std::to_string(written) + " of " + std::to_string(request.alloc_count()) + " blocks written)";
    };
    // The stream's rest must not be read as requests: the connection ends after the answer.
    struct AbandonUnlessAtEnd {
        AuthenticatedSocketStream& stream;
        // A reference, because the destructor needs the value at the time execute is left, not the
        // one at construction.
        const bool& atEnd;
        ~AbandonUnlessAtEnd() {
            if (!atEnd) stream.AbandonInput();
        }
    } abandon{m_stream, atEnd};
    // Blocks 0 to block_count - 1 may be written: before any answer, on every way out.
    struct EndSharedSessions {
        const boost::iostreams::file_descriptor& device;
        const std::string& path;
        uint64_t bytes;
        ~EndSharedSessions() {
            EndSessionsSharingWrites(device.handle(), path, {ByteRange{0, bytes}}, "a bare-metal restore");
        }
    };
    try {
        // Declared inside the try block so that its destructor runs before a catch handler starts,
        // and on success after the flush. checkTarget has shown that the product is no larger than
        // the device, so it fits 64 bits: 1000 blocks of 4096 bytes give 4,096,000.
        EndSharedSessions endShared{device, path, uint64_t(request.block_size()) * request.block_count()};
        transfer(request, device, written, atEnd);
        // The blocks are on the device before the server hears that they are.
        if (::fdatasync(device.handle()) != 0)
            throw std::runtime_error("Could not flush the target device " + path + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        claim.close();
        LOG_ERROR << "Bare Metal Restore onto " << path << " failed: " << e.what() << writtenOf();
        sendCommandResponseRequestError();
        throw;
    } catch (...) {
        claim.close();
        LOG_ERROR << "Bare Metal Restore onto " << path << " stopped" << writtenOf();
        sendCommandResponseRequestError();
        throw;
    }
    claim.close();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Decimal megabytes, unlike the sizes in checkTarget's message, which are shifted by 20 bits.
    const double megabytes = double(written) * request.block_size() / 1e6;
    if (written < request.alloc_count())
        LOG_WARN << "The server ended the block stream after " << written << " of the " << request.alloc_count()
                 << " blocks it announced";
    LOG_INFO << "Restored " << written << " blocks onto " << path << " in " << seconds << " s ("
             << (seconds > 0 ? megabytes / seconds : 0.0) << " MB/s)";
    sendCommandResponseRequestFinished();
    LOG_DEBUG << "Finished Bare Metal Restore Request";
}

// The cheap tests come first and the claim last. A target that is not a block device, such as a
// regular file, passes on size alone and leaves `claim` unopened.
bool bmr_request::checkTarget(const net::BmrRequest& request, const boost::iostreams::file_descriptor& device,
                              boost::iostreams::file_descriptor& claim) {
    const std::string& path = request.target_device().device_path();
    unsigned long size = 0;
    try {
        oslib::file::query_device_size(device, &size);
    } catch (const boost::system::system_error& e) {
        refuse(std::string("Could not get size of target device: ") + e.what());
        return false;
    }
    // A block size of 0 would make `needed` 0 and so pass the size test below with any block
    // count.
    if (request.block_size() == 0) {
        refuse("The destination device " + path +
               " cannot take a volume of 0-byte blocks, Bare Metal Restore cannot continue");
        return false;
    }
    // Exact, whatever the count: the product of a 32-bit and a 64-bit number fits 128 bits.
    const unsigned __int128 needed = (unsigned __int128)request.block_size() * request.block_count();
    // Compared in bytes, so an exact fit passes; only the message rounds down. 262,145 blocks of
    // 4096 bytes are 1,073,745,920 bytes, printed as 1024.
    if (needed > size) {
        refuse("The destination device " + path + " is smaller than the source device (" + Decimal(needed >> 20) +
               "MB > " + std::to_string(size >> 20) +
               "MB), Bare Metal Restore cannot continue - please restore to a larger device");
        return false;
    }
    struct stat st;
    if (::fstat(device.handle(), &st) == 0 && S_ISBLK(st.st_mode)) {
        // st_rdev is the device the node stands for; st_dev would be the file system that holds
        // the node. Asked before the exclusive open, so that the refusal can name the mount
        // points.
        const std::vector<std::string> mounts = MountPointsOfDevice(st.st_rdev);
        if (!mounts.empty()) {
            refuse("The destination device " + path + " is in use: it is mounted on " +
                   boost::algorithm::join(mounts, ", ") + ", Bare Metal Restore cannot continue - unmount it first");
            return false;
        }
        // Swap, md, LVM, dm-crypt and other exclusive openers (of it or of a partition of it)
        // make this fail; a mount made from now on does too.
        const std::string self = "/proc/self/fd/" + std::to_string(device.handle());
        // Going through /proc/self/fd reopens the device already held, even if the path has since
        // come to name another. O_EXCL without O_CREAT asks Linux for an exclusive hold on a block
        // device; reading is enough, as the writes go through `device`.
        const int fd = ::open(self.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd < 0) {
            // Saved at once, since the lookup on the next line may change errno.
            const int err = errno;
            const std::vector<std::string> users = OtherUsersOfDevice(st.st_rdev);
            std::string why = "it cannot be opened exclusively: " + std::string(std::strerror(err));
            if (!users.empty())
                why = "it is held by " + boost::algorithm::join(users, ", ");
            else if (err == EBUSY)
                why = "another program holds it open exclusively";
            refuse("The destination device " + path + " is in use: " + why +
                   ", Bare Metal Restore cannot continue");
            return false;
        }
        // close_handle passes ownership of `fd` to `claim`; closing `claim` ends the exclusive
        // hold.
        claim = boost::iostreams::file_descriptor(fd, boost::iostreams::close_handle);
    }
    return true;
}

void bmr_request::transfer(const net::BmrRequest& request, const boost::iostreams::file_descriptor& device,
                           uint64_t& written, bool& atEnd) {
    // A stream of another type makes the cast throw std::bad_cast, which execute answers as a
    // failed restore.
    AsioSocketStream& stream = dynamic_cast<AsioSocketStream&>(m_stream);
    const boost::shared_ptr<boost::asio::ip::tcp::socket> socket = stream.socket();
    boost::asio::io_context& io = static_cast<boost::asio::io_context&>(socket->get_executor().context());
    socket_input_source source(*socket);
    restore_chain chain(io, source, device, request.encrypted(), request.block_size(), request.block_count(),
                        request.alloc_count(), kDecompressThreads);
    std::string failure;
    try {
        failure = chain.run();
    } catch (...) {
        // Read here as well as after a normal run, while the chain still exists, so that execute
        // can log the count and decide about the remaining input.
        written = chain.writer().blocks_written();
        atEnd = chain.reader().read_to_end();
        throw;
    }
    written = chain.writer().blocks_written();
    atEnd = chain.reader().read_to_end();
    // The chain can also report a failure as text; it is turned into an exception only after both
    // results are stored.
    if (!failure.empty()) throw std::runtime_error(failure);
    LOG_DEBUG << "Restore chain ended: " << chain.reader().blocks_forwarded() << " blocks in "
              << chain.reader().messages_forwarded() << " messages read, " << chain.writer().blocks_written()
              << " written";
}

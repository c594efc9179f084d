/*
 * Receives batches of sectors from the connection and writes each sector at its byte offset on the
 * target device. The sector size is settled before the response that starts the stream, since
 * every later offset depends on it. Each message is checked as a whole before its first write, so
 * a refused one leaves nothing of itself on the device. Written ranges collect in m_written, which
 * a local object in execute passes on when the device goes out of scope. Success is reported only
 * after fsync.
 */
#include "requests/SectorRestoreRequest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "engine/LinuxChangeTracker.h"
#include "logging/LogStreams.h"

const int32_t SectorRestoreRequest::kDefaultSectorSize;
const int32_t SectorRestoreRequest::kLargestSectorSize;

namespace {

// A power of two has a single set bit, so clearing the lowest one leaves zero: 4096 & 4095 is 0,
// while 1536 & 1535 is 1024. The range test runs on the unsigned value, before execute narrows it
// to int32_t.
bool isSupportedSectorSize(uint32_t size) {
    return size >= uint32_t(SectorRestoreRequest::kDefaultSectorSize) &&
           size <= uint32_t(SectorRestoreRequest::kLargestSectorSize) && (size & (size - 1)) == 0;
}

}  // namespace

void SectorRestoreRequest::execute(const net::SectorRestoreRequest& request) {
    LOG_INFO << "Performing partition table restore";
    // From the response on, the server streams sectors; a request that stops before the end
    // of that stream leaves its rest on the connection.
    bool streaming = false;
    // Together with streaming, tells the catch block whether sectors may still be waiting on the
    // connection.
    bool end = false;
    try {
        if (request.has_sector_size() && !isSupportedSectorSize(request.sector_size()))
            throw std::runtime_error("Unsupported sector size " + std::to_string(request.sector_size()) +
                                     ": it must be a power of two from 512 to 65536");
        m_sectorSize = request.has_sector_size() ? int32_t(request.sector_size()) : kDefaultSectorSize;

        const std::string& path = request.target_device_path();
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("Could not open device " + path + ": " + std::strerror(errno));
        Device device(fd, boost::iostreams::close_handle);
        // On every way out: whatever was written is on the device.
        struct EndSharedSessions {
            const Device& device;
            const std::string& path;
            const std::vector<ByteRange>& written;
            // Declared after device and so destroyed before it, while the handle is still open.
            // The reference to m_written lets it see ranges added later. On a throw it runs before
            // the catch block sends REQUEST_ERROR.
            ~EndSharedSessions() { EndSessionsSharingWrites(device.handle(), path, written, "a sector restore"); }
        } endShared{device, path, m_written};

        boost::shared_ptr<net::MasterMessage> response = m_stream.CreateMessage();
        response->mutable_sector_restore_response();
        // Set before Send, so that a Send that throws also leads to the input being abandoned.
        streaming = true;
        m_stream.Send(response);

        uint64_t passedOver = 0;
        uint64_t unparsed = 0;
        while (!end) {
            boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
            if (!m_stream.Receive(message)) {
                // Whatever part of it was read is not trusted; it may have held sectors.
                LOG_WARN << "Passing over a message that could not be parsed";
                // A message that did not parse cannot show whether it was the last, so the loop
                // goes on to wait for another.
                ++unparsed;
                continue;
            }
            if (!message->has_sector_data_stream()) continue;
            const net::SectorDataStream& batch = message->sector_data_stream();
            // Taken before the checks, so that a closing message still ends the stream when it is
            // refused or passed over; otherwise the loop would wait for a message after the last.
            end = batch.is_end_of_stream();
            // An impossible offset ends the request at once, whereas an oversized sector below
            // only costs its own message and the stream is read on.
            checkBatch(batch);
            const std::string oversized = oversizedSector(batch);
            if (!oversized.empty()) {
                LOG_WARN << "Passing over a sector message: " << oversized << "; nothing of it was written";
                ++passedOver;
                continue;
            }
            for (const net::SectorData& sector : batch.sectors())
                writeSector(device, sector.sector_num(), sector.sector_bytes());
        }
        // The sectors that were written stay; the server learns that the others are not.
        if (passedOver != 0 || unparsed != 0) {
            std::string why;
            if (passedOver != 0)
                why = std::to_string(passedOver) + " sector message(s) were passed over: a sector in each is longer than " +
                      std::to_string(m_sectorSize) + " bytes";
            if (unparsed != 0)
                why += (why.empty() ? "" : "; ") + std::to_string(unparsed) +
                       " message(s) could not be parsed, and the sectors they may have held were not written";
            throw std::runtime_error(why);
        }
        // The table is on the device before the server hears that it is.
        if (::fsync(device.handle()) != 0)
            throw std::runtime_error("Could not flush device " + path + ": " + std::strerror(errno));
    } catch (...) {
        // Needed only in mid-stream: before the response no sectors are expected, and after the
        // end mark none remain.
        if (streaming && !end) m_stream.AbandonInput();
        sendCommandResponseRequestError();
        throw;
    }
    sendCommandResponseRequestFinished();
}

// Tests sector * size + length <= limit without multiplying, so nothing can wrap; length is
// compared first because the subtraction is unsigned. With a 64-bit off_t, 512-byte sectors and
// 512 bytes of data, the highest sector accepted is 2^54 - 2.
bool SectorRestoreRequest::fits(uint64_t sector, std::size_t length) const {
    const uint64_t limit = uint64_t(std::numeric_limits<off_t>::max());
    return length <= limit && sector <= (limit - length) / uint64_t(m_sectorSize);
}

void SectorRestoreRequest::checkBatch(const net::SectorDataStream& batch) const {
    for (const net::SectorData& sector : batch.sectors()) {
        if (!fits(sector.sector_num(), sector.sector_bytes().size()))
            throw std::runtime_error("Sector " + std::to_string(sector.sector_num()) +
                                     " lies beyond any device offset; nothing of its message was written");
    }
}

// Names the first sector that is too long. Data of exactly the sector size passes, and so does
// shorter or empty data.
std::string SectorRestoreRequest::oversizedSector(const net::SectorDataStream& batch) const {
    for (const net::SectorData& sector : batch.sectors()) {
        if (sector.sector_bytes().size() > std::size_t(m_sectorSize))
            return "sector " + std::to_string(sector.sector_num()) + " carries " +
                   std::to_string(sector.sector_bytes().size()) + " bytes, more than the sector size of " +
                   std::to_string(m_sectorSize);
    }
    return std::string();
}

void SectorRestoreRequest::writeSector(Device& device, uint64_t sector, const std::string& bytes) {
    LOG_DEBUG << "Writing disk sector " << sector;
    // Repeated here because this method is public and can be called without checkBatch.
    if (!fits(sector, bytes.size()))
        throw std::runtime_error("Sector " + std::to_string(sector) + " lies beyond any device offset");
    const off_t offset = off_t(sector * uint64_t(m_sectorSize));
    // Recorded before the write, so that a write that fails halfway is still covered. Only the
    // latest range can grow: 512-byte sectors 8, 9 and 20 give one range of 1024 bytes at 4096 and
    // one of 512 at 10240.
    if (!bytes.empty()) {
        if (!m_written.empty() && m_written.back().offset + m_written.back().length == uint64_t(offset))
            m_written.back().length += bytes.size();
        else
            m_written.push_back(ByteRange{uint64_t(offset), bytes.size()});
    }
    std::size_t written = 0;
    // pwrite may take only part of the data; after 300 of 512 bytes the next call writes the other
    // 212 at offset + 300. A result of zero is treated as a failure, so the loop cannot spin
    // without progress.
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(device.handle(), bytes.data() + written, bytes.size() - written,
                                   offset + off_t(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? std::string(" ") + std::strerror(errno) : std::string();
            throw std::runtime_error("Failed to write sector " + std::to_string(sector) + ".  (" +
                                     std::to_string(written) + ")" + why);
        }
        written += std::size_t(n);
    }
}

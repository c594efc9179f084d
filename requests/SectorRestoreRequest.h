// SectorRestoreRequest: writes the raw sectors that the server streams (such as a sector
// backup's) to a device at their sector positions. A message holding a sector longer than the
// sector size, or one that does not parse, is passed over whole, and the request then ends in
// an error. A request that fails before the stream's end abandons the connection's input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "engine/TrackedMedium.h"
#include "requests/Request.h"

class SectorRestoreRequest : public Request {
public:
    using Device = boost::iostreams::file_descriptor;

    static const int32_t kDefaultSectorSize = 512;
    static const int32_t kLargestSectorSize = 65536;

    explicit SectorRestoreRequest(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::SectorRestoreRequest& request);

    // Writes `bytes` at sector × sector size; throws std::runtime_error unless all were written.
    // The tracking sessions of the other devices over those bytes end with the request.
    void writeSector(Device& device, uint64_t sector, const std::string& bytes);

private:
    // Whether `length` bytes at the sector end at an offset that a file offset can hold.
    bool fits(uint64_t sector, std::size_t length) const;
    // Throws unless every sector of the message fits.
    void checkBatch(const net::SectorDataStream& batch) const;
    // Why the message cannot be written (a sector longer than the sector size), or empty.
    std::string oversizedSector(const net::SectorDataStream& batch) const;

    int32_t m_sectorSize = kDefaultSectorSize;
    // The byte ranges writes went to, adjacent ones joined.
    std::vector<ByteRange> m_written;
};

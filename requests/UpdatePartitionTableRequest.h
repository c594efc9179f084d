// UpdatePartitionTableRequest: makes the kernel read a disk's partition table again, so that
// its partition devices follow a table just written to the disk.
#pragma once

#include <boost/iostreams/device/file_descriptor.hpp>

#include "requests/Request.h"

class UpdatePartitionTableRequest : public Request {
public:
    explicit UpdatePartitionTableRequest(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::UpdatePartitionsRequest& request);

    // BLKRRPART on the device; true when the kernel accepted it.
    static bool updatePartitionTables(boost::iostreams::file_descriptor& device);
};

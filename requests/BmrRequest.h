// bmr_request: serves net::BmrRequest, the bare-metal restore. Checks the target device
// (it opens, is large enough for the volume and is not mounted), accepts the request, runs
// the restore chain of the block pipeline (network reader, four decompressor threads, device
// writer) on the connection's socket and event loop until the server's block stream is on
// the device, syncs the device and reports the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "requests/Request.h"

class bmr_request : public Request {
public:
    static constexpr uint32_t kDecompressThreads = 4;

    explicit bmr_request(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::BmrRequest& request);

private:
    // Checks the target and claims a block device exclusively into `claim`; false (after the
    // error line and REQUEST_ERROR) when it will not do.
    bool checkTarget(const net::BmrRequest& request, const boost::iostreams::file_descriptor& device,
                     boost::iostreams::file_descriptor& claim);
    void refuse(const std::string& line);
    // Runs the restore chain; throws with the reason when the transfer failed. `written`:
    // the blocks that are on the device, `atEnd`: whether the server's stream was read to its
    // end; both also when it throws.
    void transfer(const net::BmrRequest& request, const boost::iostreams::file_descriptor& device,
                  uint64_t& written, bool& atEnd);
};

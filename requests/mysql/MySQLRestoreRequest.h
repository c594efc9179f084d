// The MySQL start request: starts a secondary MySQL server on restored data files (first
// without grant tables and networking to set the user's password, then on the requested
// port) and waits until it answers. The dispatcher records the running server afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <boost/filesystem/path.hpp>

#include "requests/Request.h"
#include "requests/mysql/MySQLD.h"

namespace larkspan { namespace common {

class MySQLAdmin;

// The waits of the start sequence.
struct MySQLRestoreTimings {
    std::chrono::milliseconds pingInterval{std::chrono::seconds(5)};
    unsigned pingAttempts = 4321;
    std::chrono::milliseconds afterPasswordChange{std::chrono::seconds(2)};
    std::chrono::milliseconds beforeRestart{std::chrono::seconds(10)};
};

class MySQLRestoreRequest : public Request {
public:
    using Timings = MySQLRestoreTimings;

    explicit MySQLRestoreRequest(AuthenticatedSocketStream& stream, const Timings& timings = Timings())
        : Request(stream), m_timings(timings) {}

    // Runs the start sequence; sends nothing. On failure a server it started has been shut
    // down and awaited, the handle is none, and the exception goes on.
    void execute(const net::MySQLStartRestoreRequest& request);
    bool instance_is_ready() const { return m_ready; }
    MySQLDHandle get_mysqld_handle() const { return m_handle; }

    // Checks the server program and opens it (OpenTrustedProgram); both starts run the file it
    // answers. Tests that run programs of their own from temporary directories replace it.
    static std::function<ProgramFileHandle(const boost::filesystem::path&)> programCheck;

private:
    void start(const net::MySQLStartRestoreRequest& request, MySQLD& mysqld, MySQLAdmin& admin);
    void waitUntilAnswering(MySQLAdmin& admin, const char* debugLine);
    void cleanUp(MySQLD& mysqld, MySQLAdmin& admin);

    Timings m_timings;
    bool m_ready = false;
    MySQLDHandle m_handle;
};

// Refuses (std::runtime_error) a data directory that finishing the instance could not safely
// remove: empty, relative, or the root directory.
void CheckSecondaryDataDirectory(const std::string& dataDir);
// Refuses (std::runtime_error) a new or original port outside 1 to 65535.
void CheckRestorePorts(uint32_t newPort, uint32_t origPort);

}}  // namespace larkspan::common

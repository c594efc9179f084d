// Starts the MySQL server program (mysqld) as a child of the agent on restored data files with
// a fixed option list, keeps a handle on the running process, and stops it: a bounded wait for
// it to end after its shutdown command, then SIGTERM, then SIGKILL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "common/SpawnedProcess.h"
#include "common/TrustedProgram.h"

namespace larkspan { namespace common {

// The handle of a running server process; null for none. Copies share the process.
using MySQLDHandle = std::shared_ptr<SpawnedProcess>;

// Option bits of MySQLD::execute; 0 starts a normal networked server.
enum MySQLDOption { SkipGrantTables = 1, SkipNetworking = 2 };

class MySQLD {
public:
    using path = boost::filesystem::path;

    // How long stop waits: for the process to end by itself (after its shutdown command), then
    // after SIGTERM; after SIGKILL it waits for the end. Once the agent is shutting down the
    // first wait is skipped and the second is the shorter `beforeKillAtShutdown` (a server still
    // starting up does not act on SIGTERM, and the agent must end).
    struct StopBounds {
        std::chrono::milliseconds beforeTerm{std::chrono::seconds(60)};
        std::chrono::milliseconds beforeKill{std::chrono::seconds(60)};
        std::chrono::milliseconds beforeKillAtShutdown{std::chrono::seconds(3)};
    };
    static StopBounds stopBounds;

    // Only for stopping a process through a handle obtained elsewhere.
    MySQLD();
    MySQLD(const path& dataDir, const path& baseDir, const path& tmpDir, uint32_t innodbLogFilesInGroup,
           const path& innodbDataFilePath, uint32_t innodbLogFileSize, bool innodbFilePerTable, uint32_t major,
           uint32_t minor, uint32_t bugfix);

    // The server program becomes "mysqld" in this directory (no file is held yet).
    void setMysqldPath(const path& directory) {
        m_program = directory / "mysqld";
        m_programFile.reset();
    }
    path getMysqldPath() const { return m_program; }
    // The server program's file, opened (and checked) by the caller: every start runs it.
    void setProgramFile(const ProgramFileHandle& file) { m_programFile = file; }
    path getSocketFile() const { return m_socketFile; }
    bool isStarted() const { return m_handle != nullptr; }

    // Starts the server with the option bits and (unless networking is skipped) the port, and
    // returns at once. Null, with an error line, when the server program does not exist;
    // std::runtime_error when it cannot be started or fails the trusted-program check. The
    // program is started from its open file (setProgramFile, else the file at the path,
    // checked and opened at the first start and kept), so every start of this object runs
    // the same file.
    MySQLDHandle execute(int options, int port);
    // Waits (bounded) for the own process to end; its wait status, 0 when there is none.
    int stop();
    // The same for the process of a handle; the object's own handle stays as it is.
    int stop(const MySQLDHandle& handle);

    // The argument vector execute runs.
    std::vector<std::string> arguments(int options, int port) const;
    // Releases 5.0.0 to 5.0.63 do not know "--federated"; every other version is given it.
    static bool takesFederated(uint32_t major, uint32_t minor, uint32_t bugfix);

private:
    path m_dataDir;
    path m_baseDir;
    path m_tmpDir;
    path m_socketFile;
    path m_pidFile;
    uint32_t m_innodbLogFilesInGroup = 0;
    path m_innodbDataFilePath;
    uint32_t m_innodbLogFileSize = 0;
    bool m_innodbFilePerTable = false;
    uint32_t m_major = 0;
    uint32_t m_minor = 0;
    uint32_t m_bugfix = 0;
    MySQLDHandle m_handle;  // set from a successful execute until stop
    path m_program;
    ProgramFileHandle m_programFile;
};

}}  // namespace larkspan::common

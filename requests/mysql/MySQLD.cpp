/*
 * Assembles the mysqld command line, starts the server from an open program file, and ends it in
 * escalating steps. execute stores the handle that the parameterless stop later uses; both stop
 * overloads share one stopping routine. stop sends no shutdown command itself, so a caller wanting
 * a clean end must send one first, or the first wait merely runs out before SIGTERM.
 */
#include "requests/mysql/MySQLD.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "common/OslibFile.h"
#include "logging/LogStreams.h"
#include "requests/mysql/AgentShutdown.h"
#include "requests/mysql/CommandLineLog.h"

namespace larkspan { namespace common {

MySQLD::StopBounds MySQLD::stopBounds;

namespace {

// Rounds up to whole seconds for the log line: 1500 ms gives 2, 3000 ms gives 3.
long long seconds(std::chrono::milliseconds time) { return (time.count() + 999) / 1000; }

// Waits for the end, in slices so that the agent's shutdown cuts the wait short.
boost::optional<int> waitUnlessShuttingDown(SpawnedProcess& process, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
        // Polling comes before both exit tests, so a process that has already ended yields its
        // status even at shutdown or with a zero time. The price is that the wait can overrun by
        // about one 100 ms slice.
        if (auto status = process.WaitFor(std::chrono::milliseconds(100))) return status;
        if (AgentShuttingDown() || std::chrono::steady_clock::now() >= end) return boost::none;
    }
}

int stopProcess(SpawnedProcess& process) {
    const MySQLD::StopBounds bounds = MySQLD::stopBounds;
    boost::optional<int> status = waitUnlessShuttingDown(process, bounds.beforeTerm);
    // Shutdown is asked about again here because it may have begun during the first wait. Taking
    // the smaller bound means shutdown can't lengthen the wait: the defaults of 60 and 3 seconds
    // give 3.
    const std::chrono::milliseconds beforeKill =
        AgentShuttingDown() ? std::min(bounds.beforeKill, bounds.beforeKillAtShutdown) : bounds.beforeKill;
    if (!status) {
        LOG_WARN << "The mysqld process " << process.pid() << " has not ended; sending it SIGTERM";
        process.Signal(SIGTERM);
        status = process.WaitFor(beforeKill);
    }
    if (!status) {
        LOG_WARN << "The mysqld process " << process.pid() << " has not ended within " << seconds(beforeKill)
                 << " seconds of SIGTERM; sending it SIGKILL";
        process.Signal(SIGKILL);
        // This wait has no bound, since a process can't catch or ignore SIGKILL. It also ensures
        // that status is set before it is dereferenced below.
        status = process.Wait();
    }
    if (*status == -1) LOG_WARN << "pclose on mysqld returned -1";
    return *status;
}

}  // namespace

MySQLD::MySQLD() = default;

MySQLD::MySQLD(const path& dataDir, const path& baseDir, const path& tmpDir, uint32_t innodbLogFilesInGroup,
               const path& innodbDataFilePath, uint32_t innodbLogFileSize, bool innodbFilePerTable, uint32_t major,
               uint32_t minor, uint32_t bugfix)
    : m_dataDir(dataDir),
      m_baseDir(baseDir),
      m_tmpDir(tmpDir),
      m_socketFile(dataDir / "mysqld.sock"),
      m_pidFile(dataDir / "mysqld.pid"),
      m_innodbLogFilesInGroup(innodbLogFilesInGroup),
      m_innodbDataFilePath(innodbDataFilePath),
      m_innodbLogFileSize(innodbLogFileSize),
      m_innodbFilePerTable(innodbFilePerTable),
      m_major(major),
      m_minor(minor),
      m_bugfix(bugfix) {}

bool MySQLD::takesFederated(uint32_t major, uint32_t minor, uint32_t bugfix) {
    // The bugfix number counts only within 5.0: 5.0.63 goes without the option, while 5.0.64 and
    // 5.1.10 get it.
    return !(major == 5 && minor == 0 && bugfix <= 63);
}

std::vector<std::string> MySQLD::arguments(int options, int port) const {
    // mysqld accepts --no-defaults only as the first option; it keeps the host's option files from
    // changing this setup.
    std::vector<std::string> args{m_program.string(), "--no-defaults", "--big-tables"};
    if (takesFederated(m_major, m_minor, m_bugfix)) args.push_back("--federated");
    args.push_back("--innodb_data_home_dir=./");
    args.push_back("--innodb_log_group_home_dir=./");
    if (m_innodbFilePerTable) args.push_back("--innodb_file_per_table");
    // The log size, log count and data file path must describe the InnoDB files already in the
    // data directory, as a mismatch can stop the server from starting.
    args.push_back("--innodb_log_file_size=" + std::to_string(m_innodbLogFileSize));
    args.push_back("--innodb_log_files_in_group=" + std::to_string(m_innodbLogFilesInGroup));
    args.push_back("--innodb_data_file_path=" + m_innodbDataFilePath.string());
    // mysqld refuses to run as root unless that user is named explicitly.
    args.push_back("--user=root");
    args.push_back("--basedir=" + m_baseDir.string());
    args.push_back("--datadir=" + m_dataDir.string());
    args.push_back("--socket=" + m_socketFile.string());
    args.push_back("--pid-file=" + m_pidFile.string());
    args.push_back("--tmpdir=" + m_tmpDir.string());
    // Options are tested as bits: 3 skips both networking and the grant tables, and the port is
    // then ignored.
    args.push_back((options & SkipNetworking) ? std::string("--skip-networking") : "--port=" + std::to_string(port));
    if (options & SkipGrantTables) args.push_back("--skip-grant-tables");
    return args;
}

MySQLDHandle MySQLD::execute(int options, int port) {
    // Once a file is held the path is not looked at again, so later starts work even if the
    // program has been moved or replaced there.
    if (!m_programFile) {
        if (!oslib::file::exists(m_program)) {
            LOG_ERROR << "MySQLD executable not found! (Path: " << m_program.string() << ")";
            return nullptr;
        }
        m_programFile = OpenTrustedProgram(m_program);
    }
    const std::vector<std::string> args = arguments(options, port);
    LogExecuting(args);
    MySQLDHandle handle = SpawnedProcess::StartFile(m_programFile->fd(), args, SpawnedProcess::Output::Discard);
    if (!handle) throw std::runtime_error("Couldn't popen the mysqld binary");
    LOG_DEBUG << "started mysqld";
    // A further execute overwrites this handle, so stop the running server first; the
    // parameterless stop reaches only the latest one.
    m_handle = handle;
    return handle;
}

int MySQLD::stop() {
    const int status = stop(m_handle);
    // Dropping the handle makes isStarted false and lets a repeated stop return 0 at once.
    m_handle.reset();
    return status;
}

int MySQLD::stop(const MySQLDHandle& handle) {
    if (!handle) {
        LOG_DEBUG << "mysqld stream already closed";
        return 0;
    }
    return stopProcess(*handle);
}

}}  // namespace larkspan::common

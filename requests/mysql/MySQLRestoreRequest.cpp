/*
 * Brings up a secondary MySQL server in two starts and undoes the work if a step throws. The
 * request's values are checked before anything runs; then execute hands one server object and one
 * admin object to start, and passes the same two to cleanUp on an exception. The process handle is
 * the shared state: start sets it, the ping loop watches it for an early end, and cleanUp consults
 * it before sending a shutdown. The ready flag is set as the last step, after the second server
 * has answered.
 */
#include "requests/mysql/MySQLRestoreRequest.h"

#include <algorithm>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "common/OslibFile.h"
#include "logging/LogStreams.h"
#include "requests/mysql/AgentShutdown.h"
#include "requests/mysql/MySQLAdmin.h"
#include "requests/mysql/MySQLUtil.h"
#include "common/TrustedProgram.h"

namespace larkspan { namespace common {

namespace {

const char* const kPingFailed = "Could not ping the secondary mysql instance (after starting the instance)";

// True when a server accepts connections on the socket file.
bool socketAnswers(const boost::filesystem::path& socketFile) {
    // Zeroed, so the name copied in below without a terminator still ends in a zero byte.
    sockaddr_un addr{};
    const std::string name = socketFile.string();
    // Linux gives sun_path 108 bytes, so 107 characters is the longest name that leaves room for
    // the zero. A longer one counts as not answering.
    if (name.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file left behind by a dead server refuses the connection, so the file's mere
    // existence does not count as an answer.
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return answered;
}

}  // namespace

void CheckSecondaryDataDirectory(const std::string& dataDir) {
    // What is left of the path once "." and ".." are taken as they read: nothing is the root.
    std::vector<std::string> names;
    // "/a/../.." splits into "", "a", ".." and "..", which takes the depth through 0, 1, 0 and 0,
    // so it is refused as the root. "/a/../b" ends at depth 1 and passes.
    boost::split(names, dataDir, boost::is_any_of("/"));
    std::size_t depth = 0;
    for (const auto& name : names) {
        // ".." at the root stays at the root. The guard also keeps the unsigned depth from
        // wrapping below zero to a huge value that would pass the check.
        if (name == "..") depth -= depth > 0 ? 1 : 0;
        else if (!name.empty() && name != ".") ++depth;
    }
    if (dataDir.empty() || dataDir[0] != '/' || depth == 0) {
        throw std::runtime_error("Refusing to start a secondary mysql instance: its data directory must be an "
                                 "absolute path other than the root directory (got '" + dataDir + "')");
    }
}

void CheckRestorePorts(uint32_t newPort, uint32_t origPort) {
    for (const auto& port : {std::make_pair("new", newPort), std::make_pair("original", origPort)}) {
        // The fields are unsigned 32-bit numbers, so 0 and 70000 can both arrive and both are
        // refused. Passing here also makes the later casts to int lossless.
        if (port.second < 1 || port.second > 65535) {
            throw std::runtime_error(std::string("Refusing to start a secondary mysql instance: the ") + port.first +
                                     " port must be from 1 to 65535 (got " + std::to_string(port.second) + ")");
        }
    }
}

std::function<ProgramFileHandle(const boost::filesystem::path&)> MySQLRestoreRequest::programCheck =
    OpenTrustedProgram;

void MySQLRestoreRequest::execute(const net::MySQLStartRestoreRequest& request) {
    // Clears what an earlier run left before the checks can throw, so a refused request never
    // shows the previous server as its own.
    m_handle.reset();
    m_ready = false;
    CheckSecondaryDataDirectory(request.data_dir());
    CheckRestorePorts(request.new_port(), request.orig_port());
    MySQLD mysqld(request.data_dir(), request.base_dir(), request.tmp_dir(), request.innodb_log_files_in_group(),
                  request.innodb_data_file_path(), request.innodb_log_file_size(), request.has_innodb_file_per_table(),
                  request.mysql_major_ver(), request.mysql_minor_ver(), request.mysql_bugfix_ver());
    MySQLAdmin admin(mysqld.getSocketFile(), request.username(), request.password());
    try {
        start(request, mysqld, admin);
    } catch (...) {
        // Runs while both objects still exist; the bare throw then passes on the original
        // exception with its type intact.
        cleanUp(mysqld, admin);
        throw;
    }
}

void MySQLRestoreRequest::start(const net::MySQLStartRestoreRequest& request, MySQLD& mysqld, MySQLAdmin& admin) {
    CheckAgentShutdown();
    const int origPort = int(request.orig_port());
    // Asks the server on the original port, not the new one: its answer tells which mysqld program
    // the secondary server is to run.
    MySQLUtil source(origPort, request.username(), request.password(), {});
    if (source.execute(GetWorkingDirectory) != 0)
        throw std::runtime_error("couldn't query the running instance for it's mysqld directory!");
    mysqld.setMysqldPath(source.getMysqldDirectory());
    const boost::filesystem::path program = mysqld.getMysqldPath();
    if (!oslib::file::exists(program))
        throw std::runtime_error("MySQLD executable not found! (Path: " + program.string() + ")");
    // Whatever answers on the original port named the directory: run only a program that no
    // one but root can have put there, and run the very file that was checked, at both starts.
    const ProgramFileHandle checked = programCheck(program);
    if (!checked) throw std::runtime_error("Refusing to run the mysqld program " + program.string());
    mysqld.setProgramFile(checked);

    // A server already serving these files would answer our pings and take our commands.
    if (socketAnswers(mysqld.getSocketFile())) {
        throw std::runtime_error("The data directory " + request.data_dir() +
                                 " is in use: a mysql server answers on its socket file");
    }

    LOG_DEBUG << "starting mysql instance; skipping grant tables and networking...";
    // With networking skipped there is no TCP port to connect to, which is why the admin and
    // utility objects for this server are built on its socket file.
    m_handle = mysqld.execute(SkipGrantTables | SkipNetworking, int(request.new_port()));
    waitUntilAnswering(admin, "pinging the newly started mysql instance...");

    LOG_DEBUG << "changing mysql instance password...";
    MySQLUtil util(mysqld.getSocketFile(), request.username(), request.password(), {});
    // The same password logs in and is set. Login works because the grant tables are skipped, and
    // once they are back the later pings can use the same credentials.
    util.setNewPassword(request.password());
    if (util.execute(NewPassword) != 0)
        throw std::runtime_error("Could not change password of the secondary mysql instance (after pinging it)");
    SleepCheckingShutdown(m_timings.afterPasswordChange);

    LOG_DEBUG << "restarting mysql instance with networking enabled...";
    // The status is not looked at, since the stop that follows deals with the process either way.
    admin.execute(Shutdown);
    if (mysqld.stop() != 0) LOG_WARN << "Could not stop the mysqld instance";
    // Should the sleep below throw, cleanUp finds no handle and sends no shutdown to the socket
    // file.
    m_handle.reset();
    SleepCheckingShutdown(m_timings.beforeRestart);

    // Without option flags, the grant tables and networking are both in force this time.
    m_handle = mysqld.execute(0, int(request.new_port()));
    waitUntilAnswering(admin, "pinging the newly restarted started mysql instance...");
    LOG_DEBUG << "successfully started new mysql instance; ready for table federation...";
    m_ready = true;
}

// Pings until the server answers, and throws when the attempts run out. The default timings allow
// 4321 attempts 5 seconds apart, about 21605 seconds or six hours, besides the time the pings
// take.
void MySQLRestoreRequest::waitUntilAnswering(MySQLAdmin& admin, const char* debugLine) {
    const auto slice = std::chrono::milliseconds(100);
    for (unsigned attempt = 0; attempt < m_timings.pingAttempts; ++attempt) {
        CheckAgentShutdown();
        // A server that is gone (or never started) will not answer: no need to wait for it.
        if (!m_handle) throw std::runtime_error(kPingFailed);
        if (m_handle->HasEnded()) {
            LOG_ERROR << "The mysqld process ended before it answered (" << DescribeWaitStatus(m_handle->Wait())
                      << ")";
            throw std::runtime_error(kPingFailed);
        }
        LOG_DEBUG << debugLine;
        if (admin.execute(Ping) == 0) return;
        // The pause is slept in slices of at most 100 ms, so that a dead process or an agent
        // shutdown is noticed long before the full interval is over.
        const auto end = std::chrono::steady_clock::now() + m_timings.pingInterval;
        for (auto now = std::chrono::steady_clock::now(); now < end && !m_handle->HasEnded();
             now = std::chrono::steady_clock::now()) {
            // The cast drops fractions of a millisecond, so one is added to avoid zero-length
            // sleeps near the end: with 40.6 ms left this sleeps 41 ms, with 250 ms left it sleeps
            // 100.
            SleepCheckingShutdown(std::min<std::chrono::milliseconds>(
                slice, std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1)));
        }
    }
    throw std::runtime_error(kPingFailed);
}

void MySQLRestoreRequest::cleanUp(MySQLD& mysqld, MySQLAdmin& admin) {
    if (mysqld.isStarted()) {
        // Only our own server is asked to shut down: once it has ended, whatever answers on
        // the socket file is another server. The stop that follows is bounded either way.
        if (m_handle && !m_handle->HasEnded()) {
            // Starts as a failure, so a run that throws also gets the warning below.
            int status = -1;
            // An exception here must not skip the stop below or replace the one execute is about
            // to rethrow.
            try {
                status = admin.execute(Shutdown);
            } catch (const std::exception& e) {
                LOG_WARN << e.what();
            }
            if (status != 0) {
                LOG_WARN << "Secondary mysql instance was started, but could not be shut down with mysqladmin; "
                            "stopping its process";
            }
        }
        if (mysqld.stop() != 0) LOG_WARN << "Could not stop the mysqld instance";
    }
    m_handle.reset();
}

}}  // namespace larkspan::common

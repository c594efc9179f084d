#include "requests/mysql/MySQLUtil.h"

#include <csignal>
#include <functional>
#include <stdexcept>
#include <boost/algorithm/string/trim.hpp>
#include <boost/optional.hpp>

#include "common/OslibFile.h"
#include "common/SpawnedProcess.h"
#include "logging/LogStreams.h"
#include "requests/mysql/AgentShutdown.h"
#include "requests/mysql/CommandLineLog.h"

namespace larkspan { namespace common {

namespace {

const char* const kProgramPath = "/usr/sbin/dravik/bin/dravik-mysql-util";
// The first output line is read into a buffer of this size, its last byte the terminator.
const std::size_t kLineBuffer = 4096;
// Names the socket file of a server reached through one (the command line says port 0).
const char* const kSocketVariable = "KYT_MYSQL_UTIL_SOCKET";

boost::filesystem::path& programOverride() {
    static boost::filesystem::path program;
    return program;
}

const char* optionOf(MysqlUtilCommand command) {
    switch (command) {
    case Flush: return "--flush";
    case FlushLock: return "--flock";
    case Unlock: return "--unlock";
    case NewPassword: return "--new-pass";
    case GetWorkingDirectory: return "--get-working-directory";
    }
    throw std::invalid_argument("unknown MySQL utility command " + std::to_string(int(command)));
}

std::chrono::milliseconds limitOf(MysqlUtilCommand command) {
    const MySQLUtil::RunLimits& limits = MySQLUtil::runLimits;
    switch (command) {
    case Flush: return limits.flush;
    case FlushLock: return limits.flushLock;
    case Unlock: return limits.unlock;
    case NewPassword: return limits.newPassword;
    case GetWorkingDirectory: return limits.getWorkingDirectory;
    }
    throw std::invalid_argument("unknown MySQL utility command " + std::to_string(int(command)));
}

// When a run must end: at its limit, or once the agent is shutting down (`grace` later then).
class RunBound {
public:
    RunBound(std::chrono::milliseconds limit, std::chrono::milliseconds grace)
        : m_end(std::chrono::steady_clock::now() + limit), m_grace(grace) {}
    bool Passed() {
        if (m_passed) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!m_shutdownEnd && AgentShuttingDown()) m_shutdownEnd = now + m_grace;
        m_atShutdown = m_shutdownEnd && now >= *m_shutdownEnd;
        m_passed = m_atShutdown || now >= m_end;
        return m_passed;
    }
    bool AtShutdown() const { return m_atShutdown; }

private:
    const std::chrono::steady_clock::time_point m_end;
    const std::chrono::milliseconds m_grace;
    boost::optional<std::chrono::steady_clock::time_point> m_shutdownEnd;
    bool m_atShutdown = false;
    bool m_passed = false;
};

}  // namespace

MySQLUtil::RunLimits MySQLUtil::runLimits;

MySQLUtil::MySQLUtil(const int& port, const std::string& user, const std::string& password,
                     const std::vector<std::string>& databases)
    : m_port(port), m_user(user), m_password(password), m_databases(databases) {}

MySQLUtil::MySQLUtil(const path& socketFile, const std::string& user, const std::string& password,
                     const std::vector<std::string>& databases)
    : m_port(0), m_socketFile(socketFile), m_user(user), m_password(password), m_databases(databases) {}

MySQLUtil::path MySQLUtil::getMySQLUtilPath() const {
    return programOverride().empty() ? path(kProgramPath) : programOverride();
}

void MySQLUtil::setProgramPathForTests(const path& program) { programOverride() = program; }

std::vector<std::string> MySQLUtil::arguments(MysqlUtilCommand command) const {
    std::vector<std::string> args{getMySQLUtilPath().string(), optionOf(command)};
    if (command == NewPassword) args.push_back(m_newPassword);
    args.insert(args.end(), {"--user", m_user, "--pass", m_password, "--port", std::to_string(m_port)});
    return args;
}

std::vector<std::string> MySQLUtil::environment() const {
    if (m_port != 0 || m_socketFile.empty()) return {};
    return {std::string(kSocketVariable) + "=" + m_socketFile.string()};
}

int MySQLUtil::execute(MysqlUtilCommand command) {
    m_killed = false;
    const path program = getMySQLUtilPath();
    if (!oslib::file::exists(program)) {
        LOG_ERROR << "MySQL Utility executable not found! (Path: " << program.string() << ")";
        return -2;
    }
    const std::vector<std::string> args = arguments(command);
    if (g_IsInDebugMode) {
        // The list ends with "--pass", the password, "--port" and the port; the new password
        // follows the command's option.
        std::vector<std::string> logged = args;
        logged[logged.size() - 3] = kPasswordMask;
        if (command == NewPassword) logged[2] = kPasswordMask;
        LogExecuting(logged);
    }

    const bool answers = command == GetWorkingDirectory;
    const std::chrono::milliseconds limit = limitOf(command);
    RunBound bound(limit, command == Unlock ? runLimits.unlockAtShutdown : std::chrono::milliseconds(0));
    auto child = SpawnedProcess::Start(args, answers ? SpawnedProcess::Output::Pipe : SpawnedProcess::Output::Discard,
                                       false, environment());
    if (!child) throw std::runtime_error("Couldn't popen the dravik mysql utility!");
    // Output that a descendant still holds open once the program has ended is not waited for.
    const std::function<bool()> giveUp = [&] { return child->HasEnded() || bound.Passed(); };
    // Waits for the end; past the bound, kills the program (its lock holder is no child of it).
    auto finish = [&] {
        child->CloseOutput();
        boost::optional<int> status;
        while (!(status = child->WaitFor(std::chrono::milliseconds(100)))) {
            if (!bound.Passed()) continue;
            child->Signal(SIGKILL);
            m_killed = true;
            LOG_ERROR << "The MySQL utility (" << optionOf(command) << ") for the server on port " << m_port
                      << (m_socketFile.empty() ? "" : " (socket file " + m_socketFile.string() + ")")
                      << (bound.AtShutdown() ? " was killed as the agent is shutting down (its limit: "
                                             : " was killed as it did not end within its limit (")
                      << std::chrono::duration<double>(limit).count() << " seconds)";
            return child->Wait();
        }
        return *status;
    };
    if (answers) {
        std::string line;
        if (!child->ReadLine(line, kLineBuffer - 1, giveUp)) {
            const int status = finish();
            if (m_killed) return status;
            throw std::runtime_error("couldn't fgets the popen handle for the mysql utility!");
        }
        // A line cut short by the bound is not taken.
        if (!bound.Passed()) {
            boost::algorithm::trim_if(line, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
            m_mysqldDirectory = line;
            LOG_DEBUG << "mysqld is located inside " << m_mysqldDirectory.string();
            // Unused, but drained: a program writing more must not die of a closed pipe.
            child->DiscardOutput(giveUp);
        }
    }
    return finish();
}

}}  // namespace larkspan::common

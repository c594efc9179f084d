#include "requests/mysql/MySQLUtil.h"

#include <stdexcept>
#include <boost/algorithm/string/trim.hpp>

#include "common/OslibFile.h"
#include "common/SpawnedProcess.h"
#include "logging/LogStreams.h"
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

}  // namespace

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
    auto child = SpawnedProcess::Start(args, answers ? SpawnedProcess::Output::Pipe : SpawnedProcess::Output::Discard,
                                       false, environment());
    if (!child) throw std::runtime_error("Couldn't popen the dravik mysql utility!");
    if (answers) {
        std::string line;
        if (!child->ReadLine(line, kLineBuffer - 1)) {
            child->CloseOutput();
            child->Wait();
            throw std::runtime_error("couldn't fgets the popen handle for the mysql utility!");
        }
        boost::algorithm::trim_if(line, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
        m_mysqldDirectory = line;
        LOG_DEBUG << "mysqld is located inside " << m_mysqldDirectory.string();
        // Unused, but drained: a program writing more must not die of a closed pipe.
        child->DiscardOutput();
    }
    child->CloseOutput();
    return child->Wait();
}

}}  // namespace larkspan::common

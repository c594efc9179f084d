/*
 * Turns a command into a mysqladmin argument list, runs it as a child with its output discarded,
 * and answers the child's wait status. The port selects the connection: the socket constructor
 * sets it to 0, which means the socket file.
 */
#include "requests/mysql/MySQLAdmin.h"

#include <cerrno>
#include <stdexcept>

#include "common/SpawnedProcess.h"
#include "logging/LogStreams.h"
#include "requests/mysql/CommandLineLog.h"

namespace larkspan { namespace common {

const char* const DEFAULT_MYSQLADMIN_PATH = "mysqladmin";
const int kMySQLAdminConnectTimeoutSeconds = 10;

MySQLAdmin::MySQLAdmin(const path& socketFile, const std::string& user, const std::string& password)
    : m_port(0), m_socketFile(socketFile), m_user(user), m_password(password), m_toolPath(DEFAULT_MYSQLADMIN_PATH) {}

MySQLAdmin::MySQLAdmin(const int& port, const std::string& user, const std::string& password)
    : m_port(port), m_user(user), m_password(password), m_toolPath(DEFAULT_MYSQLADMIN_PATH) {}

std::vector<std::string> MySQLAdmin::arguments(MysqlAdminCommand command) const {
    std::vector<std::string> args{m_toolPath.string(), "--user=" + m_user};
    if (m_port == 0) {
        args.push_back("--protocol=socket");
        args.push_back("--socket=" + m_socketFile.string());
    } else {
        // Named explicitly because MySQL clients on Unix otherwise prefer the socket for
        // localhost, even when a port is given.
        args.push_back("--protocol=tcp");
        args.push_back("--port=" + std::to_string(m_port));
    }
    args.push_back("--connect-timeout=" + std::to_string(kMySQLAdminConnectTimeoutSeconds));
    args.push_back(command == Shutdown ? "shutdown" : "ping");
    return args;
}

int MySQLAdmin::execute(MysqlAdminCommand command) {
    const std::vector<std::string> args = arguments(command);
    if (g_IsInDebugMode) {
        std::vector<std::string> logged = args;
        // Only the logged copy gets the masked entry. Offset 2 puts it after the program and the
        // user, so those two must stay first in arguments().
        logged.insert(logged.begin() + 2, std::string("--password=") + kPasswordMask);
        LogExecuting(logged);
    }
    auto child = SpawnedProcess::Start(args, SpawnedProcess::Output::Discard, true, {passwordEnvironment()});
    if (!child) {
        // A wait status holds the exit code in its high byte: 127 << 8 is 32512, which WEXITSTATUS
        // reads as 127.
        if (errno == ENOENT || errno == ENOTDIR) return 127 << 8;
        if (errno == EACCES || errno == ENOEXEC || errno == EPERM) return 126 << 8;
        throw std::runtime_error("Couldn't popen the mysqladmin utility!");
    }
    return child->Wait();
}

}}  // namespace larkspan::common

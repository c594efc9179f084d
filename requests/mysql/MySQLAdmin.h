// Runs the MySQL administration tool (mysqladmin, from the search path) once per command to
// ask a server whether it answers or to make it shut down. The password reaches the tool in
// its environment (MYSQL_PWD), never on its command line.
#pragma once

#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

namespace larkspan { namespace common {

extern const char* const DEFAULT_MYSQLADMIN_PATH;

enum MysqlAdminCommand { Ping = 0, Shutdown = 1 };

// How long the tool waits for a server to accept and greet it ("--connect-timeout"): a server
// that is hung or a socket nobody serves fails the call instead of holding it.
extern const int kMySQLAdminConnectTimeoutSeconds;

class MySQLAdmin {
public:
    using path = boost::filesystem::path;

    // A server reached through its socket file.
    MySQLAdmin(const path& socketFile, const std::string& user, const std::string& password);
    // A server on a TCP port of this host.
    MySQLAdmin(const int& port, const std::string& user, const std::string& password);

    // Runs the tool and waits for it; answers its wait status (0 when it exited with 0; a tool
    // that is missing or cannot be run gives 127 x 256 or 126 x 256, as from a shell). Throws
    // std::runtime_error when no process can be made.
    int execute(MysqlAdminCommand command);
    path getMySQLAdminPath() const { return m_toolPath; }

    // The argument vector execute runs (no password in it), and the environment entry that
    // carries the password to the tool.
    std::vector<std::string> arguments(MysqlAdminCommand command) const;
    std::string passwordEnvironment() const { return "MYSQL_PWD=" + m_password; }

private:
    int m_port;
    path m_socketFile;
    std::string m_user;
    std::string m_password;
    path m_toolPath;
};

}}  // namespace larkspan::common

// Runs the MySQL utility program against one MySQL server, one command per run: flush its
// tables, flush and lock them (the lock outlives the run until Unlock), unlock them, set a
// user's password, or ask for the directory that holds the server's program.
#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

namespace larkspan { namespace common {

enum MysqlUtilCommand {
    Flush = 0,                // "--flush"
    FlushLock = 1,            // "--flock"
    Unlock = 2,               // "--unlock"
    NewPassword = 3,          // "--new-pass" and the new password
    GetWorkingDirectory = 4,  // "--get-working-directory"
};

class MySQLUtil {
public:
    using path = boost::filesystem::path;

    // A server on a TCP port of this host.
    MySQLUtil(const int& port, const std::string& user, const std::string& password,
              const std::vector<std::string>& databases);
    // A server reached through its socket file (the program is given port 0).
    MySQLUtil(const path& socketFile, const std::string& user, const std::string& password,
              const std::vector<std::string>& databases);

    // How long one run of each command may take, reading its line, draining its output and
    // waiting for its end included: longer than the stand-in's worst case with its default
    // settings (connect and login, every statement at its time-out, for an unlock its own wait
    // for the lock holder). Once the agent is shutting down a run is killed at once, but an
    // unlock gets `unlockAtShutdown` more, so that the tables it is run for are let go.
    struct RunLimits {
        std::chrono::milliseconds flush{std::chrono::minutes(4)};
        std::chrono::milliseconds flushLock{std::chrono::minutes(5)};
        std::chrono::milliseconds unlock{std::chrono::seconds(90)};
        std::chrono::milliseconds newPassword{std::chrono::minutes(7)};
        std::chrono::milliseconds getWorkingDirectory{std::chrono::minutes(3)};
        std::chrono::milliseconds unlockAtShutdown{std::chrono::seconds(5)};
    };
    static RunLimits runLimits;

    // Runs the program once with the command and waits for it. Answers its wait status (0:
    // success, exit code x 256 otherwise, -1 when waiting failed), or -2 when the program is
    // not installed (nothing is run then). Throws std::runtime_error when it cannot be started,
    // and for GetWorkingDirectory when it printed nothing. A run that passes its limit, or
    // that the agent's shutdown cuts short, is killed (SIGKILL: its status) with an error line.
    int execute(MysqlUtilCommand command);
    // Whether the last run was killed so.
    bool killed() const { return m_killed; }
    // The password that the next NewPassword run sets.
    void setNewPassword(const std::string& password) { m_newPassword = password; }
    // The directory the last GetWorkingDirectory run printed (empty before).
    path getMysqldDirectory() const { return m_mysqldDirectory; }
    path getMySQLUtilPath() const;

    // The argument vector that execute runs for the command, and the environment entries
    // added for it: for a server reached through a socket file, KYT_MYSQL_UTIL_SOCKET names
    // that file, so that each call reaches its own server.
    std::vector<std::string> arguments(MysqlUtilCommand command) const;
    std::vector<std::string> environment() const;

    // Tests run a program of their own in place of the installed one; empty: the real path.
    static void setProgramPathForTests(const path& program);

private:
    int m_port;
    path m_socketFile;
    std::string m_user;
    std::string m_password;
    std::vector<std::string> m_databases;
    std::string m_newPassword;
    path m_mysqldDirectory;
    bool m_killed = false;
};

}}  // namespace larkspan::common

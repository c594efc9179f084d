// Private MariaDB servers for tests: each on its own data directory in a temporary directory
// (copied from a template made once per build with mariadb-install-db), a free loopback port,
// its own socket and pid file; always stopped when the object goes, also when a test fails.
// The machine's own MariaDB service is never used. Also a small libmariadb client, and the
// MySQL utility stand-in's paths and call log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tools/mysqlutil/ServerConnection.h"

namespace kyt { namespace test {

// Whether this host can run private MariaDB servers (the server program and the tool that makes
// a data directory); `why` tells what is missing.
bool HaveMariaDb(std::string* why);

// One client session (TCP on 127.0.0.1, or a socket file when the port is 0).
class MariaDbClient {
public:
    // Null with `error` set when the login fails.
    static std::unique_ptr<MariaDbClient> Connect(unsigned short port, const std::string& socketFile,
                                                  const std::string& user, const std::string& password,
                                                  std::string* error = nullptr);
    // Runs a statement; 0, or the server's error number.
    unsigned Exec(const std::string& sql);
    // Runs a query and answers its rows, NULL as empty (a failure fails the test).
    std::vector<std::vector<std::string>> Query(const std::string& sql);
    std::string Error();

private:
    MariaDbClient() = default;
    mysqlutil::ServerConnection m_session;
};

class PrivateMariaDb {
public:
    // A fresh server made from the template; root has no password. `dataDir` given: a server
    // on that existing data directory instead. `options` are added to the server's own.
    // `program`: the server program to run.
    explicit PrivateMariaDb(const fs::path& dataDir = fs::path(), const std::vector<std::string>& options = {},
                            const fs::path& program = "/usr/sbin/mariadbd");
    ~PrivateMariaDb();
    PrivateMariaDb(const PrivateMariaDb&) = delete;
    PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

    void Start();
    void Stop();
    // Stops the server and starts it again with other added options.
    void Restart(const std::vector<std::string>& options);
    bool running();

    unsigned short port() const { return m_port; }
    const fs::path& dataDir() const { return m_dataDir; }
    fs::path socket() const { return m_dir.path() / "mysqld.sock"; }
    fs::path pidFile() const { return m_dir.path() / "mysqld.pid"; }
    std::string ErrorLog() const;

    // A root session (through the socket file).
    std::unique_ptr<MariaDbClient> Root();
    // The stand-in's call log lines for this server's port (emptied when the server starts,
    // removed with the server).
    std::vector<std::string> UtilCallLog() const;

private:
    TempDir m_dir{"kyt-mariadb"};
    fs::path m_dataDir;
    std::vector<std::string> m_options;
    fs::path m_program;
    unsigned short m_port = 0;
    std::unique_ptr<ChildProcess> m_server;
};

// Copies a stopped server's data directory (cp -a) to `target`, which must not exist yet.
void CopyDataDirectory(const fs::path& from, const fs::path& target);
// Ends (SIGKILL) every process whose command line mentions the directory, e.g. servers that
// another program started on data under it; answers how many.
int KillProcessesUsing(const fs::path& dir);
// Pids of processes whose command line mentions the text.
std::vector<int> ProcessesMentioning(const std::string& text);

// The stand-in as built, and where the agent runs it.
fs::path BuiltMySQLUtil();
extern const char* const kInstalledMySQLUtil;
// The stand-in's call log file of a port, its lines, and both its files of a port removed.
fs::path MySQLUtilCallLog(unsigned short port);
std::vector<std::string> MySQLUtilCallLines(unsigned short port);
void RemoveMySQLUtilFiles(unsigned short port);

}}  // namespace kyt::test

#define KYT_REQUIRE_MARIADB()                                                        \
    do {                                                                             \
        std::string why_;                                                            \
        if (!::kyt::test::HaveMariaDb(&why_)) GTEST_SKIP() << "skipped: " << why_;  \
    } while (0)

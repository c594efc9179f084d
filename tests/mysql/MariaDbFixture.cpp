/*
 * Runs throwaway MariaDB servers for tests and logs in to them. A server without a given data
 * directory gets a copy of the template; then Start picks a port, launches the program and polls
 * the socket file as root until a login works or the process ends. Stop, Restart and the
 * destructor work on the same child process handle, which is empty while no server is held. The
 * port also names the utility's call log under /run, so it is chosen before that log is cleared
 * and is still used after the stop to remove it.
 */
#include "tests/mysql/MariaDbFixture.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include "tools/peer/PeerSocketStream.h"

namespace kyt { namespace test {

const char* const kInstalledMySQLUtil = "/usr/sbin/dravik/bin/dravik-mysql-util";

namespace {

// Small InnoDB files keep copies quick; every server here starts with the same sizes.
const char* const kLogFileSize = "--innodb-log-file-size=8M";

// The template data directory, made once per build directory (under a file lock, so that
// test processes running at the same time make it once).
fs::path TemplateDataDir() {
    const fs::path root = BuildDir() / "tests" / "mariadb-template";
    const fs::path data = root / "data";
    // A quick look without the lock. The marker is written last, so its presence means the data
    // beside it is whole.
    if (fs::exists(root / "complete")) return data;
    fs::create_directories(BuildDir() / "tests");
    const fs::path lockPath = BuildDir() / "tests" / "mariadb-template.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockPath.string());
    // Looks again under the lock: a process that waited in flock finds the marker of the one
    // before it and skips the install.
    if (!fs::exists(root / "complete")) {
        // A root without the marker counts as unfinished, so whatever a broken-off install left
        // goes before the new one.
        fs::remove_all(root);
        fs::create_directories(root);
        // The "normal" method gives root an empty password, which matches the one that Start and
        // Root log in with.
        const RunResult r = Run({"mariadb-install-db", "--no-defaults", "--user=root", "--datadir=" + data.string(),
                                 "--auth-root-authentication-method=normal", "--skip-test-db", kLogFileSize});
        if (r.status != 0) {
            ::close(lock);
            throw std::runtime_error("mariadb-install-db failed: " + r.out + r.err);
        }
        // Last step, still under the lock: an earlier marker would let another process copy a
        // half-made directory.
        WriteFile(root / "complete", "");
    }
    ::close(lock);
    return data;
}

std::string commandLineOf(const std::string& pid) {
    // The kernel separates the arguments with NUL; as spaces they make one searchable line.
    std::string raw = ReadFile(fs::path("/proc") / pid / "cmdline");
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

}  // namespace

bool HaveMariaDb(std::string* why) {
    for (const char* program : {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db"}) {
        if (::access(program, X_OK) != 0) {
            // Stops at the first missing program, so the text names one even when both are absent.
            if (why) *why = std::string(program) + " is missing (install mariadb-server)";
            return false;
        }
    }
    return true;
}

std::unique_ptr<MariaDbClient> MariaDbClient::Connect(unsigned short port, const std::string& socketFile,
                                                      const std::string& user, const std::string& password,
                                                      std::string* error) {
    // Plain new, since the constructor is private and std::make_unique could not call it.
    std::unique_ptr<MariaDbClient> client(new MariaDbClient);
    std::string why;
    if (!client->m_session.Connect(port, socketFile, user, password, why)) {
        if (error) *error = why;
        return nullptr;
    }
    return client;
}

unsigned MariaDbClient::Exec(const std::string& sql) { return m_session.Execute(sql) ? 0 : m_session.ErrorNumber(); }

std::vector<std::vector<std::string>> MariaDbClient::Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    // Records the failure without leaving the caller's test, which goes on with whatever rows
    // there are.
    if (!m_session.Query(sql, rows)) ADD_FAILURE() << sql << ": " << Error();
    return rows;
}

std::string MariaDbClient::Error() { return m_session.ErrorText(); }

PrivateMariaDb::PrivateMariaDb(const fs::path& dataDir, const std::vector<std::string>& options,
                               const fs::path& program)
    : m_dataDir(dataDir), m_options(options), m_program(program) {
    if (m_dataDir.empty()) {
        // This directory must not be created beforehand: cp -a would then put the template inside
        // it, as data/data.
        m_dataDir = m_dir.path() / "data";
        CopyDataDirectory(TemplateDataDir(), m_dataDir);
    }
    fs::create_directories(m_dir.path() / "tmp");
    // If this throws, the destructor does not run; Start has stopped its child before it reports a
    // failed start.
    Start();
}

PrivateMariaDb::~PrivateMariaDb() {
    // An exception leaving a destructor would end the whole test process, so a failed cleanup is
    // swallowed.
    try {
        Stop();
        RemoveMySQLUtilFiles(m_port);
    } catch (...) {
    }
}

void PrivateMariaDb::Start() {
    // Another program may take the free port before the server binds it: then try another.
    for (int attempt = 0;; ++attempt) {
        // Each try takes a new port, and so does a Restart: a port number read before a Restart is
        // stale after it.
        m_port = kyt::peer::PeerSocketStream::FreeLoopbackPort();
        // The port may have served an earlier server, whose log lines would be counted for this
        // one.
        fs::remove(MySQLUtilCallLog(m_port));
        // --no-defaults has to be the first option; it keeps the machine's own configuration files
        // out.
        std::vector<std::string> argv = {m_program.string(), "--no-defaults", "--user=root",
                                         "--datadir=" + m_dataDir.string(), "--socket=" + socket().string(),
                                         "--pid-file=" + pidFile().string(), "--port=" + std::to_string(m_port),
                                         "--bind-address=127.0.0.1", kLogFileSize, "--innodb-buffer-pool-size=32M",
                                         "--tmpdir=" + (m_dir.path() / "tmp").string()};
        // Added options come last, so a caller's value wins over the same option above.
        argv.insert(argv.end(), m_options.begin(), m_options.end());
        m_server.reset(new ChildProcess(argv, m_dir.path(), m_dir.path() / "server.out", m_dir.path() / "server.err"));
        std::string error;
        // The wait ends on either outcome, so true does not yet mean a usable server. A bad
        // option, for example, ends the process at once: the wait is true, running() is false, and
        // the error path follows. The login goes through the socket file, so it also works with
        // networking off.
        const bool up = WaitFor(
            [&] {
                return !m_server->running() ||
                       MariaDbClient::Connect(0, socket().string(), "root", "", &error) != nullptr;
            },
            kEventWaitMs);
        if (up && m_server->running()) return;
        const std::string log = ErrorLog();
        Stop();
        // Attempts 0, 1 and 2 may go round again, so at most four servers are launched; a failure
        // without the bind message throws at once.
        if (attempt < 3 && log.find("Bind on TCP/IP port") != std::string::npos) continue;
        throw std::runtime_error("the private MariaDB server did not start (" + error + "):\n" + log);
    }
}

void PrivateMariaDb::Stop() {
    if (!m_server) return;
    if (m_server->running()) {
        m_server->Signal(SIGTERM);
        // A negative answer means the server outlived the wait for a clean shutdown, so it is
        // killed.
        if (m_server->Wait(kEventWaitMs) < 0) {
            m_server->Signal(SIGKILL);
            m_server->Wait(10000);
        }
    }
    // With the handle gone, running() is false and another Stop does nothing.
    m_server.reset();
}

void PrivateMariaDb::Restart(const std::vector<std::string>& options) {
    Stop();
    // Replaces the earlier added options instead of extending them; the data directory stays the
    // same.
    m_options = options;
    Start();
}

bool PrivateMariaDb::running() { return m_server && m_server->running(); }

std::string PrivateMariaDb::ErrorLog() const { return ReadFile(m_dir.path() / "server.err"); }

std::unique_ptr<MariaDbClient> PrivateMariaDb::Root() {
    std::string error;
    auto client = MariaDbClient::Connect(0, socket().string(), "root", "", &error);
    if (!client) throw std::runtime_error("root login failed: " + error);
    return client;
}

std::vector<std::string> PrivateMariaDb::UtilCallLog() const { return MySQLUtilCallLines(m_port); }

void CopyDataDirectory(const fs::path& from, const fs::path& target) {
    const RunResult r = Run({"cp", "-a", from.string(), target.string()});
    if (r.status != 0) throw std::runtime_error("cannot copy " + from.string() + ": " + r.err);
}

std::vector<int> ProcessesMentioning(const std::string& text) {
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        // The digits test comes first, so std::stoi never sees names such as "." or "self". The
        // test's own process is left out, as its command line may hold the text and
        // KillProcessesUsing would kill it.
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
        if (commandLineOf(pid).find(text) != std::string::npos) pids.push_back(std::stoi(pid));
    }
    ::closedir(proc);
    return pids;
}

int KillProcessesUsing(const fs::path& dir) {
    const std::vector<int> pids = ProcessesMentioning(dir.string());
    for (int pid : pids) ::kill(pid, SIGKILL);
    return int(pids.size());
}

fs::path BuiltMySQLUtil() { return BuildDir() / "tools" / "mysqlutil" / "dravik-mysql-util"; }

fs::path MySQLUtilCallLog(unsigned short port) {
    return fs::path("/run/dravik-mysql-util") / ("port-" + std::to_string(port) + ".log");
}

std::vector<std::string> MySQLUtilCallLines(unsigned short port) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(MySQLUtilCallLog(port));
    boost::split(lines, text, boost::is_any_of("\n"));
    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped. An empty text gives one
    // empty piece, and so no lines.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

void RemoveMySQLUtilFiles(unsigned short port) {
    boost::system::error_code ignored;
    fs::remove(MySQLUtilCallLog(port), ignored);
    // Works on a fresh path: port-3307.log becomes port-3307.lock in the same directory.
    fs::remove(MySQLUtilCallLog(port).replace_extension(".lock"), ignored);
}

}}  // namespace kyt::test

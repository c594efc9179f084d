/*
 * Runs the commands that need one short session, and finds the socket used for port 0. Each
 * command opens a local ServerConnection through connect(), so every return closes the session,
 * and answers 1 with a text in `error` on failure. The flush bounds its lock wait first; the
 * password change reads the user's host entries and then alters them one by one; the directory
 * lookup goes from the server's settings to its pid file and on to /proc. The socket search uses
 * no session: it looks through the process table for servers with the same parent as this process.
 */
#include "tools/mysqlutil/ServerCommands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/mysqlutil/ServerConnection.h"
#include "tools/mysqlutil/Settings.h"

namespace mysqlutil {

namespace {

// These two server errors are handled instead of reported at once: the first makes SetNewPassword
// load the grant tables and retry, the second lets BoundLockWaits go on with a warning.
const unsigned kSkipGrantTables = 1290;        // ER_OPTION_PREVENTS_STATEMENT
const unsigned kUnknownSystemVariable = 1193;  // ER_UNKNOWN_SYSTEM_VARIABLE

// Every statement waits a bounded time for the server, as the lock holder's do.
bool connect(ServerConnection& session, const UtilOptions& options, const std::string& socketFile,
             std::string& error) {
    std::string why;
    // With the default settings the time-out is 30 + 10 = 40 seconds, so a statement stuck behind
    // a lock gets the server's own error before the client gives up.
    if (session.Connect(options.port, socketFile, options.user, options.password, why,
                        unsigned(StatementTimeoutSeconds())))
        return true;
    error = "could not connect: " + why;
    return false;
}

// Zeroes the characters but keeps the length. explicit_bzero is used because a compiler may drop a
// plain memset of memory that is not read again.
void scrub(std::string& s) {
    if (!s.empty()) ::explicit_bzero(&s[0], s.size());
}

// Reads to the end of the stream instead of asking for a size, since files in /proc report a size
// of 0. A file that cannot be opened, such as that of a process that just ended, gives an empty
// string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process id in the server's pid file. Whatever answers on the port names that file and it
// is read as root: only a regular file, not through a final link, and only its first bytes.
bool readPidFile(const std::string& path, long& pid, std::string& error) {
    const std::string file = "the server's pid file " + path;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; both kinds are then refused by the check below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? file + " is a symbolic link" : file + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The check is made on the open descriptor and not on the path, so the file tested is the file
    // read even if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = file + " is not a regular file";
        return false;
    }
    // At most 31 bytes are read into the zeroed buffer, so a terminating NUL always remains for
    // strtol.
    char text[32] = {};
    ssize_t n;
    while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    // strtol stops at the first character that is no digit: "4321\n" gives 4321. An empty file or
    // a failed read gives 0, which is refused below.
    pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid <= 0) {
        error = "no process id in " + file;
        return false;
    }
    return true;
}

// The kernel ends each argument with a NUL, so "mysqld\0--skip-networking\0" gives two entries. A
// process that has gone gives an empty list, which callers must test before using args[0].
std::vector<std::string> commandLine(const std::string& pid) {
    const std::string raw = readFile("/proc/" + pid + "/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

long parentOf(const std::string& pid) {
    // Field 4 of the stat line, after the command name in parentheses (which may hold blanks).
    const std::string stat = readFile("/proc/" + pid + "/stat");
    // The last parenthesis is searched because the name may contain one itself: "77 (a) b) S 12"
    // still gives state S and parent 12. The -1 for an unreadable line matches no real parent.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = -1;
    fields >> state >> ppid;
    return ppid;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Must run before the statement that waits for the lock, as the setting affects only later
// statements of this session. `bounded` turns false only for an unknown variable; after any other
// failure it is still true, so callers look at the return value first.
bool BoundLockWaits(ServerConnection& session, std::string& error, bool* bounded) {
    const std::string variable = LockWaitVariable();
    if (bounded) *bounded = true;
    if (session.Execute("SET SESSION " + variable + " = " + std::to_string(LockWaitSeconds()))) return true;
    if (session.ErrorNumber() == kUnknownSystemVariable) {
        if (bounded) *bounded = false;
        std::cerr << "dravik-mysql-util: warning: the server does not know " << variable
                  << ": the wait for table locks is unbounded" << std::endl;
        return true;
    }
    error = "could not set the session's " + variable + ": " + session.ErrorText();
    return false;
}

int FlushTables(const UtilOptions& options, const std::string& socketFile, std::string& error) {
    ServerConnection session;
    if (!connect(session, options, socketFile, error) || !BoundLockWaits(session, error)) return 1;
    if (session.Execute("FLUSH TABLES")) return 0;
    error = "FLUSH TABLES failed: " + session.ErrorText();
    return 1;
}

// The accounts are changed one after another with no way back: if the second of three fails, the
// first keeps the new password and the third is not tried.
int SetNewPassword(const UtilOptions& options, const std::string& socketFile, std::string& error) {
    ServerConnection session;
    if (!connect(session, options, socketFile, error)) return 1;
    std::vector<std::vector<std::string>> hosts;
    if (!session.Query("SELECT Host FROM mysql.user WHERE User = " + session.Quote(options.user), hosts)) {
        error = "could not read the accounts: " + session.ErrorText();
        return 1;
    }
    if (hosts.empty()) {
        error = "the user '" + options.user + "' has no account on this server";
        return 1;
    }
    // Allows one load of the grant tables per run; if the server still refuses after it, the loop
    // ends with an error instead of retrying again.
    bool grantsLoaded = false;
    for (const auto& row : hosts) {
        const std::string account = session.Quote(options.user) + "@" + session.Quote(row.at(0));
        std::string sql = "SET PASSWORD FOR " + account + " = PASSWORD(" + session.Quote(options.newPassword) + ")";
        bool done = session.Execute(sql);
        if (!done && session.ErrorNumber() == kSkipGrantTables && !grantsLoaded) {
            // The server skips its grant tables: load them, then the statement is allowed.
            grantsLoaded = true;
            if (!session.Execute("FLUSH PRIVILEGES")) {
                scrub(sql);
                error = "could not load the grant tables: " + session.ErrorText();
                return 1;
            }
            done = session.Execute(sql);
        }
        // Wiped only here because the retry above sends the same text; the error number below
        // comes from the session and does not need it.
        scrub(sql);
        if (!done) {
            // The server's text may quote the statement, and with it the password.
            error = "could not set the password of '" + options.user + "'@'" + row.at(0) + "' (error " +
                    std::to_string(session.ErrorNumber()) + ")";
            return 1;
        }
    }
    return 0;
}

int ServerProgramDirectory(const UtilOptions& options, const std::string& socketFile, std::string& directory,
                           std::string& error) {
    ServerConnection session;
    if (!connect(session, options, socketFile, error)) return 1;
    std::vector<std::vector<std::string>> rows;
    if (!session.Query("SELECT @@pid_file, @@datadir", rows) || rows.empty()) {
        error = "could not read the server's pid file setting: " + session.ErrorText();
        return 1;
    }
    std::string pidFile = rows[0].at(0);
    // A relative name counts from the data directory: "db.pid" with "/var/lib/mysql/" gives
    // "/var/lib/mysql//db.pid", where the double slash does no harm.
    if (!pidFile.empty() && pidFile[0] != '/') pidFile = rows[0].at(1) + "/" + pidFile;
    long pid = 0;
    if (!readPidFile(pidFile, pid, error)) return 1;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        error = "could not find the program of process " + std::to_string(pid) + ": " + std::strerror(errno);
        return 1;
    }
    // readlink writes no terminating NUL, so the string is built from the returned length.
    std::string program(target, std::size_t(n));
    // Linux adds this suffix to the link when the program file was removed or replaced while
    // running, as in a package upgrade; "/usr/sbin/mysqld (deleted)" must still lead to
    // "/usr/sbin".
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.resize(program.size() - deleted.size());
    directory = program.substr(0, program.rfind('/'));
    // A program directly under the root, such as "/mysqld", leaves an empty string before its only
    // slash.
    if (directory.empty()) directory = "/";
    return 0;
}

bool FindSecondarySocket(std::string& socketFile, std::string& error) {
    if (const char* named = std::getenv("KYT_MYSQL_UTIL_SOCKET")) {
        if (*named) {
            socketFile = named;
            return true;
        }
    }
    // Only the direct parent counts as the agent: with a shell in between, the shell's children
    // would be searched instead.
    const long agent = long(::getppid());
    std::vector<std::string> found;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            const std::string pid = e->d_name;
            // Entries with a non-numeric name, such as "self", are no separate processes; skipping
            // them also keeps a process from being counted twice.
            if (pid.find_first_not_of("0123456789") != std::string::npos || parentOf(pid) != agent) continue;
            const std::vector<std::string> args = commandLine(pid);
            if (args.empty() || (baseName(args[0]) != "mysqld" && baseName(args[0]) != "mariadbd")) continue;
            std::string socket;
            bool socketOnly = false;
            for (const auto& a : args) {
                // The 9 is the length of "--socket=". If the option is repeated the last one wins,
                // and only options on the command line are seen, not those from a configuration
                // file.
                if (a.compare(0, 9, "--socket=") == 0) socket = a.substr(9);
                socketOnly = socketOnly || a == "--skip-networking";
            }
            if (socketOnly && !socket.empty()) found.push_back(socket);
        }
        ::closedir(proc);
    }
    // Two candidates are as much a failure as none, since picking one could lock or change the
    // wrong server.
    if (found.size() == 1) {
        socketFile = found[0];
        return true;
    }
    error = std::to_string(found.size()) + " socket-only mysql servers run as children of process " +
            std::to_string(agent) + " (exactly one is needed for port 0)";
    return false;
}

}  // namespace mysqlutil

#include "tools/mysqlutil/LockHolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/mysqlutil/CallLog.h"
#include "tools/mysqlutil/ServerConnection.h"

namespace mysqlutil {

namespace {

const int kUnlockWaitSeconds = 30;

int holdSeconds() {
    const char* text = std::getenv("KYT_MYSQL_UTIL_HOLD_SECONDS");
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? int(value) : 600;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

std::string readAll(int fd) {
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, std::size_t(n));
    }
}

// Standard streams on /dev/null and every other descriptor closed but those kept.
void detach(std::initializer_list<int> keep) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') open.push_back(std::atoi(e->d_name));
        }
        ::closedir(dir);
    }
    for (int fd : open) {
        if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
    }
}

// Holds the locked session until a signal, the server's end or the hold time; then unlocks.
const char* hold(ServerConnection& session, int signals) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {session.Socket(), POLLIN | POLLRDHUP, 0}};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds());
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const int n = ::poll(fds, 2, int(std::min<long long>(left, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (fds[0].revents) {
            session.Execute("UNLOCK TABLES");
            return "unlock";
        }
        if (fds[1].revents) return "server-gone";
    }
    session.Execute("UNLOCK TABLES");
    return "expired";
}

[[noreturn]] void runHolder(const UtilOptions& options, const std::string& socketFile, int lockFd, int report) {
    ::setsid();
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);

    ServerConnection session;
    std::string error;
    if (!session.Connect(options.port, socketFile, options.user, options.password, error)) {
        writeAll(report, "could not connect: " + error);
        ::_exit(1);
    }
    if (!session.Execute("FLUSH TABLES WITH READ LOCK")) {
        writeAll(report, "FLUSH TABLES WITH READ LOCK failed: " + session.ErrorText());
        ::_exit(1);
    }
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(lockFd, 0) != 0 || ::pwrite(lockFd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        writeAll(report, std::string("could not record the lock holder: ") + std::strerror(errno));
        ::_exit(1);
    }
    // Nothing of the caller's stays open here: its pipes end when it does.
    detach({lockFd, session.Socket(), signals, report});
    writeAll(report, "OK");
    ::close(report);
    const char* reason = hold(session, signals);
    session.Close();
    AppendCallLog(options.port, std::string("release port=") + std::to_string(options.port) + " reason=" + reason);
    ::_exit(0);
}

}  // namespace

int FlushAndLock(const UtilOptions& options, const std::string& socketFile, std::string& error) {
    const int lockFd = ::open(LockFile(options.port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        error = std::string("could not open the lock file: ") + std::strerror(errno);
        return 1;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        error = "the tables of the server on port " + std::to_string(options.port) + " are locked already";
        ::close(lockFd);
        return 1;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return 1;
    }
    const pid_t holder = ::fork();
    if (holder < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return 1;
    }
    if (holder == 0) {
        ::close(report[0]);
        runHolder(options, socketFile, lockFd, report[1]);
    }
    ::close(report[1]);
    ::close(lockFd);  // the holder keeps the lock
    const std::string answer = readAll(report[0]);
    ::close(report[0]);
    if (answer == "OK") return 0;
    ::waitpid(holder, nullptr, 0);
    error = answer.empty() ? "the lock holder ended without a word" : answer;
    return 1;
}

int UnlockTables(const UtilOptions& options, std::string& error) {
    const std::string none = "no read lock is held for the server on port " + std::to_string(options.port);
    const int lockFd = ::open(LockFile(options.port).c_str(), O_RDWR | O_CLOEXEC);
    if (lockFd < 0) {
        error = none;
        return 1;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{lockFd};
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
        error = none;
        return 1;
    }
    char buf[32] = {};
    const ssize_t n = ::pread(lockFd, buf, sizeof buf - 1, 0);
    const long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if (pid <= 0 || ::kill(pid_t(pid), SIGTERM) != 0) {
        error = "the lock holder of port " + std::to_string(options.port) + " cannot be reached";
        return 1;
    }
    // The holder unlocks, logs and ends; its end releases the file lock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kUnlockWaitSeconds);
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            error = "the lock holder of port " + std::to_string(options.port) + " did not end";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace mysqlutil

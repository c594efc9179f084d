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
#include "tools/mysqlutil/ServerCommands.h"
#include "tools/mysqlutil/ServerConnection.h"
#include "tools/mysqlutil/Settings.h"

namespace mysqlutil {

namespace {

// What the lock file holds once its holder has ended by itself: this and the reason; or, when
// the unlock it was asked for failed, the other prefix and the server's error.
const std::string kEnded = "ended ";
const std::string kUnlockFailed = "failed ";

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
// "unlock-failed": the server did not take the unlock (an error, or no answer in time).
const char* hold(ServerConnection& session, int signals) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {session.Socket(), POLLIN | POLLRDHUP, 0}};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(HoldSeconds());
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const int n = ::poll(fds, 2, int(std::min<long long>(left, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // Only the session's end makes the server send unasked.
        if (fds[1].revents) return "server-gone";
        if (fds[0].revents) return session.Execute("UNLOCK TABLES") ? "unlock" : "unlock-failed";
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

    // Every statement, the unlock too, waits a bounded time for the server.
    ServerConnection session;
    std::string error;
    if (!session.Connect(options.port, socketFile, options.user, options.password, error,
                         unsigned(StatementTimeoutSeconds()))) {
        writeAll(report, "could not connect: " + error);
        ::_exit(1);
    }
    // The server must not close the idle session while it holds the lock.
    const std::string idle = std::to_string(std::min(HoldSeconds() + 60, 31536000));
    bool bounded = true;
    if (!BoundLockWaits(session, error, &bounded) || !session.Execute("SET SESSION wait_timeout = " + idle)) {
        writeAll(report, error.empty() ? "could not set the session's wait_timeout: " + session.ErrorText() : error);
        ::_exit(1);
    }
    if (!session.Execute("FLUSH TABLES WITH READ LOCK")) {
        const std::string bound =
            bounded ? "lock_wait_timeout " + std::to_string(LockWaitSeconds()) + " seconds" : "no lock wait bound";
        writeAll(report, "FLUSH TABLES WITH READ LOCK failed (" + bound + "): " + session.ErrorText());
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
    const std::string reason = hold(session, signals);
    const std::string serverError = session.ErrorText();
    session.Close();
    // Unlocked on request: nothing to report. Otherwise the unlock waiting for this end, or
    // the next one, tells that it failed or that the lock had ended.
    const std::string record = reason == "unlock"          ? ""
                               : reason == "unlock-failed" ? kUnlockFailed + serverError
                                                           : kEnded + reason;
    if (::ftruncate(lockFd, 0) != 0 ||
        (!record.empty() && ::pwrite(lockFd, record.data(), record.size(), 0) != ssize_t(record.size()))) {
        // Nothing more to do: the unlock then finds no record.
    }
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
    // What an earlier holder left is stale once a new lock is taken.
    if (::ftruncate(lockFd, 0) != 0) {
        error = std::string("could not clear the lock file: ") + std::strerror(errno);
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
    const std::string port = std::to_string(options.port);
    const std::string none = "no read lock is held for the server on port " + port;
    const int lockFd = ::open(LockFile(options.port).c_str(), O_RDWR | O_CLOEXEC);
    if (lockFd < 0) {
        error = none;
        return 1;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{lockFd};
    auto content = [&] {
        char buf[64] = {};
        const ssize_t n = ::pread(lockFd, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
    };
    // With the file lock free, no holder runs: the file tells whether one ended by itself.
    auto endedBefore = [&] {
        const std::string text = content();
        if (::ftruncate(lockFd, 0) != 0) {
            // Then it is told again at the next unlock: no harm.
        }
        if (text.empty()) {
            error = none;
            return 1;
        }
        if (text.compare(0, kUnlockFailed.size(), kUnlockFailed) == 0) {
            error = "the server on port " + port + " did not take the unlock (" + text.substr(kUnlockFailed.size()) +
                    "); its tables may stay locked until it notices that the lock holder has ended";
            return 1;
        }
        const std::string why = text.compare(0, kEnded.size(), kEnded) == 0
                                    ? "it ended by itself (" + text.substr(kEnded.size()) + ")"
                                    : "its holder process " + text + " ended without unlocking";
        error = "the read lock of the server on port " + port + " had ended before this unlock: " + why +
                "; a snapshot taken meanwhile may not be consistent";
        return kLockHadEnded;
    };
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return endedBefore();
    // A pid: the holder holds the lock; ask it to unlock. Anything else: it is recording its
    // own end (which it does before it lets the file lock go), so wait for that.
    const long pid = std::strtol(content().c_str(), nullptr, 10);
    if (pid > 0 && ::kill(pid_t(pid), SIGTERM) != 0 && errno != ESRCH) {
        error = "the lock holder of port " + port + " cannot be reached";
        return 1;
    }
    // The holder unlocks, logs and ends; its end releases the file lock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(UnlockWaitSeconds());
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) {
            error = "the lock holder of port " + port + " did not end";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // It may have ended by itself just before the signal.
    return content().empty() ? 0 : endedBefore();
}

}  // namespace mysqlutil

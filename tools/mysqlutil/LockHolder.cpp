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

// What the lock file holds: nothing while a holder logs in (or once it unlocked on request);
// "waiting <pid>" while it asks for the lock; "<pid>" while it holds it. Once its holder has
// ended by itself: "ended " and the reason; when the unlock it was asked for failed, "failed "
// and the server's error; when it was stopped before it had the lock, "stopped".
const std::string kWaiting = "waiting ";
const std::string kEnded = "ended ";
const std::string kUnlockFailed = "failed ";
const std::string kStopped = "stopped";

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

// Replaces what the lock file holds.
bool record(int lockFd, const std::string& text) {
    return ::ftruncate(lockFd, 0) == 0 &&
           (text.empty() || ::pwrite(lockFd, text.data(), text.size(), 0) == ssize_t(text.size()));
}

// The pid of a holder that waits for the lock or holds it, from what the lock file holds; 0
// for anything else.
long holderPid(const std::string& text) {
    const std::string digits = text.compare(0, kWaiting.size(), kWaiting) == 0 ? text.substr(kWaiting.size()) : text;
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    return pid > 1 ? pid : 0;
}

enum class Request { Granted, Failed, Stopped };

// Asks for the global read lock on `session` and waits for the answer, or for a signal: then
// the request is cancelled from `control` (KILL QUERY of the session's own statement, which a
// user may always do) and a lock granted all the same is let go at once.
Request askForLock(ServerConnection& session, ServerConnection& control, const std::string& sessionId, int signals,
                   bool bounded, std::string& error) {
    const std::string statement = "FLUSH TABLES WITH READ LOCK";
    auto failed = [&](const std::string& why) {
        const std::string bound =
            bounded ? "lock_wait_timeout " + std::to_string(LockWaitSeconds()) + " seconds" : "no lock wait bound";
        error = statement + " failed (" + bound + "): " + why;
        return Request::Failed;
    };
    if (!session.Send(statement)) return failed(session.ErrorText());
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(StatementTimeoutSeconds());
    auto msLeft = [&] {
        return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    };
    pollfd fds[2] = {{signals, POLLIN, 0}, {session.Socket(), POLLIN, 0}};
    for (;;) {
        const long long left = msLeft();
        if (left == 0) return failed("no answer within " + std::to_string(StatementTimeoutSeconds()) + " seconds");
        const int n = ::poll(fds, 2, int(std::min<long long>(left, 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(std::string("poll: ") + std::strerror(errno));
        if (fds[0].revents) break;
        if (fds[1].revents) return session.ReadResult() ? Request::Granted : failed(session.ErrorText());
    }
    // Stopped. The cancel may overtake the request on its way to the server, so it is repeated
    // until the request has answered. Without a cancel (the second session lost), the request
    // ends with this process's session: a lock granted later goes with it.
    pollfd answer{session.Socket(), POLLIN, 0};
    while (msLeft() > 0 && control.Execute("KILL QUERY " + sessionId)) {
        const int n = ::poll(&answer, 1, 200);
        if (n < 0 && errno != EINTR) break;
        if (n > 0) {
            if (session.ReadResult()) session.Execute("UNLOCK TABLES");
            break;
        }
    }
    return Request::Stopped;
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
    // The second session, opened before the lock is asked for, cancels the request when this
    // process is stopped while it waits; the server must not close it while it is idle either.
    ServerConnection control;
    std::vector<std::vector<std::string>> id;
    if (!control.Connect(options.port, socketFile, options.user, options.password, error,
                         unsigned(StatementTimeoutSeconds()))) {
        writeAll(report, "could not open a second session: " + error);
        ::_exit(1);
    }
    if (!control.Execute("SET SESSION wait_timeout = " + idle)) {
        writeAll(report, "could not set the second session's wait_timeout: " + control.ErrorText());
        ::_exit(1);
    }
    if (!session.Query("SELECT CONNECTION_ID()", id) || id.empty() || id[0].empty()) {
        writeAll(report, "could not read the session's id: " + session.ErrorText());
        ::_exit(1);
    }
    const std::string pid = std::to_string(::getpid());
    // From here on an unlock finds this process and stops it, also while it waits for the lock.
    if (!record(lockFd, kWaiting + pid)) {
        const std::string why = std::strerror(errno);
        record(lockFd, "");
        writeAll(report, "could not record the lock holder: " + why);
        ::_exit(1);
    }
    switch (askForLock(session, control, id[0][0], signals, bounded, error)) {
    case Request::Granted: break;
    case Request::Failed:
        record(lockFd, "");
        writeAll(report, error);
        ::_exit(1);
    case Request::Stopped:
        session.Close();
        // Recorded before the file lock goes with this process: the unlock waiting for that end
        // reads it.
        record(lockFd, kStopped);
        AppendCallLog(options.port, "release port=" + std::to_string(options.port) + " reason=stopped");
        writeAll(report, "the lock holder was stopped before it had the lock");
        ::_exit(1);
    }
    control.Close();
    if (!record(lockFd, pid)) {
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
    // the next one, tells that it failed or that the lock had ended (when the record cannot be
    // written, it finds none: nothing more to do).
    record(lockFd, reason == "unlock"          ? ""
                   : reason == "unlock-failed" ? kUnlockFailed + serverError
                                               : kEnded + reason);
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
    // With the file lock free, no holder runs: the file tells how the last one ended.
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
        if (text == kStopped || text.compare(0, kWaiting.size(), kWaiting) == 0) {
            const std::string who = text == kStopped ? "the lock holder of the server on port " + port + " was stopped"
                                                     : "the lock holder (process " + text.substr(kWaiting.size()) +
                                                           ") of the server on port " + port + " ended";
            error = who + " before it had the lock: its tables were not locked";
            return kLockNeverTaken;
        }
        std::string why;
        if (text.compare(0, kEnded.size(), kEnded) == 0) {
            why = "it ended by itself (" + text.substr(kEnded.size()) + ")";
        } else if (holderPid(text) > 0) {
            why = "its holder process " + text + " ended without unlocking";
        } else {
            error = "the lock file of the server on port " + port + " holds no record of a lock holder";
            return 1;
        }
        error = "the read lock of the server on port " + port + " had ended before this unlock: " + why +
                "; a snapshot taken meanwhile may not be consistent";
        return kLockHadEnded;
    };
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return endedBefore();
    // A holder runs. Whether it waits for the lock or holds it, SIGTERM ends it (letting the lock
    // go). Until it has written its pid (while it logs in) the file names none, and while it
    // records its own end (before it lets the file lock go) none again: the file is read again
    // while the unlock waits for that end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(UnlockWaitSeconds());
    long signalled = 0;
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const long pid = holderPid(content());
        if (pid > 0 && pid != signalled) {
            if (::kill(pid_t(pid), SIGTERM) != 0 && errno != ESRCH) {
                error = "the lock holder of port " + port + " cannot be reached";
                return 1;
            }
            signalled = pid;
        }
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

#include "common/SpawnedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The paths execve is tried on: the name itself, or each PATH entry with it (as execvp does).
std::vector<std::string> candidatesFor(const std::string& program, bool search) {
    if (!search || program.find('/') != std::string::npos) return {program};
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        start = end + 1;
    }
    return out;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

const uint64_t kNoChildLimit = ~uint64_t(0);
std::atomic<uint64_t> g_childDescriptorLimit{kNoChildLimit};

}  // namespace

void SpawnedProcess::SetChildDescriptorLimit(uint64_t soft) { g_childDescriptorLimit = soft; }

std::shared_ptr<SpawnedProcess> SpawnedProcess::Start(const std::vector<std::string>& argv, Output output,
                                                      bool search, const std::vector<std::string>& environment,
                                                      Errors errors) {
    return launch(argv, output, environment, errors, -1, search);
}

std::shared_ptr<SpawnedProcess> SpawnedProcess::StartFile(int program, const std::vector<std::string>& argv,
                                                          Output output, const std::vector<std::string>& environment,
                                                          Errors errors) {
    if (program < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return launch(argv, output, environment, errors, program, false);
}

std::shared_ptr<SpawnedProcess> SpawnedProcess::launch(const std::vector<std::string>& argv, Output output,
                                                       const std::vector<std::string>& environment, Errors errors,
                                                       int programFd, bool search) {
    if (argv.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // Everything the child needs is made here: between the fork and the exec it only makes
    // system calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The agent's environment as it is, or a copy with the given entries in place.
    std::vector<std::string> env;
    std::vector<char*> envp;
    if (!environment.empty()) {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& mine : environment) replaced = replaced || nameOf(mine) == nameOf(entry);
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }
    char* const* childEnv = environment.empty() ? environ : envp.data();
    // The child's environment may hold secrets: leave no copy behind.
    struct Scrub {
        std::vector<std::string>& env;
        ~Scrub() {
            for (auto& e : env) ::explicit_bzero(&e[0], e.size());
        }
    } scrub{env};

    const std::vector<std::string> candidates = candidatesFor(argv[0], search);
    std::vector<const char*> programs;
    for (const auto& c : candidates) programs.push_back(c.c_str());

    struct rlimit files;
    const bool haveLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0;
    const int maxFd = haveLimit && files.rlim_cur != RLIM_INFINITY ? int(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                                                                   : 65536;
    // The program starts with the soft limit the agent started with.
    struct rlimit childFiles = files;
    const uint64_t wanted = g_childDescriptorLimit.load();
    const bool setChildFiles = haveLimit && wanted != kNoChildLimit && wanted != files.rlim_cur;
    if (setChildFiles) childFiles.rlim_cur = std::min<rlim_t>(rlim_t(wanted), files.rlim_max);

    int pipeFds[2] = {-1, -1};
    int statusFds[2] = {-1, -1};
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0 || (output == Output::Pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) ||
        ::pipe2(statusFds, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int* fd : {&devNull, &pipeFds[0], &pipeFds[1], &statusFds[0], &statusFds[1]}) closeIfOpen(*fd);
        errno = e;
        return nullptr;
    }

    // No handler of the agent's runs in the child before the exec.
    sigset_t all, saved, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
        // The agent's own files are created 077; the programs it runs make theirs as usual.
        ::umask(022);
        ::dup2(devNull, 0);
        if (output == Output::Pipe) ::dup2(pipeFds[1], 1);
        if (output == Output::Discard) ::dup2(devNull, 1);
        if (errors == Errors::ToOutput) ::dup2(1, 2);
        if (errors == Errors::Discard) ::dup2(devNull, 2);
        // Nothing of the agent's (listening socket, connections, devices) reaches the program;
        // the status pipe stays open until the exec succeeds.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setChildFiles) ::setrlimit(RLIMIT_NOFILE, &childFiles);
        int error = ENOENT;
        if (programFd >= 0) {
            ::execveat(programFd, "", args.data(), childEnv, AT_EMPTY_PATH);
            // An interpreter opens the script through /dev/fd/N, which close-on-exec would take away.
            if (errno == ENOENT && ::fcntl(programFd, F_SETFD, 0) == 0) {
                ::execveat(programFd, "", args.data(), childEnv, AT_EMPTY_PATH);
            }
            error = errno;
        } else {
            bool denied = false;
            for (const char* program : programs) {
                ::execve(program, args.data(), childEnv);
                error = errno;
                if (error == EACCES) denied = true;
                if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
            }
            if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
        }
        while (::write(statusFds[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    closeIfOpen(devNull);
    closeIfOpen(pipeFds[1]);
    closeIfOpen(statusFds[1]);
    if (pid < 0) {
        closeIfOpen(pipeFds[0]);
        closeIfOpen(statusFds[0]);
        errno = forkError;
        return nullptr;
    }
    // The status pipe closes at the exec; an error number on it means the program did not run.
    int childError = 0;
    ssize_t n;
    while ((n = ::read(statusFds[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    closeIfOpen(statusFds[0]);
    if (n == ssize_t(sizeof childError)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        closeIfOpen(pipeFds[0]);
        errno = childError;
        return nullptr;
    }
    return std::shared_ptr<SpawnedProcess>(new SpawnedProcess(pid, pipeFds[0]));
}

SpawnedProcess::~SpawnedProcess() {
    CloseOutput();
    // A process nobody waited for is left running (a recorded server outlives its handle's
    // users only through copies, so this is a child whose caller has given up on it).
}

bool SpawnedProcess::awaitOutput(const std::function<bool()>& giveUp) {
    if (!giveUp) return true;
    for (;;) {
        pollfd fd{m_output, POLLIN, 0};
        const int n = ::poll(&fd, 1, 100);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;  // a failure shows in the read
        if (giveUp()) return false;
    }
}

bool SpawnedProcess::ReadLine(std::string& line, std::size_t limit, const std::function<bool()>& giveUp) {
    line.clear();
    if (m_output < 0) return false;
    char c;
    while (line.size() < limit && awaitOutput(giveUp)) {
        const ssize_t n = ::read(m_output, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

template <typename Take>
void SpawnedProcess::readToEnd(Take take, const std::function<bool()>& giveUp) {
    char buf[4096];
    while (m_output >= 0 && awaitOutput(giveUp)) {
        const ssize_t n = ::read(m_output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(buf, std::size_t(n));
    }
}

void SpawnedProcess::ReadAll(std::string& output) {
    readToEnd([&](const char* data, std::size_t size) { output.append(data, size); });
}

void SpawnedProcess::DiscardOutput(const std::function<bool()>& giveUp) {
    readToEnd([](const char*, std::size_t) {}, giveUp);
}

void SpawnedProcess::CloseOutput() {
    if (m_output >= 0) ::close(m_output);
    m_output = -1;
}

bool SpawnedProcess::reap(bool block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_status) return true;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        if (r == m_pid) {
            m_status = status;
            return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        m_status = -1;  // not our child any more, or no such process: nothing left to wait for
        return true;
    }
}

bool SpawnedProcess::HasEnded() { return reap(false); }

int SpawnedProcess::Wait() {
    // Block until the end without reaping, so Signal is never held up by the lock meanwhile.
    siginfo_t info;
    while (!HasEnded() && ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    reap(true);
    return *m_status;
}

boost::optional<int> SpawnedProcess::WaitFor(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (reap(false)) return m_status;
        if (std::chrono::steady_clock::now() >= end) return boost::none;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SpawnedProcess::Signal(int signal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_status) ::kill(m_pid, signal);
}

std::string DescribeWaitStatus(int status) {
    if (status == -1) return "waiting failed";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

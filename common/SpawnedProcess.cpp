#include "common/SpawnedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<char*> argumentArray(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// The agent's environment as it is, or a copy with the given entries in place; the copy may
// hold secrets and is wiped once the child has it.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::vector<std::string>& environment) {
        if (environment.empty()) return;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const auto& mine : environment) replaced = replaced || nameOf(mine) == nameOf(entry);
            if (!replaced) m_env.push_back(entry);
        }
        m_env.insert(m_env.end(), environment.begin(), environment.end());
        for (auto& e : m_env) m_envp.push_back(&e[0]);
        m_envp.push_back(nullptr);
    }
    ~ChildEnvironment() { Scrub(); }
    char* const* get() const { return m_envp.empty() ? environ : m_envp.data(); }
    void Scrub() {
        for (auto& e : m_env) {
            if (!e.empty()) ::explicit_bzero(&e[0], e.size());
        }
    }

private:
    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
};

// Signals whose handling a child starts with at its default (the agent may ignore them).
sigset_t defaultedSignals() {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    return defaults;
}

[[noreturn]] void failInChild(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Between fork and exec: only system calls. Reports the errno of a failure on `report`.
[[noreturn]] void execFileInChild(int program, int report, int outWrite, SpawnedProcess::Output output,
                                  SpawnedProcess::Errors errors, char* const* argv, char* const* envp) {
    auto fail = [report](int error) { failInChild(report, error); };
    auto nullOn = [&](int target, int flags) {
        const int fd = ::open("/dev/null", flags);
        if (fd < 0) fail(errno);
        if (fd != target) {
            if (::dup2(fd, target) < 0) fail(errno);
            ::close(fd);
        }
    };
    nullOn(0, O_RDONLY);
    if (output == SpawnedProcess::Output::Pipe) {
        if (::dup2(outWrite, 1) < 0) fail(errno);
    } else if (output == SpawnedProcess::Output::Discard) {
        nullOn(1, O_WRONLY);
    }
    if (errors == SpawnedProcess::Errors::ToOutput) {
        if (::dup2(1, 2) < 0) fail(errno);
    } else if (errors == SpawnedProcess::Errors::Discard) {
        nullOn(2, O_WRONLY);
    }
    // Nothing of the agent's (listening socket, connections, devices) reaches the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);

    // Handlers of the agent never run here; the mask is emptied only once none is left.
    const sigset_t defaults = defaultedSignals();
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0) continue;
        const bool caught =
            (current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
        if (caught || sigismember(&defaults, s)) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(s, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execveat(program, "", argv, envp, AT_EMPTY_PATH);
    // An interpreter opens the script through /dev/fd/N, which close-on-exec would take away.
    if (errno == ENOENT && ::fcntl(program, F_SETFD, 0) == 0) ::execveat(program, "", argv, envp, AT_EMPTY_PATH);
    failInChild(report, errno);
}

// Spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

std::shared_ptr<SpawnedProcess> SpawnedProcess::Start(const std::vector<std::string>& argv, Output output,
                                                      bool search, const std::vector<std::string>& environment,
                                                      Errors errors) {
    if (argv.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    int pipeFds[2] = {-1, -1};
    if (output == Output::Pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::Pipe)
        posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
    else if (output == Output::Discard)
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors == Errors::ToOutput)
        posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    else if (errors == Errors::Discard)
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of the agent's (listening socket, connections, devices) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    sigset_t none;
    sigemptyset(&none);
    const sigset_t defaults = defaultedSignals();
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args = argumentArray(argv);
    ChildEnvironment env(environment);

    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.get())
                          : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), env.get());
    env.Scrub();
    if (output == Output::Pipe) ::close(pipeFds[1]);
    if (rc != 0) {
        if (output == Output::Pipe) ::close(pipeFds[0]);
        errno = rc;
        return nullptr;
    }
    return std::shared_ptr<SpawnedProcess>(new SpawnedProcess(pid, pipeFds[0]));
}

std::shared_ptr<SpawnedProcess> SpawnedProcess::StartFile(int program, const std::vector<std::string>& argv,
                                                          Output output, const std::vector<std::string>& environment,
                                                          Errors errors) {
    if (argv.empty() || program < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int pipeFds[2] = {-1, -1};
    if (output == Output::Pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return nullptr;
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        if (output == Output::Pipe) ::close(pipeFds[0]), ::close(pipeFds[1]);
        errno = error;
        return nullptr;
    }
    std::vector<char*> args = argumentArray(argv);
    ChildEnvironment env(environment);

    // The child runs none of the agent's signal handlers before its exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) execFileInChild(program, report[1], pipeFds[1], output, errors, args.data(), env.get());
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    env.Scrub();
    ::close(report[1]);
    if (output == Output::Pipe) ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(report[0]);
        if (output == Output::Pipe) ::close(pipeFds[0]);
        errno = forkError;
        return nullptr;
    }
    // The report pipe closes at the exec; an errno on it means the program did not run.
    int childError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == ssize_t(sizeof childError)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (output == Output::Pipe) ::close(pipeFds[0]);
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

bool SpawnedProcess::ReadLine(std::string& line, std::size_t limit) {
    line.clear();
    if (m_output < 0) return false;
    char c;
    while (line.size() < limit) {
        const ssize_t n = ::read(m_output, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

template <typename Take>
void SpawnedProcess::readToEnd(Take take) {
    char buf[4096];
    while (m_output >= 0) {
        const ssize_t n = ::read(m_output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(buf, std::size_t(n));
    }
}

void SpawnedProcess::ReadAll(std::string& output) {
    readToEnd([&](const char* data, std::size_t size) { output.append(data, size); });
}

void SpawnedProcess::DiscardOutput() {
    readToEnd([](const char*, std::size_t) {});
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

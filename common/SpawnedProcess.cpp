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

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), childEnv)
                          : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), childEnv);
    // The child's environment may hold secrets: leave no copy behind.
    for (auto& e : env) ::explicit_bzero(&e[0], e.size());
    if (output == Output::Pipe) ::close(pipeFds[1]);
    if (rc != 0) {
        if (output == Output::Pipe) ::close(pipeFds[0]);
        errno = rc;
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

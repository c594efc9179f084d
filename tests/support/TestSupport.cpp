/*
 * Basic tools for the tests: running programs, reading and writing files, and holding loop
 * devices, mounts and child processes for the life of an object. Run starts a program and collects
 * its output; LoopDevice and ScopedMount do their work through it with the system's command line
 * tools. ChildProcess instead leaves its program running and is asked about it later. Their
 * destructors undo what was set up and ignore commands that fail, so objects should end in the
 * reverse order of their making. WaitFor is the common polling loop for conditions that come true
 * with a delay.
 */
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mntent.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

namespace kyt { namespace test {

TempDir::TempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp writes the final name into its argument, so it gets a writable copy ending in a null
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    m_path = buf.data();
}

TempDir::~TempDir() {
    boost::system::error_code ec;
    fs::remove_all(m_path, ec);
}

namespace {

// Continues after short writes and interrupted calls. Any other error ends it silently, so a child
// that exits without reading its input is no failure here.
void writeAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

}  // namespace

// Runs the program to its end and returns both outputs and the status; a failing program does not
// throw. The status is the exit code, or 128 plus the signal number.
RunResult Run(const std::vector<std::string>& argv, const std::string& input) {
    RunResult r;
    int in[2], out[2], err[2];
    // dup2 does not pass the close-on-exec flag on, so the child keeps only descriptors 0, 1 and
    // 2. A pipe end left open in it would keep its own input from ever ending.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Standard error is already the pipe here, so the message arrives in r.err, with status
        // 127 as from a shell.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Feed the input first; the tests give small inputs.
    signal(SIGPIPE, SIG_IGN);
    writeAll(in[1], input);
    ::close(in[1]);
    // Both pipes are read as data comes: reading one to its end first could block for good once
    // the child has filled the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream is no longer reported
                // while the other goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Uses EXPECT, so a failure is recorded with both outputs but the caller goes on with whatever was
// printed.
std::string RunOk(const std::vector<std::string>& argv, const std::string& input) {
    RunResult r = Run(argv, input);
    EXPECT_EQ(r.status, 0) << boost::algorithm::join(argv, " ") << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return r.out;
}

bool IsRoot() { return ::geteuid() == 0; }

bool HaveLoopDevices(std::string* why) {
    // -1 means not yet checked. The answer and its reason are found once and kept for the rest of
    // the process.
    static int cached = -1;
    static std::string reason;
    if (cached < 0) {
        if (!IsRoot()) {
            reason = "needs root and loop devices (not root)";
        } else if (::access("/dev/loop-control", F_OK) != 0) {
            reason = "needs root and loop devices (/dev/loop-control missing)";
        } else if (::access("/usr/sbin/losetup", X_OK) != 0 && ::access("/sbin/losetup", X_OK) != 0) {
            reason = "needs root and loop devices (losetup missing)";
        }
        cached = reason.empty() ? 1 : 0;
    }
    if (why) *why = reason;
    return cached == 1;
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream f(path.string(), std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an exception; callers that must tell the
// two apart have to check first.
std::string ReadFile(const fs::path& path) {
    std::ifstream f(path.string(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string ReadAt(const std::string& path, uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    const ssize_t n = ::pread(fd, &out[0], length, off_t(offset));
    ::close(fd);
    // A read that ends early at the end of the file counts as a failure too, so the result has
    // exactly the length asked for.
    if (n != ssize_t(length)) throw std::runtime_error("cannot read " + std::to_string(length) + " bytes of " + path);
    return out;
}

void MakeSparseFile(const fs::path& path, unsigned long long bytes) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    // ftruncate sets the size without writing data, so even a large image takes up hardly any
    // space.
    if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0) throw std::runtime_error("cannot make " + path.string());
    ::close(fd);
}

LoopDevice::LoopDevice(const fs::path& image, bool readOnly, bool partScan) {
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (readOnly) argv.push_back("-r");
    if (partScan) argv.push_back("-P");
    argv.push_back(image.string());
    RunResult r = Run(argv);
    if (r.status != 0) throw std::runtime_error("losetup failed: " + r.err);
    // losetup prints the device it chose and a newline; the trimmed name, such as /dev/loop3, is
    // what all later commands use.
    m_dev = boost::algorithm::trim_copy(r.out);
}

// For /dev/loop3 and 2 this gives /dev/loop3p2; whether the partition exists is not checked.
std::string LoopDevice::partition(int n) const { return m_dev + "p" + std::to_string(n); }

void LoopDevice::AddPartitions() {
    // Partitions a crashed user of this loop device left behind would make the add fail;
    // and what an add that fails half way made is removed with the device all the same.
    Run({"partx", "-d", m_dev});
    m_partitions = true;
    RunResult r = Run({"partx", "-a", m_dev});
    if (r.status != 0) throw std::runtime_error("partx -a failed: " + r.err);
    // Lets udev finish its pending events, so that it does not change the nodes while they are
    // compared below.
    Run({"udevadm", "settle"});
    // A node of the same name left by an earlier partition (other numbers) would send every
    // open elsewhere: make each partition's node match the numbers the kernel gave it.
    const std::string name = fs::path(m_dev).filename().string();
    for (fs::directory_iterator it("/sys/block/" + name), end; it != end; ++it) {
        const std::string part = it->path().filename().string();
        // The directory also holds entries that are not partitions, such as queue.
        if (!boost::starts_with(part, name + "p")) continue;
        unsigned major = 0, minor = 0;
        if (std::sscanf(ReadFile(it->path() / "dev").c_str(), "%u:%u", &major, &minor) != 2) continue;
        const std::string node = "/dev/" + part;
        struct stat st;
        if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor)) continue;
        ::unlink(node.c_str());
        ::mknod(node.c_str(), S_IFBLK | 0660, makedev(major, minor));
    }
}

LoopDevice::~LoopDevice() {
    if (m_dev.empty()) return;
    // Unmount whatever is mounted from the device or its partitions, newest first.
    std::ifstream mounts("/proc/self/mounts");
    std::vector<std::string> targets;
    std::string dev, dir, rest;
    while (mounts >> dev >> dir && std::getline(mounts, rest)) {
        // The "p" keeps /dev/loop10 from being taken for a partition of /dev/loop1.
        if (dev == m_dev || boost::starts_with(dev, m_dev + "p")) targets.push_back(dir);
    }
    // Mounts go first, then partitions, then the device, as each keeps the next in use.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) Run({"umount", "-l", *it});
    if (m_partitions) Run({"partx", "-d", m_dev});
    Run({"losetup", "-d", m_dev});
}

ScopedMount::ScopedMount(const std::string& device, const fs::path& dir, const std::string& options)
    : m_dir(dir) {
    // The directory is made if needed and stays after the unmount.
    fs::create_directories(dir);
    std::vector<std::string> argv = {"mount"};
    if (!options.empty()) {
        argv.push_back("-o");
        argv.push_back(options);
    }
    argv.push_back(device);
    argv.push_back(dir.string());
    RunResult r = Run(argv);
    if (r.status != 0) throw std::runtime_error("mount failed: " + r.err);
}

ScopedMount::~ScopedMount() {
    // A plain umount fails while something is still open below; the lazy one then at least takes
    // the mount out of the tree.
    if (Run({"umount", m_dir.string()}).status != 0) Run({"umount", "-l", m_dir.string()});
}

// Returns right after the fork. A start that fails shows only later as an exit status: 126 if cwd
// cannot be entered, 127 if the program cannot be run.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& outFile,
                           const fs::path& errFile, const std::vector<std::string>& env) {
    m_pid = ::fork();
    if (m_pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // Opened after the chdir, so relative names count from cwd, and before the program starts,
        // so one that then gives up its rights can still write to them.
        int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // A negative m_status means not yet reaped. Once reaped, the pid may belong to another process
    // and must not be signalled.
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        Wait(10000);
    }
}

void ChildProcess::Signal(int sig) {
    if (m_pid > 0 && m_status < 0) ::kill(m_pid, sig);
}

// Returns the status, or -1 if the process still runs at the end of the time. The status is kept,
// since waitpid yields it only once; a timeout of 0 checks a single time.
int ChildProcess::Wait(int timeoutMs) {
    if (m_status >= 0) return m_status;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            // Death by SIGKILL, signal 9, gives 137. No result is negative, which is what lets
            // m_status >= 0 mean that it has ended.
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        ::usleep(10000);
    }
}

bool ChildProcess::running() { return Wait(0) < 0; }

// Counts mounts stacked on the same directory one by one; 0 can also mean that the table could not
// be opened.
int MountsAt(const fs::path& dir) {
    FILE* f = ::setmntent("/proc/self/mounts", "re");
    if (!f) return 0;
    struct mntent ent;
    char buf[16384];
    int n = 0;
    while (::getmntent_r(f, &ent, buf, sizeof buf)) n += dir.string() == ent.mnt_dir;
    ::endmntent(f);
    return n;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        ::usleep(50000);
    }
    // A last look after the deadline catches a change during the final sleep, and makes sure pred
    // runs at least once even with a timeout of 0.
    return pred();
}

void WaitUntilFree(const std::string& device) {
    const bool free = WaitFor(
        [&] {
            // On a block device O_EXCL without O_CREAT fails while the system uses it, for example
            // when it is mounted. The descriptor is closed at once so that the test does not hold
            // the device itself.
            const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        kEventWaitMs);
    if (free) return;
    struct stat st;
    std::string holders;
    if (::stat(device.c_str(), &st) == 0) {
        // The spaces make the match exact: " 7:1 " is not found in " 7:10 " or " 17:1 ".
        const std::string numbers =
            " " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + " ";
        for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
            const std::string pid = it->path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            // Each process is asked for its own table, because a mount in another namespace holds
            // the device without showing in ours.
            std::ifstream in((it->path() / "mountinfo").string());
            const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (table.find(numbers) != std::string::npos) holders += " " + pid;
        }
    }
    throw std::runtime_error(device + " is still in use " + std::to_string(kEventWaitMs / 1000) +
                             " s after its unmount; processes whose mounts hold it:" + holders);
}

// The whole line must match. The greedy second group runs to the last "):", so a reason with
// brackets of its own, such as "a (b)", comes back complete.
boost::optional<std::pair<std::string, std::string>> Md5FallBack(const std::string& line) {
    static const std::regex form(
        "The change tracking of (\\S+) cannot be relied on \\((.*)\\): every block is compared by MD5 sum\\.\n?");
    std::smatch m;
    if (!std::regex_match(line, m, form)) return boost::none;
    return std::make_pair(m[1].str(), m[2].str());
}

// Without KYT_BUILD_DIR the tests have to be started in the build directory for this to be right.
fs::path BuildDir() {
    const char* d = std::getenv("KYT_BUILD_DIR");
    return d ? fs::path(d) : fs::current_path();
}

fs::path SourceDir() {
    const char* d = std::getenv("KYT_SOURCE_DIR");
    return d ? fs::path(d) : fs::path(KYT_SOURCE_TREE);
}

}}  // namespace kyt::test

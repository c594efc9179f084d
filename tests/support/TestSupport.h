// Shared test helpers: temporary directories, running programs, loop devices and mounts
// that are always cleaned up, and the skip rule for tests that need root.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

namespace kyt { namespace test {

namespace fs = boost::filesystem;

// The cap on a wait for an event that follows work (a program, device I/O, another thread):
// generous, since load stretches that work; a wait that runs out says what it awaited.
constexpr int kEventWaitMs = 120000;

// A fresh directory under /tmp (or $TMPDIR), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "kyt");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with the arguments, feeding `input` on standard input.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = std::string());
// Runs and fails the test (with the program's output) unless it exits 0; answers stdout.
std::string RunOk(const std::vector<std::string>& argv, const std::string& input = std::string());

bool IsRoot();
// Root, /dev/loop-control and a working losetup; `why` says what is missing.
bool HaveLoopDevices(std::string* why = nullptr);

void WriteFile(const fs::path& path, const std::string& content);
std::string ReadFile(const fs::path& path);
// `length` bytes of a file or device from `offset` (throws when they cannot all be read).
std::string ReadAt(const std::string& path, uint64_t offset, std::size_t length);
void MakeSparseFile(const fs::path& path, unsigned long long bytes);

// A loop device on an image file; partitions (partx -a) on request. The destructor
// unmounts anything mounted from it, removes its partitions and detaches it. `partScan`
// attaches it with -P, so that the kernel accepts partition-table re-reads on it.
class LoopDevice {
public:
    explicit LoopDevice(const fs::path& image, bool readOnly = false, bool partScan = false);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return m_dev; }
    std::string partition(int n) const;  // /dev/loopNpM
    void AddPartitions();

private:
    std::string m_dev;
    bool m_partitions = false;
};

// Mounts a device on a directory for the scope; unmounts (lazily if busy) on the way out.
class ScopedMount {
public:
    ScopedMount(const std::string& device, const fs::path& dir, const std::string& options = std::string());
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    const fs::path& dir() const { return m_dir; }

private:
    fs::path m_dir;
};

// How many mounts are stacked on a directory (from /proc/self/mounts).
int MountsAt(const fs::path& dir);

// Waits until nothing holds the file system of an unmounted device any more: it lives on while
// a copy of its mount does (a lazy unmount's, or one in the mount namespace of a process made
// meanwhile). Throws, naming the processes whose mounts hold it, when that takes longer than
// kEventWaitMs.
void WaitUntilFree(const std::string& device);

// A program started in the background with its output in files; killed if still running
// when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& outFile,
                 const fs::path& errFile, const std::vector<std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int pid() const { return m_pid; }
    void Signal(int sig);
    // Exit status (128 + signal when killed), or -1 when it has not ended within the time.
    int Wait(int timeoutMs);
    bool running();

private:
    int m_pid = -1;
    int m_status = -1;
};

// Polls `pred` every 50 ms until it holds or `timeoutMs` have passed.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

// The text of the exception the call throws; "(nothing thrown)" when it returns.
template <class F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// (device, reason) of the line by which a backup says why it compares every block by MD5 sum
// ("The change tracking of <device> cannot be relied on (<reason>): every block is compared by
// MD5 sum.", a newline after it allowed); none for another text.
boost::optional<std::pair<std::string, std::string>> Md5FallBack(const std::string& line);

// The directory of built programs (KYT_BUILD_DIR, set by CTest).
fs::path BuildDir();
// The source tree (KYT_SOURCE_DIR if set, else the tree the tests were built from).
fs::path SourceDir();

}}  // namespace kyt::test

#define KYT_REQUIRE_ROOT()                                                             \
    do {                                                                               \
        if (!::kyt::test::IsRoot()) GTEST_SKIP() << "skipped: needs root";            \
    } while (0)

#define KYT_REQUIRE_LOOP()                                                             \
    do {                                                                               \
        std::string why_;                                                              \
        if (!::kyt::test::HaveLoopDevices(&why_)) GTEST_SKIP() << "skipped: " << why_; \
    } while (0)

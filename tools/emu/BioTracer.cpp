#include "tools/emu/BioTracer.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sys/file.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/LogStreams.h"

namespace qvl { namespace emu {

namespace {

constexpr unsigned LoopMajor = 7;
constexpr unsigned PartitionMajor = 259;
constexpr const char* MarkText = "kyt-emu-mark ";
// How long a get-records call waits for its marker to come back through the trace pipe, whose
// reader a busy host may starve for seconds; giving up reports lost continuity.
constexpr std::chrono::seconds MarkWait(120);

bool writeFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Where tracefs is mounted; mounts it at its usual place when it is not.
std::string tracefsMount() {
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, dir, type, rest;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest))
        if (type == "tracefs") return dir;
    const char* place = "/sys/kernel/tracing";
    if (::mount("nodev", place, "tracefs", 0, nullptr) == 0) return place;
    return std::string();
}

bool isWrite(const char* rwbs) { return std::strchr(rwbs, 'W') || std::strchr(rwbs, 'D'); }

// Tracers still alive when the process exits (the agent ends through exit(), which destroys
// no object it still holds) are torn down then, so no tracing instance outlives the process.
std::mutex g_liveMutex;
std::set<BioTracer*>& liveTracers() {
    static std::set<BioTracer*>* tracers = new std::set<BioTracer*>;
    return *tracers;
}
void tearDownAtExit() {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    for (BioTracer* t : liveTracers()) t->TearDownAtExit();
}

// Each instance has a lock file held (flock) for as long as any process uses the instance,
// also across the fork into the background.
constexpr const char* LockDir = "/run/kyt-emu";
std::string lockPath(const std::string& instanceName) { return std::string(LockDir) + "/" + instanceName + ".lock"; }

// Whether the descriptor still holds the file that `path` names (a cleaner may have removed
// it between its open and its lock).
bool stillNamed(int fd, const std::string& path) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Removes the instances of emulators that have ended (killed before they could remove them).
// A live instance's lock file is locked and named by its path for the instance's whole life
// (its owner checks that after locking), so an instance whose lock file is missing, or can be
// locked while still named, has no owner left.
void removeDeadInstances(const std::string& root) {
    DIR* d = ::opendir((root + "/instances").c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 8, "kyt-emu-") != 0) continue;
        const std::string lock = lockPath(name);
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd, lock))) {
            ::close(fd);  // in use, or replaced meanwhile
            continue;
        }
        ::rmdir((root + "/instances/" + name).c_str());
        if (fd >= 0) {
            ::unlink(lock.c_str());
            ::close(fd);
        }
    }
    ::closedir(d);
}

// Opens and locks the lock file at `path`: the lock counts only while the path still names the
// locked file, so a cleaner that removed it meanwhile makes us start again. -1 on failure.
int lockInstanceFile(const std::string& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        // A cleaner holds a lock only for a moment, so waiting for it is short.
        if (::flock(fd, LOCK_EX) == 0 && stillNamed(fd, path)) return fd;
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return -1;
}

}  // namespace

void BioTracer::TearDownAtExit() {
    std::lock_guard<std::mutex> setup(m_setupMutex);
    Teardown();
}

BioTracer::BioTracer(size_t capacity) : m_capacity(capacity ? capacity : 1) {
    m_unblock = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(tearDownAtExit); });
    std::lock_guard<std::mutex> lock(g_liveMutex);
    liveTracers().insert(this);
}

BioTracer::~BioTracer() {
    {
        std::lock_guard<std::mutex> lock(g_liveMutex);
        liveTracers().erase(this);
    }
    Teardown();
    if (m_unblock >= 0) ::close(m_unblock);
}

void BioTracer::Prepare() {
    std::lock_guard<std::mutex> setup(m_setupMutex);
    if (!m_setupTried) m_available = Setup();
}

void BioTracer::Unblock() {
    const uint64_t one = 1;
    if (::write(m_unblock, &one, sizeof one) < 0) {
        // the counter is saturated: an unblock is pending anyway
    }
}

size_t BioTracer::Queued() const {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

bool BioTracer::Setup() {
    m_setupTried = true;
    const std::string root = tracefsMount();
    if (root.empty()) {
        LOG_WARN << "Driver emulation: tracefs is not available (" << std::strerror(errno)
                 << "); change records cannot be produced and every batch reports lost continuity.";
        return false;
    }
    removeDeadInstances(root);
    static std::atomic<unsigned> sequence{0};
    const std::string name = "kyt-emu-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
    ::mkdir(LockDir, 0700);
    m_lockFile = lockPath(name);
    m_lock = lockInstanceFile(m_lockFile);
    if (m_lock < 0) {
        LOG_WARN << "Driver emulation: cannot lock " << m_lockFile << ": " << std::strerror(errno)
                 << "; change records cannot be produced.";
        return false;
    }
    m_instance = root + "/instances/" + name;
    if (::mkdir(m_instance.c_str(), 0700) != 0) {
        LOG_WARN << "Driver emulation: cannot create the tracing instance " << m_instance << ": "
                 << std::strerror(errno) << "; change records cannot be produced.";
        m_instance.clear();
        return false;
    }
    const std::string q = m_instance + "/events/block/block_bio_queue/";
    const std::string r = m_instance + "/events/block/block_bio_remap/";
    const bool ok = writeFile(m_instance + "/buffer_size_kb", "4096") &&
                    writeFile(q + "filter", "dev >= " + std::to_string(LoopMajor << 20) +
                                                " && dev < " + std::to_string((LoopMajor + 1) << 20)) &&
                    writeFile(r + "filter", "old_dev >= " + std::to_string(PartitionMajor << 20) +
                                                " && old_dev < " + std::to_string((PartitionMajor + 1) << 20)) &&
                    writeFile(q + "enable", "1") && writeFile(r + "enable", "1");
    m_pipe = ::open((m_instance + "/trace_pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_marker = ::open((m_instance + "/trace_marker").c_str(), O_WRONLY | O_CLOEXEC);
    if (!ok || m_pipe < 0 || m_marker < 0) {
        LOG_WARN << "Driver emulation: cannot set up block tracing in " << m_instance
                 << "; change records cannot be produced.";
        Teardown();
        return false;
    }
    LOG_INFO << "Driver emulation: change records come from the block tracepoints (" << m_instance << ")";
    return true;
}

void BioTracer::Teardown() {
    if (m_pipe >= 0) ::close(m_pipe);
    if (m_marker >= 0) ::close(m_marker);
    m_pipe = m_marker = -1;
    if (!m_instance.empty()) {
        writeFile(m_instance + "/events/block/block_bio_queue/enable", "0");
        writeFile(m_instance + "/events/block/block_bio_remap/enable", "0");
        ::rmdir(m_instance.c_str());
        m_instance.clear();
    }
    if (m_lock >= 0) {
        ::unlink(m_lockFile.c_str());
        ::close(m_lock);
        m_lock = -1;
    }
}

void BioTracer::Enqueue(uint16_t major, uint16_t minor, uint64_t sector, uint64_t count) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_queue.empty()) {
        change_record_usr& last = m_queue.back();
        if (last.major == major && last.minor == minor && last.first_sector + last.sector_count == sector) {
            last.sector_count += count;
            return;
        }
    }
    if (m_queue.size() >= m_capacity) {
        m_lost = true;  // the queue overflowed: the next batch reports it
        return;
    }
    change_record_usr r;
    std::memset(&r, 0, sizeof r);
    r.major = major;
    r.minor = minor;
    r.first_sector = sector;
    r.sector_count = count;
    m_queue.push_back(r);
}

bool BioTracer::ParseLine(const std::string& line) {
    unsigned major = 0, minor = 0, oldMajor = 0, oldMinor = 0, count = 0;
    unsigned long long sector = 0, oldSector = 0;
    char rwbs[16] = {0};
    size_t at;
    if ((at = line.find(": block_bio_queue: ")) != std::string::npos) {
        if (std::sscanf(line.c_str() + at + 19, "%u,%u %15s %llu + %u", &major, &minor, rwbs, &sector, &count) != 5)
            return false;
        if (major == LoopMajor && count > 0 && isWrite(rwbs))
            Enqueue(static_cast<uint16_t>(major), static_cast<uint16_t>(minor), sector, count);
        return true;
    }
    if ((at = line.find(": block_bio_remap: ")) != std::string::npos) {
        if (std::sscanf(line.c_str() + at + 19, "%u,%u %15s %llu + %u <- (%u,%u) %llu", &major, &minor, rwbs, &sector,
                        &count, &oldMajor, &oldMinor, &oldSector) != 8)
            return false;
        if (oldMajor == PartitionMajor && count > 0 && isWrite(rwbs))
            Enqueue(static_cast<uint16_t>(oldMajor), static_cast<uint16_t>(oldMinor), oldSector, count);
        return true;
    }
    if (line.find("[LOST") != std::string::npos && line.find("EVENTS]") != std::string::npos) {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_lost = true;
        return true;
    }
    if ((at = line.find(MarkText)) != std::string::npos) {
        if (std::strtoul(line.c_str() + at + std::strlen(MarkText), nullptr, 10) == m_markSeq) m_markSeen = true;
        return true;
    }
    return false;
}

void BioTracer::ReadAvailable() {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(m_pipe, buf, sizeof buf);
        if (n <= 0) return;
        m_partial.append(buf, static_cast<size_t>(n));
        size_t start = 0, end;
        while ((end = m_partial.find('\n', start)) != std::string::npos) {
            ParseLine(m_partial.substr(start, end - start));
            start = end + 1;
        }
        m_partial.erase(0, start);
        if (m_partial.size() > (1u << 20)) {  // no line end in sight: not trace output
            m_partial.clear();
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_lost = true;
        }
    }
}

bool BioTracer::Sync() {
    ++m_markSeq;
    m_markSeen = false;
    const std::string text = MarkText + std::to_string(m_markSeq) + "\n";
    if (::write(m_marker, text.data(), text.size()) < 0) {
        LOG_WARN << "Driver emulation: cannot write a trace marker (" << std::strerror(errno)
                 << "); this batch reports lost continuity.";
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + MarkWait;
    for (;;) {
        ReadAvailable();
        if (m_markSeen) return true;
        {
            // Reported anyway; the marker may be among the events lost.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_lost) return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            LOG_WARN << "Driver emulation: the trace marker did not come back within " << MarkWait.count()
                     << " seconds; this batch reports lost continuity.";
            return false;
        }
        pollfd p{m_pipe, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    }
}

int BioTracer::GetRecords(change_recrod_request* request) {
    if (!request || (request->capacity > 0 && request->buffer == 0)) {
        errno = EFAULT;
        return -1;
    }
    Prepare();
    std::lock_guard<std::mutex> call(m_callMutex);

    // Wait until records are queued or an unblock arrives.
    for (;;) {
        if (m_available) ReadAvailable();
        uint64_t count;
        if (::read(m_unblock, &count, sizeof count) == sizeof count) break;
        if (Queued() > 0) break;
        pollfd p[2] = {{m_unblock, POLLIN, 0}, {m_pipe, POLLIN, 0}};
        ::poll(p, m_available ? 2 : 1, m_available ? 200 : -1);
    }
    // Everything submitted before this call is counted.
    bool complete = true;
    if (m_available) complete = Sync();

    auto* out = reinterpret_cast<change_record_usr*>(static_cast<uintptr_t>(request->buffer));
    uint32_t pending = 0;
    bool continuous = true;
    const uint32_t n = Take(out, request->capacity, pending, continuous);
    request->continuity = (continuous && complete && m_available) ? 1 : 0;
    request->pending = pending;
    return static_cast<int>(n);
}

uint32_t BioTracer::Take(change_record_usr* out, uint32_t capacity, uint32_t& pending, bool& continuous) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    uint32_t n = 0;
    while (n < capacity && !m_queue.empty()) {
        std::memcpy(&out[n], &m_queue.front(), sizeof(change_record_usr));
        m_queue.pop_front();
        ++n;
    }
    continuous = !m_lost;
    m_lost = false;
    pending = static_cast<uint32_t>(m_queue.size());
    return n;
}

}}  // namespace qvl::emu

/*
 * Answers the snapshot driver's control requests inside this process, with loop devices doing the
 * work of a kernel driver. Open hands out ports that pass requests to Dispatch, and failures come
 * back as -1 with errno set, as from ioctl. Starting a snapshot freezes the source's file system
 * if it is mounted, copies the whole device into a file in the work directory, thaws, and attaches
 * a loop device to the copy, which a block node then names. Stopping undoes this in reverse. The
 * snapshot map, the busy sources and the unload flag are shared under m_mutex; change records come
 * from the tracer, which may wait.
 */
#include "tools/emu/EmulatedDriverHost.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>
#include <boost/filesystem/operations.hpp>

#include "logging/LogStreams.h"

namespace qvl { namespace emu {

namespace {

constexpr unsigned LoopMajor = 7;
constexpr unsigned PartitionMajor = 259;
constexpr size_t CopyChunk = 1 << 20;

// Mount points of a block device, from the mount table (octal escapes decoded).
std::vector<std::string> mountPointsOf(dev_t device) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        unsigned ma = 0, mi = 0;
        // The device numbers decide, not the device name in the table, so a mount made through
        // another node of the same device is found too.
        if (std::sscanf(numbers.c_str(), "%u:%u", &ma, &mi) != 2 || makedev(ma, mi) != device) continue;
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            // The table writes special characters as a backslash and three octal digits:
            // "/mnt/my\040disk" gives 040 octal = 32, a space, and the loop then goes on at
            // "disk". Without decoding, the path could not be opened or unmounted.
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += static_cast<char>(std::strtol(point.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        out.push_back(decoded);
    }
    return out;
}

// A partition of a loop device: /sys/dev/block/259:N is a partition whose parent is loopX.
bool isLoopPartition(unsigned major, unsigned minor) {
    const std::string sys = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    struct stat st;
    // Major 259 is shared with partitions and disks of other drivers, so the number alone proves
    // nothing; sysfs has the "partition" attribute for partitions, not for whole disks.
    if (::stat((sys + "/partition").c_str(), &st) != 0) return false;
    char target[4096];
    // readlink does not terminate its result, hence the byte kept free for the zero.
    const ssize_t n = ::readlink(sys.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    std::string path(target);
    // The link's last two components are the parent disk and the partition:
    // "../../devices/virtual/block/loop0/loop0p1" is cut to ".../loop0", whose last component
    // "loop0" passes the test. A partition of sda yields "sda" and fails it.
    const size_t last = path.rfind('/');
    if (last == std::string::npos) return false;
    path.erase(last);
    const size_t parent = path.rfind('/');
    const std::string name = parent == std::string::npos ? path : path.substr(parent + 1);
    return name.compare(0, 4, "loop") == 0;
}

// Must hold before a fixed-size record field is read as a C string; otherwise strcmp or
// std::string would run past the field.
bool terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

bool allZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Thaws a frozen file system on every way out.
class FreezeGuard {
public:
    // Freezes the file system of `device` through a directory of it.
    int Freeze(const std::string& mountPoint, dev_t device) {
        // The descriptor stays open while the file system is frozen, since the destructor thaws
        // through it.
        m_fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) return errno;
        struct stat st;
        // Another file system mounted over this directory would be the one opened and frozen;
        // comparing the device numbers of the opened directory rules that out.
        if (::fstat(m_fd, &st) != 0 || st.st_dev != device) {
            ::close(m_fd);
            m_fd = -1;
            return EINVAL;
        }
        // On failure m_fd goes back to -1, so the destructor does not thaw a file system that
        // somebody else had already frozen.
        if (::ioctl(m_fd, FIFREEZE, 0) != 0) {
            const int e = errno;
            ::close(m_fd);
            m_fd = -1;
            return e;
        }
        return 0;
    }
    ~FreezeGuard() {
        if (m_fd >= 0) {
            ::ioctl(m_fd, FITHAW, 0);
            ::close(m_fd);
        }
    }

private:
    int m_fd = -1;
};

// Copies a block device into a new file; answers 0 or an errno. Never logs: the log file
// may be on a file system that is frozen meanwhile.
int copyDevice(const std::string& device, const std::string& copy, uint64_t& bytes) {
    // O_DIRECT reads past the block device's page cache, which may hold older data than the file
    // system has written to the disk. It also demands the aligned buffer allocated below.
    const int in = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    void* buffer = nullptr;
    // posix_memalign returns its error number and does not set errno, so the result goes straight
    // into `error`, which then guards each later step.
    int error = ::posix_memalign(&buffer, 4096, CopyChunk);
    bytes = 0;
    uint64_t size = 0;
    if (!error && ::ioctl(in, BLKGETSIZE64, &size) != 0) error = errno;
    // Copies in 1 MiB steps at explicit offsets. A device of 2.5 MiB takes reads of 1 MiB, 1 MiB
    // and 512 KiB, after which bytes equals size and the loop ends.
    while (!error && bytes < size) {
        const ssize_t n = ::pread(in, buffer, CopyChunk, static_cast<off_t>(bytes));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        ssize_t done = 0;
        // pwrite may take less than it was given, so the rest of the chunk is offered again from
        // where it stopped.
        while (done < n) {
            const ssize_t w = ::pwrite(out, static_cast<char*>(buffer) + done, static_cast<size_t>(n - done),
                                       static_cast<off_t>(bytes + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            done += w;
        }
        bytes += static_cast<uint64_t>(done);
    }
    // An early end of the device leaves the loop without an error; the byte count turns that into
    // EIO, so a short copy is not passed off as a snapshot.
    if (!error && bytes != size) error = EIO;
    // Forces the data out now, so that a delayed write error or a full disk fails the start and
    // does not surface later when the snapshot is read.
    if (!error && ::fdatasync(out) != 0) error = errno;
    std::free(buffer);
    ::close(in);
    if (::close(out) != 0 && !error) error = errno;
    return error;
}

// The caller's handle on the emulation. Its shared_ptr keeps the host, and with it the snapshots,
// alive for as long as a port exists.
class EmulatedPort : public ControlPort {
public:
    explicit EmulatedPort(std::shared_ptr<EmulatedDriverHost> host) : m_host(std::move(host)) {}
    int Ioctl(unsigned long request, void* record) override { return m_host->Dispatch(request, record); }

private:
    std::shared_ptr<EmulatedDriverHost> m_host;
};

}  // namespace

EmulatedDriverHost::EmulatedDriverHost(EmulationSettings settings)
    : m_settings(std::move(settings)), m_tracer(m_settings.queueCapacity) {}

EmulatedDriverHost::~EmulatedDriverHost() { StopAll(); }

std::string EmulatedDriverHost::Banner(const EmulationSettings& s) {
    return "Snapshot driver EMULATION (kyt-agent-emu), not the QVL kernel driver: snapshots are full copies of "
           "loop devices and loop partitions only, taken while the file system is frozen, kept in " +
           s.workDir + "; snapshot devices are /dev/qvl<id> with numbers (7,id) instead of (121,id); change "
           "records come from the kernel's block tracepoints; state lives in this process and is cleaned at the "
           "next start.";
}

std::unique_ptr<ControlPort> EmulatedDriverHost::Open() {
    bool announce = false;
    {
        // The flag is taken under the lock but the work follows outside it, so one caller per host
        // does the banner, the cleaning and the tracer set-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        announce = !m_announced;
        m_announced = true;
    }
    if (announce) {
        LOG_INFO << Banner(m_settings);
        const unsigned live = RemoveStale();
        // Tracing begins at the first open, so writes made before the first get-records request
        // are recorded too.
        m_tracer.Prepare();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Snapshots of other running emulators, counted at this first open; UnloadDriver refuses
        // while the count is not zero.
        m_foreignSnapshots = live;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_unloaded) {
            errno = ENXIO;
            return nullptr;
        }
    }
    if (m_settings.requireControlNode) {
        struct stat st;
        // A failed stat leaves its own errno for the caller, for example ENOENT when the node is
        // missing.
        if (::stat(m_settings.controlDevice.c_str(), &st) != 0) return nullptr;
        if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(ControlDeviceMajor, ControlDeviceMinor)) {
            errno = ENODEV;
            return nullptr;
        }
    }
    // shared_from_this needs the host to be owned by a shared_ptr already; one built on the stack
    // cannot be opened.
    return std::make_unique<EmulatedPort>(shared_from_this());
}

bool EmulatedDriverHost::IsSnapshotDevice(unsigned major, unsigned minor) const {
    // Snapshot ids are loop minors, so the minor can be looked up directly in the map. Takes
    // m_mutex, so it must not be called with that lock held.
    if (major != LoopMajor) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_snapshots.count(static_cast<int>(minor)) > 0;
}

int EmulatedDriverHost::Fail(int error) {
    errno = error;
    return -1;
}

// Routes one request to its handler. The lock is released after the unload check because handlers
// take it themselves, and a get-records call may block for long while other requests, the unblock
// among them, must still get through.
int EmulatedDriverHost::Dispatch(unsigned long request, void* record) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_unloaded) return Fail(ENXIO);
    }
    // Applies to each request, including unload and unblock, which do not read the record.
    if (!record) return Fail(EFAULT);
    switch (request) {
    case SNAP_IOC_GET_VERSION:
        return Version(static_cast<driver_version_request*>(record));
    case SNAP_IOC_UNLOAD:
        return UnloadDriver();
    case SNAP_IOC_START:
        return Start(static_cast<snapshot_start_request*>(record));
    case SNAP_IOC_STOP:
        return Stop(static_cast<snapshot_start_request*>(record));
    case SNAP_IOC_SET_BACKING_FILE:
        return SetBackingFile(static_cast<backing_file_request*>(record));
    case SNAP_IOC_GET_RECORDS:
        return m_tracer.GetRecords(static_cast<change_recrod_request*>(record));
    case SNAP_IOC_UNBLOCK_RECORDS:
        m_tracer.Unblock();
        return 0;
    default:
        return Fail(ENOTTY);
    }
}

int EmulatedDriverHost::Version(driver_version_request* r) {
    r->major = RequiredMajorVersion;
    r->minor = RequiredMinorVersion;
    return 0;
}

int EmulatedDriverHost::UnloadDriver() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_busySources also covers a start that is still copying and has no entry in m_snapshots yet.
    if (!m_snapshots.empty() || !m_busySources.empty() || m_foreignSnapshots) return Fail(EBUSY);
    m_unloaded = true;
    return 0;
}

int EmulatedDriverHost::Start(snapshot_start_request* r) {
    // The record, exactly as the agent must fill it.
    const bool wellFormed =
        r->snapshot_id == 0 && r->mode == SnapshotStartMode && r->bfree == 0 && r->create_time == 0 &&
        allZero(r->reserved0, sizeof r->reserved0) && allZero(r->reserved1, sizeof r->reserved1) &&
        allZero(r->reserved2, sizeof r->reserved2) && terminated(r->device_name, sizeof r->device_name) &&
        std::strcmp(r->device_name, "qvl") == 0 && terminated(r->device_path, sizeof r->device_path) &&
        terminated(r->backing_file, sizeof r->backing_file) &&
        terminated(r->source_device_path, sizeof r->source_device_path) &&
        std::strcmp(r->device_path, r->source_device_path) == 0 && r->major >= 0 && r->minor >= 0;
    // The check runs in order: the text fields are proved terminated before strcmp reads them, and
    // major and minor are proved non-negative before the casts to unsigned below.
    if (!wellFormed) return Fail(EINVAL);
    const std::string device = r->device_path;
    struct stat st;
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return Fail(EINVAL);
    const dev_t source = makedev(static_cast<unsigned>(r->major), static_cast<unsigned>(r->minor));
    // Path and numbers must name the same device, since the copy reads by path while the freeze
    // and the busy check go by number.
    if (st.st_rdev != source) return Fail(EINVAL);

    // Only loop devices and their partitions, never a snapshot of ours.
    const unsigned major = static_cast<unsigned>(r->major), minor = static_cast<unsigned>(r->minor);
    if (major == LoopMajor) {
        if (IsSnapshotDevice(major, minor)) return Fail(EPERM);
    } else if (!(major == PartitionMajor && isLoopPartition(major, minor))) {
        return Fail(EPERM);
    }

    // The backing file lies in a mount point of the source (the agent's own mount of it, or
    // another), through which the file system is frozen: other mounts of the source may be
    // covered by mounts of others.
    const std::vector<std::string> mounts = mountPointsOf(source);
    std::string backingMount;
    if (!mounts.empty()) {
        const std::string backing = r->backing_file;
        for (const auto& m : mounts) {
            // The file must lie directly in the mount point: with "/mnt/a", "/mnt/a/x.img"
            // matches, but "/mnt/a/sub/x.img" has a further slash and "/mnt/ab/x.img" lacks the
            // prefix.
            const std::string prefix = m + "/";
            if (backing.size() > prefix.size() && backing.compare(0, prefix.size(), prefix) == 0 &&
                backing.find('/', prefix.size()) == std::string::npos)
                backingMount = m;
        }
        if (backingMount.empty()) return Fail(EINVAL);
    }

    boost::system::error_code ec;
    boost::filesystem::create_directories(m_settings.workDir, ec);
    struct stat work;
    // -1 with the errno of stat, which also covers a work directory that could not be created.
    if (::stat(m_settings.workDir.c_str(), &work) != 0) return -1;
    if (work.st_dev == source) return Fail(EXDEV);  // the copy must not land on the frozen file system

    std::string copy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_busySources.count(source)) return Fail(EBUSY);
        // Reserves the source before the long copy, which runs without the lock. The entry stays
        // for the life of the snapshot, so a second start on the same source gets EBUSY until Stop
        // removes it.
        m_busySources.insert(source);
        // The process id in the name is what RemoveStale reads later to tell whether the copy
        // still has an owner.
        copy = m_settings.workDir + "/copy-" + std::to_string(::getpid()) + "-" + std::to_string(++m_copySeq) +
               ".img";
    }
    // Way out for failures after the reservation: removes the copy and frees the source. Fail
    // comes last, because unlink may change errno.
    auto release = [&](int error) {
        ::unlink(copy.c_str());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busySources.erase(source);
        return Fail(error);
    };

    int error = 0;
    uint64_t bytes = 0;
    {
        FreezeGuard freeze;
        if (!backingMount.empty()) error = freeze.Freeze(backingMount, source);
        if (!error) error = copyDevice(device, copy, bytes);
    }  // thawed here, before anything is logged
    if (error) {
        LOG_WARN << "Driver emulation: could not copy " << device << ": " << std::strerror(error);
        return release(error);
    }

    // A loop device of our own on the copy.
    Snapshot s;
    s.source = source;
    s.copy = copy;
    // Opened for writing because the loop device would otherwise be read-only.
    const int copyFd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (copyFd < 0 || control < 0) {
        error = errno;
        if (copyFd >= 0) ::close(copyFd);
        if (control >= 0) ::close(control);
        return release(error);
    }
    // Tries up to 256 indexes from firstId. An index that already exists is still tried, and if
    // that device is in use LOOP_CONFIGURE fails and the next one has its turn.
    for (unsigned index = m_settings.firstId; index < m_settings.firstId + 256 && s.loopFd < 0; ++index) {
        if (::ioctl(control, LOOP_CTL_ADD, index) < 0 && errno != EEXIST) continue;
        const std::string path = "/dev/loop" + std::to_string(index);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        loop_config config;
        std::memset(&config, 0, sizeof config);
        config.fd = static_cast<uint32_t>(copyFd);
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), copy.c_str(), LO_NAME_SIZE - 1);
        struct stat loopStat;
        // The node's numbers first: a device configured here is never left behind unrecorded.
        if (::fstat(fd, &loopStat) == 0 && ::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            s.loopFd = fd;
            s.loopIndex = static_cast<int>(index);
            // The id is the minor of the node, not the index: the two differ when the loop driver
            // reserves minors for partitions. LOOP_CTL_REMOVE needs the index, so both are kept.
            s.id = static_cast<int>(minor(loopStat.st_rdev));
        } else {
            ::close(fd);
        }
    }
    ::close(copyFd);
    ::close(control);
    // The loop device holds its own reference to the copy, so closing copyFd above does not detach
    // it.
    if (s.loopFd < 0) return release(EBUSY);
    s.node = std::string(SnapshotDevicePrefix) + std::to_string(s.id);

    r->snapshot_id = s.id;
    r->create_time = static_cast<uint64_t>(::time(nullptr));
    // With askForBackingFile the snapshot is handed out without its node, and the mode bit tells
    // the caller to send the backing file; SetBackingFile then makes the node.
    if (m_settings.askForBackingFile) r->mode |= ModeWantsBackingFile;
    else if (!MakeNode(s)) {
        // Saved first, since the system calls in Destroy may overwrite errno.
        error = errno;
        Destroy(s);
        return release(error);
    }
    // Stored after the id, time and mode are filled in, because Stop compares the caller's record
    // with this one byte for byte.
    std::memcpy(&s.record, r, sizeof s.record);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_snapshots[s.id] = s;
    }
    LOG_INFO << "Driver emulation: snapshot " << s.id << " of " << device << " is " << s.node << " ("
             << bytes << " bytes copied to " << copy << ")";
    return 0;
}

bool EmulatedDriverHost::MakeNode(Snapshot& s) {
    ::unlink(s.node.c_str());
    // The node left at this path, if any, was unlinked first, as mknod fails with EEXIST on an
    // existing name.
    if (::mknod(s.node.c_str(), S_IFBLK | 0600, makedev(LoopMajor, static_cast<unsigned>(s.id))) != 0) return false;
    s.nodeMade = true;
    return true;
}

// Works on a partly built snapshot too: nodeMade and loopFd tell which steps were reached. It
// takes no lock, so callers pass a snapshot that is not, or no longer, in the map.
void EmulatedDriverHost::Destroy(Snapshot& s) {
    if (s.nodeMade) ::unlink(s.node.c_str());
    if (s.loopFd >= 0) {
        ::ioctl(s.loopFd, LOOP_CLR_FD, 0);
        ::close(s.loopFd);
        // The descriptor is closed before LOOP_CTL_REMOVE, which refuses a device that is still
        // open.
        s.loopFd = -1;
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control >= 0) {
            ::ioctl(control, LOOP_CTL_REMOVE, s.loopIndex);
            ::close(control);
        }
    }
    if (!m_settings.keepCopies) ::unlink(s.copy.c_str());
}

int EmulatedDriverHost::SetBackingFile(backing_file_request* r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_snapshots.find(r->snapshot_id);
    // Accepted once per snapshot: after the node is made, a further request gets EINVAL.
    if (it == m_snapshots.end() || it->second.nodeMade || !terminated(r->path, sizeof r->path)) return Fail(EINVAL);
    Snapshot& s = it->second;
    // The name is fixed by the start request: a backing file "/mnt/a/x" there requires
    // "/mnt/a/x.cow_qvl" here.
    if (std::string(r->path) != std::string(s.record.backing_file) + ".cow_qvl") return Fail(EINVAL);
    struct stat byFd, byPath;
    if (::fstat(r->fd, &byFd) != 0) return Fail(EBADF);
    // Descriptor and path must lead to the same regular file, shown by equal inode and device
    // numbers. The descriptor can be examined directly because the emulation runs in the caller's
    // process.
    if (::stat(r->path, &byPath) != 0 || !S_ISREG(byFd.st_mode) || byFd.st_ino != byPath.st_ino ||
        byFd.st_dev != byPath.st_dev)
        return Fail(EINVAL);
    // The errno of mknod is passed on; the snapshot stays registered, so the request can be
    // repeated.
    if (!MakeNode(s)) return -1;
    return 0;
}

int EmulatedDriverHost::Stop(snapshot_start_request* r) {
    Snapshot s;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_snapshots.find(r->snapshot_id);
        // The caller must hand back the whole record as Start left it; a matching id alone is not
        // enough.
        if (it == m_snapshots.end() || std::memcmp(r, &it->second.record, sizeof *r) != 0) return Fail(EINVAL);
        // Checked before anything is erased, so a mounted snapshot stays intact and can be stopped
        // once it is unmounted.
        if (!mountPointsOf(makedev(LoopMajor, static_cast<unsigned>(it->first))).empty()) return Fail(EBUSY);
        s = it->second;
        // Erased under the lock, so of two concurrent stops one finds the entry and the other gets
        // EINVAL; the slow removal then runs on the local copy.
        m_snapshots.erase(it);
        m_busySources.erase(s.source);
    }
    Destroy(s);
    LOG_INFO << "Driver emulation: snapshot " << s.id << " stopped";
    return 0;
}

// Unlike Stop, does not refuse mounted snapshots but detaches their mounts lazily. Swapping the
// map out first lets the system calls run without the lock.
void EmulatedDriverHost::StopAll() {
    std::map<int, Snapshot> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all.swap(m_snapshots);
        m_busySources.clear();
    }
    for (auto& entry : all) {
        for (const auto& m : mountPointsOf(makedev(LoopMajor, static_cast<unsigned>(entry.first))))
            ::umount2(m.c_str(), MNT_DETACH);
        Destroy(entry.second);
    }
}

namespace {
// The process that made a copy: copy-<pid>-<seq>.img; 0 when the name is not one of ours.
long copyOwner(const std::string& name) {
    if (name.compare(0, 5, "copy-") != 0) return 0;
    // strtol stops at the second dash: "copy-412-3.img" gives 412, while "copy-x.img" has no
    // digits and gives 0.
    return std::strtol(name.c_str() + 5, nullptr, 10);
}
bool alive(long pid) {
    struct stat st;
    return pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}
}  // namespace

// Cleans in dependency order: loop devices first, then the nodes that pointed at them, then the
// copy files. Whatever belongs to this process or to another living one is left alone; the result
// counts the loop devices of the latter.
unsigned EmulatedDriverHost::RemoveStale() {
    // Loop devices attached to copies in the work directory, and their /dev/qvl<N> nodes.
    const std::string prefix = m_settings.workDir + "/";
    std::set<unsigned> detached;
    unsigned live = 0;
    if (DIR* d = ::opendir("/sys/block")) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.compare(0, 4, "loop") != 0) continue;
            std::ifstream in("/sys/block/" + name + "/loop/backing_file");
            std::string backing;
            // The attribute exists while a file is attached, so free loop devices are skipped
            // here, as are those on files outside the work directory.
            if (!std::getline(in, backing) || backing.compare(0, prefix.size(), prefix) != 0) continue;
            const long owner = copyOwner(backing.substr(prefix.size()));
            if (!owner) continue;
            struct stat st;
            const std::string path = "/dev/" + name;
            if (::stat(path.c_str(), &st) != 0) continue;
            if (owner == ::getpid()) continue;
            if (alive(owner)) {
                ++live;  // another emulator's snapshot
                continue;
            }
            // Remembered because the kernel may put off the detaching while the device is still in
            // use; its sysfs entry would then still look attached in the node pass below.
            detached.insert(minor(st.st_rdev));
            const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                ::ioctl(fd, LOOP_CLR_FD, 0);
                ::close(fd);
            }
            const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            if (control >= 0) {
                ::ioctl(control, LOOP_CTL_REMOVE, std::atoi(name.c_str() + 4));
                ::close(control);
            }
            LOG_INFO << "Driver emulation: detached " << path << " left by an earlier run";
        }
        ::closedir(d);
    }
    // Snapshot nodes (block nodes /dev/qvl<N> with the loop major) whose loop device was just
    // detached or has nothing attached.
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Accepts "qvl" followed by digits alone: "qvl300" passes, "qvl" and "qvlctl" do not.
            if (name.size() <= 3 || name.compare(0, 3, "qvl") != 0 ||
                name.find_first_not_of("0123456789", 3) != std::string::npos)
                continue;
            const std::string path = "/dev/" + name;
            struct stat st;
            // lstat leaves symbolic links alone, and the major check spares nodes that do not
            // belong to the loop driver.
            if (::lstat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != LoopMajor) continue;
            struct stat attached;
            const std::string backing = "/sys/dev/block/" + std::to_string(LoopMajor) + ":" +
                                        std::to_string(minor(st.st_rdev)) + "/loop/backing_file";
            if (detached.count(minor(st.st_rdev)) || ::stat(backing.c_str(), &attached) != 0) ::unlink(path.c_str());
        }
        ::closedir(d);
    }
    // Copies whose process has ended.
    if (DIR* d = ::opendir(m_settings.workDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const long owner = copyOwner(e->d_name);
            // Removes copies whether or not a loop device was attached to them, such as one from a
            // process that ended in the middle of copying.
            if (owner && owner != ::getpid() && !alive(owner)) ::unlink((prefix + e->d_name).c_str());
        }
        ::closedir(d);
    }
    return live;
}

}}  // namespace qvl::emu

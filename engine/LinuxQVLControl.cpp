/*
 * Takes a snapshot of one volume through the kernel driver, mounts it in a directory of the
 * agent's own and takes both down again. The constructor opens the source's root and fills the
 * start record ssr, which StartSnapshot hands to the driver before it waits for the device and
 * mounts it. CommitChanges then unmounts the snapshot and waits for its file system to end, and
 * StopSnapshot ends the snapshot and releases the root. The same ssr carries the snapshot's id
 * from start to stop. Snapshots whose stop failed go on a process-wide list that the next start
 * works through.
 */
#include "engine/LinuxQVLControl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <boost/filesystem/operations.hpp>

#include "common/Exceptions.h"
#include "engine/BackingFiles.h"
#include "engine/ChangeTrackingFrontEnd.h"
#include "engine/DeviceMounts.h"
#include "engine/LinuxDeviceInfo.h"
#include "engine/PathChars.h"
#include "engine/VolumeRoot.h"
#include "logging/LogStreams.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* CowSuffix = ".cow_qvl";

// Copies a path with its terminator into a driver record's field; never cut.
template <size_t N>
void copyPath(char (&field)[N], const std::string& path) {
    // The terminator counts: a field of 64 bytes takes at most 63 characters.
    if (path.size() + 1 > N) KYT_THROW(AgentException, "path too long for driver record");
    std::memcpy(field, path.c_str(), path.size() + 1);
}

// Zero means a call failed without setting errno; callers clear errno beforehand so that an older
// error is not reported.
std::string errorText(int error) { return error ? std::strerror(error) : "unknown error"; }

// Whole seconds are shown as such: 20000 ms gives "20 s", 1500 ms gives "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// Snapshots whose stop failed: the record as the start left it, and where it was mounted.
struct FailedStop {
    // A full copy, because the stop may be tried again after the control object that started the
    // snapshot is gone.
    qvl::snapshot_start_request record;
    std::string mountPoint;
};
std::mutex g_failedMutex;
// Made with new and not deleted, so the list still exists while static objects are destroyed at
// exit. Callers must hold g_failedMutex.
std::vector<FailedStop>& failedStops() {
    static std::vector<FailedStop>* list = new std::vector<FailedStop>;
    return *list;
}

// An id already listed is not added again: a stop that failed when called directly is repeated by
// the destructor and may fail once more.
void rememberFailedStop(const qvl::snapshot_start_request& record, const std::string& mountPoint) {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    for (const FailedStop& f : failedStops())
        if (f.record.snapshot_id == record.snapshot_id) return;
    failedStops().push_back(FailedStop{record, mountPoint});
}

// Change tracking keeps nothing of a snapshot device once its snapshot starts or stops:
// the next snapshot given the same id is another device.
void forgetTrackedSnapshot(int32_t id) {
    // Ids of zero or below are passed over, which also keeps the cast from turning a negative id
    // into a huge one.
    if (m_pChangeFilterInterface && id > 0) m_pChangeFilterInterface->ForgetSnapshotDevice(static_cast<unsigned>(id));
}

// Called after a successful stop, because an earlier failed try may have listed the same snapshot.
// An id that is not listed changes nothing.
void forgetFailedStop(int32_t id) {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    auto& list = failedStops();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->record.snapshot_id == id) {
            list.erase(it);
            return;
        }
    }
}

}  // namespace

// One object for the whole process, made on the first call; a change made through the reference is
// seen by later callers.
QvlControlHost& QvlControlDefaults() {
    static QvlControlHost host;
    return host;
}

// A base directory that already exists keeps its mode; one made here gets 0755. The kyt directory
// below it is set to 0700 on each call, existing or new, so other ordinary users cannot enter it
// and reach the mounted snapshot.
std::string SecureAgentMountDirectory(const std::string& base) {
    const std::string kyt = base + "/kyt";
    if (!fs::exists(base)) {
        fs::create_directories(base);
        if (::chmod(base.c_str(), 0755) != 0)
            KYT_THROW(AgentException, "Could not secure mount point directory `" + base + "`.");
    }
    if (!fs::exists(kyt)) fs::create_directories(kyt);
    if (::chmod(kyt.c_str(), 0700) != 0) KYT_THROW(AgentException, "Could not secure mount point directory `" + kyt + "`.");
    return kyt;
}

// Prepares names, paths and the source's root without calling the driver to start anything. A path
// that does not fit the record or a device that cannot be examined therefore throws while no
// snapshot exists.
LinuxQVLControl::LinuxQVLControl(boost::shared_ptr<LinuxDeviceInfoEx> source)
    : m_host(QvlControlDefaults()), m_spDevInfo(std::move(source)) {
    // Leaves snapshot_id at 0, which StopSnapshot reads as nothing to stop.
    std::memset(&ssr, 0, sizeof ssr);
    ssr.bfree = 0;
    m_devicePath = _tochar(m_spDevInfo->GetDevicePathWithoutSlash()).str();
    // The part after the last slash: "/dev/sda1" gives "sda1" and a mount point ending in
    // "/kyt/kyt_sda1". Without a slash, npos + 1 wraps to 0 and the whole path is taken.
    const std::string name = m_devicePath.substr(m_devicePath.rfind('/') + 1);
    copyPath(ssr.device_name, "qvl");
    copyPath(ssr.device_path, m_devicePath);
    copyPath(ssr.source_device_path, m_devicePath);

    m_mountPoint = m_host.mountBase + "/kyt/kyt_" + name;
    m_root = m_host.openVolumeRoot ? m_host.openVolumeRoot(*m_spDevInfo) : OpenVolumeRoot(*m_spDevInfo);
    m_stem = ".dravik_qvl_" + name;
    m_backingName = ChooseBackingFileName(m_root->Descriptor(), m_stem);
    m_backingFile = m_root->Path() + "/" + m_backingName;
    copyPath(ssr.backing_file, m_backingFile);
    // The copy-on-write file's path goes into a field of the same size if the driver asks.
    qvl::backing_file_request probe;
    // Copied just for the length check: a path that is too long is refused here and not after the
    // snapshot has begun.
    copyPath(probe.path, m_backingFile + CowSuffix);

    ssr.major = static_cast<int32_t>(m_spDevInfo->FetchRDevMajor());
    ssr.minor = static_cast<int32_t>(m_spDevInfo->FetchRDevMinor());
    ssr.mode = qvl::SnapshotStartMode;
}

// The stop comes first because it needs the open driver, and its exceptions are logged since none
// may leave a destructor. The root is dropped even when the stop failed; the snapshot is then left
// to the list of failed stops.
LinuxQVLControl::~LinuxQVLControl() {
    try {
        StopSnapshot();
    } catch (const std::exception& e) {
        LOG_ERROR << e.what();
    }
    CloseDriver();
    m_root.reset();
}

// The file is removed before the root is let go, because the removal works through the root's
// descriptor. Afterwards this object cannot start a snapshot again, and a second call does
// nothing.
void LinuxQVLControl::ReleaseSourceRoot() {
    if (!m_root) return;
    RemoveOwnFile(m_root->Descriptor(), m_backingName + CowSuffix);
    m_root.reset();
}

const char* LinuxQVLControl::GetVolumeName() { return ""; }

uint64_t LinuxQVLControl::GetCreateTime() { return ssr.create_time; }

std::wstring LinuxQVLControl::GetVirtMountPoint() { return _towchar(m_mountPoint).str(); }

void LinuxQVLControl::OpenDriver() {
    m_driver = qvl::Driver().Open();
    if (!m_driver) KYT_THROW(AgentException, "Could not open driver.");
}

void LinuxQVLControl::CloseDriver() { m_driver.reset(); }

// Repeated calls return the same device once a start has completed. If a start failed after the
// driver had begun the snapshot, further calls throw until StopSnapshot succeeds, and after that
// they throw because the root is gone. The mutex keeps a start and a stop of this object from
// overlapping.
boost::shared_ptr<LinuxDeviceInfoEx> LinuxQVLControl::StartSnapshot() {
    boost::mutex::scoped_lock lock(m_mutex);
    if (m_snapshotStarted) {
        if (m_ready) return m_spVirtInfo;
        KYT_THROW(AgentException, "snapshot already started");
    }
    if (!m_root) KYT_THROW(AgentException, "The snapshot was stopped: the source volume's root is no longer held.");
    // Comes before this start because a snapshot still running may be one of this very source,
    // which has one at a time.
    RetryFailedStops();
    if (!m_driver) OpenDriver();
    LOG_DEBUG << "driver fd: " << (m_driver ? "open" : "closed");
    LOG_DEBUG << "srr.bfree: " << ssr.bfree;
    LOG_DEBUG << "ssr.major: " << ssr.major;
    LOG_DEBUG << "ssr.minor: " << ssr.minor;
    LOG_DEBUG << "ssr.device_anem: " << ssr.device_name;
    LOG_DEBUG << "ssr.device_path: " << ssr.device_path;
    LOG_DEBUG << "ssr.backing_file:" << ssr.backing_file;
    LOG_DEBUG << "ssr.mode: " << ssr.mode;

    // Must come before the start: this snapshot's own files share the stem and would be removed
    // with the leftovers.
    const unsigned removed = RemoveBackingFileLeftovers(m_root->Descriptor(), m_stem);
    if (removed > 0) {
        LOG_DEBUG << "removed " << removed << " files of earlier snapshots from " << m_root->Path();
    }
    errno = 0;
    if (m_driver->Ioctl(qvl::SNAP_IOC_START, &ssr) != 0) {
        const int error = errno;
        KYT_THROW(AgentException, "Could not start snapshot: " + errorText(error));
    }
    // Set as soon as the driver has accepted the start, so that when a later step throws,
    // StopSnapshot and the destructor still know there is a snapshot to end.
    m_snapshotStarted = true;
    forgetTrackedSnapshot(ssr.snapshot_id);
    if (ssr.mode & qvl::ModeWantsBackingFile) CreateCopyOnWriteFile();
    LOG_DEBUG << "started session with id: " << ssr.snapshot_id;

    // The node's name is the prefix followed by the id: id 3 gives the prefix with "3" appended.
    // PollDevice also expects the id as the device's minor number.
    const std::string device = m_host.snapshotDevicePrefix + std::to_string(ssr.snapshot_id);
    WaitForDevice(device);
    RemoveOwnFile(m_root->Descriptor(), m_backingName + CowSuffix + std::to_string(ssr.snapshot_id));
    m_spVirtInfo.reset(new LinuxDeviceInfoEx(boost::shared_ptr<IDeviceInfo>(new LinuxDeviceInfo(ToWidePath(device)))));
    m_snapshotMedium = ReadTrackedMedium(device, m_spDevInfo->GetContentType());
    MountVirtDev();
    // Set last, so a snapshot whose device did not appear or could not be mounted is not handed
    // out as ready.
    m_ready = true;
    return m_spVirtInfo;
}

void LinuxQVLControl::CreateCopyOnWriteFile() {
    const std::string cow = m_backingFile + CowSuffix;
    // The leading :: picks the free function; the plain name would find this method.
    const int fd = ::CreateCopyOnWriteFile(m_root->Descriptor(), m_root->Path(), m_backingName + CowSuffix);
    qvl::backing_file_request request;
    std::memset(&request, 0, sizeof request);
    request.snapshot_id = ssr.snapshot_id;
    request.fd = fd;
    // Cannot throw with fd still open, because the constructor tried the same path in the same
    // field.
    copyPath(request.path, cow);
    // The result is kept so that the descriptor is closed before a failure throws.
    const int result = m_driver->Ioctl(qvl::SNAP_IOC_SET_BACKING_FILE, &request);
    ::close(fd);
    if (result != 0) KYT_THROW(AgentException, "Could not set backing file!");
}

// Ready means that the node opens, is the expected snapshot device and gives data. The checks use
// the open descriptor, so the device examined is the one read.
bool LinuxQVLControl::PollDevice(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Zeroed so that the numbers computed and logged below are defined even when the open fails.
    std::memset(&st, 0, sizeof st);
    const bool examined = fd >= 0 && ::fstat(fd, &st) == 0;
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    // A node with the right name is not enough: with id 3 it must be a block device that the
    // driver owns as a snapshot and have minor 3. A node left for another device is turned down.
    if (!examined || !S_ISBLK(st.st_mode) || !qvl::Driver().IsSnapshotDevice(major, minor) ||
        minor != static_cast<unsigned>(ssr.snapshot_id)) {
        if (fd >= 0) ::close(fd);
        LOG_DEBUG << "Device NOT ready: " << fd << ", " << major << ", " << minor;
        return false;
    }
    LOG_DEBUG << "Device IS ready: " << fd << ", " << major << ", " << minor;
    char buffer[1024];
    ssize_t n;
    do {
        // A read interrupted by a signal is repeated; end of data or another error counts as not
        // ready.
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    LOG_DEBUG << "Read from device: " << n;
    if (n > 0) return true;
    LOG_DEBUG << "Could not read from device: " << n;
    return false;
}

// Polls before it pauses, so a device that is there at once costs no wait. With settlePauses at 2
// it polls three times and pauses twice before it throws.
void LinuxQVLControl::WaitForDevice(const std::string& device) {
    for (int pauses = 0;; ++pauses) {
        if (PollDevice(device)) return;
        if (pauses >= m_host.settlePauses)
            KYT_THROW(AgentException, "Waited 20 seconds for snapshot device to settle, but it did not.");
        std::this_thread::sleep_for(m_host.settlePause);
    }
}

void LinuxQVLControl::DetachStaleMounts() {
    // The mount point is named after the source, of which one snapshot exists at a time: a
    // mount found there was left by an agent that ended without unmounting it.
    if (DetachMountsAt(m_mountPoint) > 0)
        LOG_WARN << "A mount left at " << m_mountPoint << " by an earlier run was detached.";
}

// The order matters: the parent directory is closed to others before anything is mounted below it,
// and old mounts are detached so the new one does not stack on them.
void LinuxQVLControl::MountVirtDev() {
    if (!m_spVirtInfo) KYT_THROW(AgentException, "Can not mount virtual device, snapshot has not been taken.");
    SecureAgentMountDirectory(m_host.mountBase);
    if (!fs::exists(m_mountPoint)) fs::create_directory(m_mountPoint);
    DetachStaleMounts();

    for (int attempt = 1;; ++attempt) {
        // Cleared so that a failure that sets no errno is not judged by an older error.
        errno = 0;
        if (m_spVirtInfo->Mount(m_mountPoint, 0)) {
            // Made while the mount is in place; ExpectSnapshotFileSystemEnded later relies on it
            // to see the file system end.
            m_snapshotWatch = WatchSnapshotFileSystem();
            return;
        }
        const int error = errno;
        LOG_DEBUG << "Mount failed " << attempt << " times. :(";
        // Only a busy device or a node that is not there yet can clear by waiting.
        const bool mayClear = error == EBUSY || error == EAGAIN || error == ENOENT || error == ENXIO;
        // Other errors throw on the first try. With mountAttempts at 5, the fifth failure throws
        // after four pauses.
        if (!mayClear || attempt >= m_host.mountAttempts)
            KYT_THROW(AgentException, "Was unable to mount virtual device: " + errorText(error));
        std::this_thread::sleep_for(m_host.mountPause);
    }
}

// The result of the unmount is not passed on; CommitChanges and StopSnapshot each check afterwards
// what is still mounted.
void LinuxQVLControl::UnmountVirtDev() {
    if (!m_spVirtInfo) {
        LOG_DEBUG << "did not have m_spVirtInfo, can not unmount.";
        return;
    }
    LOG_DEBUG << "Un-mounting vert device";
    // The agent's own mount point alone, and only while the snapshot is what shows there.
    m_spVirtInfo->Umount(m_mountPoint.c_str());
}

// A directory that cannot be opened or shows something else does not fail the start. The watch
// returned then carries the reason.
std::unique_ptr<FileSystemWatch> LinuxQVLControl::WatchSnapshotFileSystem() {
    // Judged by the directory opened: it must be the file system of the snapshot's device.
    const std::string device = ToNarrowPath(m_spVirtInfo->GetDevicePathWithoutSlash());
    const int fd = ::open(m_mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::make_unique<FileSystemWatch>(m_mountPoint + " could not be opened: " + errorText(errno));
    struct stat node, shown;
    std::unique_ptr<FileSystemWatch> watch;
    if (::stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode) || ::fstat(fd, &shown) != 0 ||
        shown.st_dev != node.st_rdev) {
        watch = std::make_unique<FileSystemWatch>(m_mountPoint + " does not show " + device);
    } else {
        // Kept because MountHoldersElsewhere looks for holders by this number once the agent's own
        // mount is gone.
        m_snapshotFileSystem = shown.st_dev;
        watch = std::make_unique<FileSystemWatch>(fd);
    }
    // The watch holds no descriptor on the file system, so nothing keeps its mount busy.
    ::close(fd);
    return watch;
}

// Without a watch there is nothing to wait for: no mount was made, or its end was seen before.
// Otherwise it returns only when the end is seen and throws in the other cases, so the caller does
// not go on to read blocks of a file system that may still be changing.
void LinuxQVLControl::ExpectSnapshotFileSystemEnded() {
    if (!m_snapshotWatch) return;
    LOG_DEBUG << "Waiting for the snapshot's file system to end.";
    if (m_snapshotWatch->WaitForUnmount(m_host.fileSystemEndWait)) {
        m_snapshotWatch.reset();
        return;
    }
    const std::string device = ToNarrowPath(m_spVirtInfo->GetDevicePathWithoutSlash());
    // Separates two failures: a watch that lost sight of the file system cannot say whether it
    // ended, while one that missed nothing shows that it is still mounted somewhere.
    const std::string unseen = m_snapshotWatch->Loss("since it was mounted");
    if (!unseen.empty()) {
        KYT_THROW(AgentException, "The end of the snapshot's file system on " + device +
                                      " cannot be seen after the agent unmounted it (" + unseen +
                                      "), so its blocks are not known to be those of a cleanly unmounted file "
                                      "system and are not sent.");
    }
    std::string holders;
    const std::vector<MountHolder> found = MountHoldersElsewhere(m_snapshotFileSystem);
    // Keeps the message short: of 13 holders ten are named, followed by "and 3 more".
    const size_t named = std::min<size_t>(found.size(), 10);
    for (size_t i = 0; i < named; ++i)
        holders += (i ? ", " : "") + std::to_string(found[i].pid) + " (" + found[i].name + ")";
    if (found.size() > named) holders += " and " + std::to_string(found.size() - named) + " more";
    KYT_THROW(AgentException, "The snapshot's file system on " + device + " is still mounted elsewhere " +
                                  durationText(m_host.fileSystemEndWait) +
                                  " after the agent unmounted it: another mount namespace holds a copy of the "
                                  "agent's mount of it, so its blocks are not those of a cleanly unmounted file "
                                  "system and are not sent. " +
                                  (holders.empty() ? std::string("No process holding it was found.")
                                                   : "Processes holding it: " + holders + "."));
}

// Retries because a mount may be busy for a moment. Success is judged by DeviceMounted, which
// counts each directory where the device is mounted, so a second mount of the snapshot made
// elsewhere also ends in the exception.
void LinuxQVLControl::CommitChanges() {
    LOG_DEBUG << "Committing changes!";
    for (int attempt = 1;; ++attempt) {
        UnmountVirtDev();
        if (!m_spVirtInfo || !m_spVirtInfo->DeviceMounted()) break;
        if (attempt >= m_host.unmountAttempts) KYT_THROW(AgentException, "Could not unmount snapshot");
        std::this_thread::sleep_for(m_host.unmountPause);
    }
    ExpectSnapshotFileSystemEnded();
}

// For a mount that the ordinary unmount left in place, for instance a busy one: the lazy detach
// takes it out of the directory tree even while files on it are open.
void LinuxQVLControl::DetachSnapshotMounts() {
    if (!m_spVirtInfo || !IsMountPoint(m_mountPoint)) return;
    LOG_WARN << "The snapshot is still mounted at " << m_mountPoint << "; it is detached before the snapshot is stopped.";
    DetachMountsAt(m_mountPoint);
    // DetachMountsAt does not touch the mount table, so the entry made by Mount is removed
    // separately.
    mtab::RemoveMnt(ToNarrowPath(m_spVirtInfo->GetDevicePathWithoutSlash()), m_mountPoint);
}

// A failed stop does not throw. It is logged and listed, and m_snapshotStarted stays true, so
// another call or the destructor tries again.
void LinuxQVLControl::StopSnapshot() {
    boost::mutex::scoped_lock lock(m_mutex);
    if (ssr.snapshot_id == 0 || !m_snapshotStarted) return;
    // The stop is attempted whatever the unmount meets (a mount table that cannot be read):
    // a snapshot left running is worse than one stopped while still mounted.
    try {
        UnmountVirtDev();
        DetachSnapshotMounts();
    } catch (const std::exception& e) {
        LOG_WARN << "The snapshot's mounts could not be examined (" << e.what() << "); " << m_mountPoint
                 << " is detached before the snapshot is stopped.";
        DetachMountsAt(m_mountPoint);
    }
    // Dropped without waiting: seeing the file system end matters to CommitChanges, not to a stop.
    m_snapshotWatch.reset();
    LOG_DEBUG << "Stopping snapshot with id: " << ssr.snapshot_id;
    int error = 0;
    for (int k = 1; k <= m_host.stopAttempts; ++k) {
        // The pause comes before each try and grows with it: a unit of 100 ms and three tries wait
        // 100, 200 and 300 ms, 600 ms in all.
        std::this_thread::sleep_for(k * m_host.stopPauseUnit);
        errno = 0;
        // Without an open driver each try counts as failed, with errno still 0.
        if (m_driver && m_driver->Ioctl(qvl::SNAP_IOC_STOP, &ssr) == 0) {
            m_snapshotStarted = false;
            m_ready = false;
            forgetFailedStop(ssr.snapshot_id);
            forgetTrackedSnapshot(ssr.snapshot_id);
            // Done only after the stop, because a running snapshot may still need the
            // copy-on-write file given to the driver.
            ReleaseSourceRoot();
            return;
        }
        error = errno;
    }
    LOG_ERROR << "Could not stop snapshot. " << errorText(error);
    rememberFailedStop(ssr, m_mountPoint);
    LOG_WARN << "Snapshot " << ssr.snapshot_id << " of " << m_devicePath
             << " is still running; its stop is tried again before the next snapshot and at shutdown.";
}

// Takes the whole list under the lock and works on it unlocked, so slow driver calls do not hold
// up other threads. Records that fail again are appended, which keeps those added meanwhile.
void LinuxQVLControl::RetryFailedStops() {
    std::vector<FailedStop> pending;
    {
        std::lock_guard<std::mutex> lock(g_failedMutex);
        pending.swap(failedStops());
    }
    if (pending.empty()) return;
    // A port of its own, since the objects that started these snapshots may be gone. If it cannot
    // be opened, each record stays pending.
    std::unique_ptr<qvl::ControlPort> driver = qvl::Driver().Open();
    std::vector<FailedStop> still;
    for (FailedStop& f : pending) {
        // Detached before the stop, as in StopSnapshot, so the snapshot is not ended under a mount
        // at its directory.
        DetachMountsAt(f.mountPoint);
        errno = 0;
        if (driver && driver->Ioctl(qvl::SNAP_IOC_STOP, &f.record) == 0) {
            LOG_INFO << "Snapshot " << f.record.snapshot_id << " of " << f.record.device_path
                     << ", whose stop had failed, is stopped now.";
            forgetTrackedSnapshot(f.record.snapshot_id);
            continue;
        }
        const int error = errno;
        LOG_WARN << "Snapshot " << f.record.snapshot_id << " of " << f.record.device_path
                 << " could still not be stopped: " << errorText(error);
        still.push_back(f);
    }
    std::lock_guard<std::mutex> lock(g_failedMutex);
    for (FailedStop& f : still) failedStops().push_back(f);
}

// Records that RetryFailedStops is working on are off the list and not counted until it puts them
// back.
size_t LinuxQVLControl::FailedStopCount() {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    return failedStops().size();
}

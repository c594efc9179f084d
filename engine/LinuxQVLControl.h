// LinuxQVLControl: the snapshot driver's control of one source volume for one backup:
// starts a copy-on-write snapshot through the driver, waits until its device answers reads,
// mounts it read-write under /var/quorvel/kyt (so excluded files can be deleted from it),
// unmounts it and waits for its file system's end, and stops it. Stops that keep failing
// are remembered process-wide and retried before the next start and at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "engine/LinuxMount.h"
#include "engine/QvlDriver.h"
#include "engine/TrackedMedium.h"

class VolumeRoot;

// Places and timings of snapshot control; tests shorten the timings and move the places.
struct QvlControlHost {
    std::string snapshotDevicePrefix = qvl::SnapshotDevicePrefix;  // followed by the id
    std::string mountBase = "/var/quorvel";                       // mounts in <base>/kyt/kyt_<name>
    std::chrono::milliseconds settlePause{1000};  // between polls of the snapshot device
    int settlePauses = 20;
    std::chrono::milliseconds mountPause{1000};  // before a mount is tried again
    int mountAttempts = 5;                        // for errors that can clear
    std::chrono::milliseconds stopPauseUnit{2000};  // attempt k of a stop waits k units first
    int stopAttempts = 4;
    std::chrono::milliseconds unmountPause{1000};
    int unmountAttempts = 3;
    // After its unmount, how long the snapshot's file system may take to end (a mount
    // namespace that holds a copy of the mount may be about to go).
    std::chrono::milliseconds fileSystemEndWait{5000};
    // Opens the source volume's root for the control (OpenVolumeRoot when empty).
    std::function<boost::shared_ptr<VolumeRoot>(IDeviceInfo&)> openVolumeRoot;
};

// The settings every new control starts from.
QvlControlHost& QvlControlDefaults();

// Makes <base> (0755 when made) and <base>/kyt (0700, set each time) and answers the latter.
// AgentException "Could not secure mount point directory `<dir>`." when a mode cannot be
// set; the file-system library's error when a directory cannot be made.
std::string SecureAgentMountDirectory(const std::string& base);

class LinuxQVLControl : private boost::noncopyable {
public:
    // Opens the source's root for the backup (its own mount, held until the snapshot is
    // stopped), computes the names and fills the start record; asks nothing of the driver.
    // The backing file lies in that root, named .dravik_qvl_<device name>.<random part>.
    // "Device is not mounted." for a source without a mount, and "path too long for driver
    // record" for a path that does not fit its field.
    explicit LinuxQVLControl(boost::shared_ptr<LinuxDeviceInfoEx> source);
    // Stops a snapshot still started; closes the driver; lets go of the source's root.
    virtual ~LinuxQVLControl();

    virtual const char* GetVolumeName();
    // Starts the snapshot, waits for its device, mounts it and returns its info. A control
    // whose earlier start failed after the driver had started the snapshot throws
    // "snapshot already started"; one that is started and mounted returns the same info.
    virtual boost::shared_ptr<LinuxDeviceInfoEx> StartSnapshot();
    // Unmounts (lazily when it stays mounted) and stops; a stop that keeps failing is logged
    // and remembered for a later retry, never thrown. Once stopped, the copy-on-write file is
    // removed and the source's root let go (the agent's mount of it goes with the last user).
    virtual void StopSnapshot();
    virtual uint64_t GetCreateTime();
    // Unmounts the snapshot so that every deletion has reached its device, and waits for its
    // file system to end (its last mount gone, the journal written back and the superblock
    // marked clean). AgentException "Could not unmount snapshot" when it stays mounted here,
    // and one that says why and names the processes holding it when it lives on in another
    // mount namespace (or its end cannot be seen).
    virtual void CommitChanges();
    virtual void MountVirtDev();
    virtual void UnmountVirtDev();
    virtual std::wstring GetVirtMountPoint();
    virtual void OpenDriver();
    virtual void CloseDriver();

    // Stops the snapshots whose stop failed earlier; those that still fail stay listed.
    static void RetryFailedStops();
    // How many failed stops are waiting for a retry.
    static size_t FailedStopCount();

    const qvl::snapshot_start_request& StartRecord() const { return ssr; }
    const std::string& BackingFile() const { return m_backingFile; }
    const std::string& MountPoint() const { return m_mountPoint; }
    // The snapshot device's medium as the start found it, before the snapshot was mounted.
    const TrackedMedium& SnapshotMedium() const { return m_snapshotMedium; }
    // The source volume's root as this backup reads it; empty once the snapshot is stopped.
    boost::shared_ptr<VolumeRoot> SourceRoot() const { return m_root; }

private:
    void CreateCopyOnWriteFile();
    void WaitForDevice(const std::string& device);
    bool PollDevice(const std::string& device);
    void DetachStaleMounts();
    void DetachSnapshotMounts();
    // A watch for the end of the file system the snapshot's mount point shows.
    std::unique_ptr<FileSystemWatch> WatchSnapshotFileSystem();
    void ExpectSnapshotFileSystemEnded();
    // The copy-on-write file removed, the source's root let go.
    void ReleaseSourceRoot();

    const QvlControlHost m_host;
    std::unique_ptr<qvl::ControlPort> m_driver;
    qvl::snapshot_start_request ssr;
    boost::mutex m_mutex;
    std::string m_devicePath;
    boost::shared_ptr<VolumeRoot> m_root;
    std::string m_stem;         // .dravik_qvl_<device name>
    std::string m_backingName;  // in the root: the stem and a random part
    std::string m_backingFile;
    std::string m_mountPoint;
    boost::shared_ptr<LinuxDeviceInfoEx> m_spDevInfo;
    boost::shared_ptr<LinuxDeviceInfoEx> m_spVirtInfo;
    bool m_snapshotStarted = false;
    bool m_ready = false;  // started, waited for and mounted
    TrackedMedium m_snapshotMedium;
    // Made when the snapshot is mounted; gone once its file system is known to have ended.
    std::unique_ptr<FileSystemWatch> m_snapshotWatch;
    dev_t m_snapshotFileSystem = 0;  // the device numbers its mounts show
};

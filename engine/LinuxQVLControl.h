// LinuxQVLControl: the snapshot driver's control of one source volume for one backup:
// starts a copy-on-write snapshot through the driver, waits until its device answers reads,
// mounts it read-write under /var/quorvel/kyt (so excluded files can be deleted from it),
// unmounts it, and stops it. Stops that keep failing are remembered process-wide and
// retried before the next start and at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "engine/LinuxMount.h"
#include "engine/QvlDriver.h"
#include "engine/TrackedMedium.h"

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
};

// The settings every new control starts from.
QvlControlHost& QvlControlDefaults();

class LinuxQVLControl : private boost::noncopyable {
public:
    // Computes the names and fills the start record; opens nothing. AgentException "Device
    // is not mounted." for a source without a mount point, and "path too long for driver
    // record" for a path that does not fit its field.
    explicit LinuxQVLControl(boost::shared_ptr<LinuxDeviceInfoEx> source);
    // Stops a snapshot still started; closes the driver.
    virtual ~LinuxQVLControl();

    virtual const char* GetVolumeName();
    // Starts the snapshot, waits for its device, mounts it and returns its info. A control
    // whose earlier start failed after the driver had started the snapshot throws
    // "snapshot already started"; one that is started and mounted returns the same info.
    virtual boost::shared_ptr<LinuxDeviceInfoEx> StartSnapshot();
    // Unmounts (lazily when it stays mounted) and stops; a stop that keeps failing is logged
    // and remembered for a later retry, never thrown.
    virtual void StopSnapshot();
    virtual uint64_t GetCreateTime();
    // Unmounts the snapshot so that every deletion has reached its device; AgentException
    // "Could not unmount snapshot" when it stays mounted.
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

private:
    void CreateCopyOnWriteFile();
    void WaitForDevice(const std::string& device);
    bool PollDevice(const std::string& device);
    void DetachStaleMounts();
    void DetachSnapshotMounts();

    const QvlControlHost m_host;
    std::unique_ptr<qvl::ControlPort> m_driver;
    qvl::snapshot_start_request ssr;
    boost::mutex m_mutex;
    std::string m_devicePath;
    std::string m_backingFile;
    std::string m_mountPoint;
    boost::shared_ptr<LinuxDeviceInfoEx> m_spDevInfo;
    boost::shared_ptr<LinuxDeviceInfoEx> m_spVirtInfo;
    bool m_snapshotStarted = false;
    bool m_ready = false;  // started, waited for and mounted
    TrackedMedium m_snapshotMedium;
};

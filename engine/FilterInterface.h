// Change tracking: VolumeChanges (one device's tracking session: its key and the map of
// file-system blocks written since the session began) and FilterInterface (the front end:
// a thread that takes the driver's change records and folds them into the sessions, and the
// pause, resume and session operations a block backup uses).
#pragma once

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/ChangeTrackingFrontEnd.h"
#include "engine/QvlDriver.h"

// The key of a device in the sessions: major << 20 | minor.
uint32_t MakeDev(unsigned major, unsigned minor);

class VolumeChanges {
public:
    // Reads the device's node numbers and file-system block size and count. AgentException
    // when the node cannot be examined, and when the file system has no usable block size
    // (0, or not a multiple of 512) or no blocks: its records could not be placed.
    VolumeChanges(boost::shared_ptr<IDeviceInfo> device, const std::string& key);
    virtual ~VolumeChanges() = default;

    std::string GetSessionKey() const { return m_key; }
    void SetSessionKey(const std::string& key) { m_key = key; }
    // A copy of the map, which later records do not change.
    boost::shared_ptr<MapBitmap> GetChangeMap() const;
    // Marks the blocks that the record's sectors touch; a record of 0 sectors marks nothing.
    // Blocks beyond the file system's block count widen the map: the file system may have
    // grown since the session began.
    void ProcessChangeRecord(const qvl::change_record_usr* record);
    // Whether records are placed on blocks the same way as in `other` (block size and count).
    bool SameGeometry(const VolumeChanges& other) const {
        return m_sectorsPerBlock == other.m_sectorsPerBlock && m_blockCount == other.m_blockCount;
    }
    uint32_t GetMajor() const { return m_major; }
    uint32_t GetMinor() const { return m_minor; }
    uint32_t GetDev() const { return MakeDev(m_major, m_minor); }
    void ResetChangeMap() { m_changeMap->Reset(); }
    // The watch for the last unmount of the device's file system, which goes with the session.
    boost::shared_ptr<FileSystemWatch> GetWatch() const { return m_watch; }
    void SetWatch(boost::shared_ptr<FileSystemWatch> watch) { m_watch = std::move(watch); }

private:
    uint32_t m_major = 0;
    uint32_t m_minor = 0;
    uint64_t m_sectorsPerBlock = 0;
    uint64_t m_blockCount = 0;
    boost::shared_ptr<MapBitmap> m_changeMap;
    std::string m_key;
    boost::shared_ptr<FileSystemWatch> m_watch;
};

// The waits of the tracking thread and of a pause.
struct ChangeTrackingTiming {
    std::chrono::milliseconds pausedLook{5000};         // between looks at the state while paused
    std::chrono::milliseconds failurePause{1000};       // after a failed get-records call
    std::chrono::milliseconds errorLogInterval{60000};  // one error line per interval while failing
    std::chrono::milliseconds retryDevice{5000};        // before a device that failed is examined again
    std::chrono::milliseconds shutdownLook{1000};       // a waiting pause asks for shutdown this often
};

class FilterInterface : public IChangeTrackingFrontEnd {
public:
    enum eFilterState : uint32_t { Stopped = 0, Paused = 1, Pausing = 2, Running = 3 };

    using Timing = ChangeTrackingTiming;

    // `checkShutdown` is called while a pause waits; it throws once the agent shuts down.
    explicit FilterInterface(std::function<void()> checkShutdown = {}, Timing timing = Timing());
    ~FilterInterface() override;
    FilterInterface(const FilterInterface&) = delete;
    FilterInterface& operator=(const FilterInterface&) = delete;

    bool init() override;
    void StartProcessing() override;
    void StopProcessing() override;
    // Waits until the thread has drained what the driver had queued; AgentException when
    // tracking is stopped (or stops meanwhile), so no caller waits for ever.
    void PauseProcessing() override;
    void ResumeProcessing() override;
    // A device whose records were dropped (see HandleRecord) answers no key, as a lost
    // session does, so that the backup does not trust its map.
    VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) override;
    // AgentException when the device cannot have a session (see VolumeChanges). A session the
    // thread opened ("NOKEY") is adopted only when its block size and count are the device's
    // file system's; otherwise it is replaced and the device counts as having dropped records.
    void ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) override;
    // Also forgets that the device's records were dropped.
    void DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) override;
    // As DisableTrackingSession; the reason is kept when a session was there.
    void EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) override;
    // Dropped records first, then a session under another key, then the kept end.
    std::string LostSessionReason(boost::shared_ptr<IDeviceInfo> device) override;
    std::vector<dev_t> EndTrackingSessions(const std::vector<dev_t>& devices, const std::string& reason) override;
    void KeepWatch(boost::shared_ptr<IDeviceInfo> device, boost::shared_ptr<FileSystemWatch> watch) override;
    boost::shared_ptr<FileSystemWatch> SessionWatch(boost::shared_ptr<IDeviceInfo> device) override;
    void ForgetSnapshotDevice(unsigned id) override;

    void SetState(eFilterState state);
    eFilterState GetState() const;
    void UnblockGetRecords();
    // Ends every session, keeping the reason for each.
    void ClearChageMap(const std::string& reason);
    bool isPasued() const { return GetState() == Paused; }
    // True while paused; logs "Unable to access critical method. Gathering not paused."
    // otherwise (silently false without a descriptor).
    bool VerifyPaused();
    // Folds one record into the sessions; never throws: a snapshot device that cannot be
    // examined is logged once, its records are dropped and the device is marked (see
    // GetVolumeChanges) until its session is disabled or the snapshot id is forgotten.
    void HandleRecord(const qvl::change_record_usr* record);

    // The tracking thread's body: -1 at once without a descriptor, 0 when stopped.
    static int ProcessVolumeChangesThread(void* frontEnd);

protected:
    // The info of the snapshot device with this minor number (the node "/dev/qvl<minor>").
    virtual boost::shared_ptr<IDeviceInfo> SnapshotDeviceInfo(unsigned minor);

private:
    int Run();
    void ReportFailure(int error);
    // The pausing-to-paused step; nothing when the state has moved on (a stop wins).
    void CompletePause();
    static uint32_t KeyOf(boost::shared_ptr<IDeviceInfo> device);
    // With the sessions locked: ends the session under `key`, keeping the reason; false when
    // there was none.
    bool EndSession(uint32_t key, const std::string& reason);

    // Why and when (seconds since 1970) something of a device was lost.
    struct Loss {
        std::string reason;
        std::time_t when;
    };

    std::map<uint32_t, boost::shared_ptr<VolumeChanges>> m_sessions;
    std::mutex m_sessionsMutex;  // the thread while folding a batch, callers while paused
    std::unique_ptr<qvl::ControlPort> m_port;
    mutable std::condition_variable m_cv;
    mutable std::mutex m_mutex;
    eFilterState m_state = Stopped;
    std::unique_ptr<std::thread> m_thread;

    const std::function<void()> m_checkShutdown;
    const Timing m_timing;
    // Devices whose records could not be placed: reported once, retried after a while.
    std::map<uint32_t, std::chrono::steady_clock::time_point> m_failedDevices;
    std::set<uint32_t> m_reportedDevices;
    // Snapshot devices whose records were dropped: their change sets are incomplete.
    std::map<uint32_t, Loss> m_droppedDevices;
    // How the last session of each device ended.
    std::map<uint32_t, Loss> m_ended;
    // Devices seen as snapshot devices (the driver may no longer say so once one stops).
    std::set<uint32_t> m_snapshotDevices;
    // A failing get-records call.
    unsigned long m_failures = 0;
    std::chrono::steady_clock::time_point m_lastErrorLine;
};

/*
 * A tracking thread reads change records from the driver in batches and marks the file-system
 * blocks they touch in one map per device, which a backup later collects. Run does the reading,
 * HandleRecord finds or opens the session, and VolumeChanges turns sectors into blocks. Callers
 * use init, then StartProcessing; a pause must complete before a map is collected or a session is
 * started under a key, so that records already queued are in the maps. m_mutex guards the state
 * and the thread, m_sessionsMutex the sessions and the notes of lost data, and neither is taken
 * while the other is held.
 */
#include "engine/FilterInterface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>
#include <sys/sysmacros.h>
#include <boost/make_shared.hpp>

#include "common/Exceptions.h"
#include "engine/LinuxDeviceInfo.h"
#include "engine/LinuxMount.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"
#include "logging/LogTargets.h"

IChangeTrackingFrontEnd* m_pChangeFilterInterface = nullptr;

namespace {
// Marks a session that the tracking thread opened by itself. ResetTrackingSession recognises it by
// this text, so a caller's key must differ from it.
constexpr const char* NoKey = "NOKEY";

// The device key of an entry of a set or of a map keyed by device.
uint32_t KeyOfEntry(uint32_t key) { return key; }
// The map counterpart of the overload above; together they let ForgetSnapshotDevice use one loop
// for sets and maps.
template <typename T>
uint32_t KeyOfEntry(const std::pair<const uint32_t, T>& entry) {
    return entry.first;
}
}

// The minor must fit in 20 bits, or it would run into the major. Device 8,1 gives 8 << 20 | 1 =
// 8388609.
uint32_t MakeDev(unsigned major, unsigned minor) { return (static_cast<uint32_t>(major) << 20) | minor; }

VolumeChanges::VolumeChanges(boost::shared_ptr<IDeviceInfo> device, const std::string& key) : m_key(key) {
    LinuxDeviceInfoEx node(device);
    boost::shared_ptr<IFsProps> fs = node.GetFileSystemProperties();
    const uint64_t count = fs ? fs->GetBlockCount() : 0;
    const uint32_t size = fs ? fs->GetBlockSize() : 0;
    m_major = node.FetchRDevMajor();
    m_minor = node.FetchRDevMinor();
    // Rejecting size 0 and odd sizes here keeps m_sectorsPerBlock at 1 or more, so
    // ProcessChangeRecord can divide by it.
    if (size == 0 || size % 512 != 0 || count == 0) {
        KYT_THROW(AgentException, "The changes of " + ToNarrowPath(node.GetDevicePathWithoutSlash()) +
                                      " cannot be tracked: its file system has a block size of " +
                                      std::to_string(size) + " bytes and " + std::to_string(count) + " blocks.");
    }
    // Records count in sectors of 512 bytes: a block size of 4096 gives 8 sectors per block.
    m_sectorsPerBlock = size >> 9;
    m_blockCount = count;
    m_changeMap = boost::make_shared<MapBitmap>(count, 0);
}

boost::shared_ptr<MapBitmap> VolumeChanges::GetChangeMap() const { return boost::make_shared<MapBitmap>(*m_changeMap); }

// Rounds outwards to whole blocks. With 8 sectors per block, a record of 2 sectors from sector 15
// ends at sector 16, so blocks 1 and 2 are both marked.
void VolumeChanges::ProcessChangeRecord(const qvl::change_record_usr* record) {
    if (!record || record->sector_count == 0) return;
    const uint64_t first = record->first_sector / m_sectorsPerBlock;
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The end is capped at the largest 64-bit value; a sum that wrapped round would put the last
    // block before the first.
    const uint64_t lastSector =
        record->sector_count - 1 > kMax - record->first_sector ? kMax : record->first_sector + record->sector_count - 1;
    const uint64_t last = lastSector / m_sectorsPerBlock;
    m_changeMap->MarkAsDirty(first, last - first + 1);
}

FilterInterface::FilterInterface(std::function<void()> checkShutdown, Timing timing)
    : m_checkShutdown(std::move(checkShutdown)), m_timing(timing) {}

// The thread works on this object and must be joined before the members go.
FilterInterface::~FilterInterface() { StopProcessing(); }

// Must succeed before StartProcessing, which does nothing without a port.
bool FilterInterface::init() {
    m_port = qvl::Driver().Open();
    return m_port != nullptr;
}

void FilterInterface::StartProcessing() {
    if (!m_port) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread) return;
    // Set before the thread exists, because Run returns at once when it finds Stopped.
    m_state = Running;
    m_cv.notify_all();
    m_thread.reset(new std::thread([this] { ProcessVolumeChangesThread(this); }));
    LOG_INFO << "Change tracking started.";
}

void FilterInterface::StopProcessing() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread) return;
        m_state = Stopped;
        m_cv.notify_all();
        // Taking the thread out under the lock means that a second stop finds none and returns, so
        // it is joined once.
        thread = std::move(m_thread);
    }
    // The thread may be waiting inside the driver call, where the condition variable cannot reach
    // it. The join is made without m_mutex, which Run needs to see the new state.
    UnblockGetRecords();
    thread->join();
    LOG_INFO << "Change tracking stopped.";
}

// Asks for the pause and waits until the thread has drained the queue and called CompletePause.
// Pausing again while already paused starts a new drain.
void FilterInterface::PauseProcessing() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread || m_state == Stopped) KYT_THROW(AgentException, "Change tracking is stopped; it cannot be paused.");
        m_state = Pausing;
        m_cv.notify_all();
    }
    UnblockGetRecords();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_state != Paused) {
        if (m_state == Stopped) KYT_THROW(AgentException, "Change tracking stopped while it was being paused.");
        // The wait is bounded so that a shutdown is noticed even when nothing signals a state
        // change.
        m_cv.wait_for(lock, m_timing.shutdownLook);
        if (m_checkShutdown && m_state != Paused) {
            // The check runs unlocked: it may throw into ResumeProcessing, which takes this same
            // mutex, and the thread needs it to complete the pause.
            lock.unlock();
            try {
                m_checkShutdown();
            } catch (...) {
                ResumeProcessing();  // no caller is left to resume
                throw;
            }
            lock.lock();
        }
    }
}

void FilterInterface::ResumeProcessing() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stopped front end stays stopped; only StartProcessing brings it back.
    if (m_state == Paused || m_state == Pausing) {
        m_state = Running;
        m_cv.notify_all();
    }
}

void FilterInterface::SetState(eFilterState state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    m_cv.notify_all();
}

FilterInterface::eFilterState FilterInterface::GetState() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void FilterInterface::CompletePause() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread acts on a state it read earlier. A resume or stop since then must not be
    // overwritten with Paused.
    if (m_state != Pausing) return;
    m_state = Paused;
    m_cv.notify_all();
}

void FilterInterface::UnblockGetRecords() {
    if (!m_port) return;
    int32_t zero = 0;
    m_port->Ioctl(qvl::SNAP_IOC_UNBLOCK_RECORDS, &zero);
}

void FilterInterface::ClearChageMap(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    const std::time_t now = std::time(nullptr);
    // The reasons are recorded before the sessions are cleared, as the keys come from them.
    // LostSessionReason reports them later.
    for (const auto& session : m_sessions) m_ended[session.first] = Loss{reason, now};
    m_sessions.clear();
}

bool FilterInterface::EndSession(uint32_t key, const std::string& reason) {
    // The caller holds m_sessionsMutex. Without a session, an earlier reason in m_ended is left as
    // it was.
    if (m_sessions.erase(key) == 0) return false;
    m_ended[key] = Loss{reason, std::time(nullptr)};
    return true;
}

// Gate for the operations that rely on the maps holding everything the driver had queued. It tests
// the state at this moment only, so the caller must not resume until its work is done.
bool FilterInterface::VerifyPaused() {
    if (!m_port) return false;
    if (GetState() == Paused) return true;
    LOG_ERROR << "Unable to access critical method. Gathering not paused.";
    return false;
}

uint32_t FilterInterface::KeyOf(boost::shared_ptr<IDeviceInfo> device) {
    LinuxDeviceInfoEx node(device);
    return MakeDev(node.FetchRDevMajor(), node.FetchRDevMinor());
}

VolumeChangesResult FilterInterface::GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) {
    if (!VerifyPaused()) return VolumeChangesResult();
    const uint32_t key = KeyOf(device);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    // Tested before the session is looked up: a session can exist and still lack some records, and
    // a map with gaps would make a backup skip changed blocks.
    if (m_droppedDevices.count(key)) {
        LOG_WARN << "Changes of " << ToNarrowPath(device->GetDevicePathWithoutSlash())
                 << " were not all tracked; they are not relied on.";
        return VolumeChangesResult();
    }
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) return VolumeChangesResult();
    return VolumeChangesResult(it->second->GetSessionKey(), it->second->GetChangeMap());
}

// Starts a session under the caller's key with an empty map, unless the thread already opened one
// for this device. That one is adopted with its marks, since it holds writes made before this
// call. A mark in m_droppedDevices outlives the reset.
void FilterInterface::ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) {
    if (!VerifyPaused()) return;
    const uint32_t dev = KeyOf(device);
    // Made first: a device that cannot have a session leaves the sessions as they were.
    boost::shared_ptr<VolumeChanges> session = boost::make_shared<VolumeChanges>(device, key);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    if (qvl::Driver().IsSnapshotDevice(session->GetMajor(), session->GetMinor())) m_snapshotDevices.insert(dev);
    auto it = m_sessions.find(dev);
    if (it != m_sessions.end() && it->second->GetSessionKey() == NoKey) {
        if (it->second->SameGeometry(*session)) {
            it->second->SetSessionKey(key);
            return;
        }
        // Left by an earlier file system on this node: what it holds cannot be placed here.
        LOG_WARN << "The changes tracked on " << ToNarrowPath(device->GetDevicePathWithoutSlash())
                 << " were recorded for another file system; they are not relied on.";
        // emplace keeps an existing entry, so the reason and time of the first loss stand.
        m_droppedDevices.emplace(dev, Loss{"what it holds was recorded for another file system", std::time(nullptr)});
    }
    m_sessions[dev] = session;
}

void FilterInterface::DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) {
    if (!VerifyPaused()) return;
    const uint32_t dev = KeyOf(device);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    // Unlike EndTrackingSession, this leaves no new reason in m_ended.
    m_sessions.erase(dev);
    m_droppedDevices.erase(dev);
}

void FilterInterface::EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) {
    if (!VerifyPaused()) return;
    const uint32_t dev = KeyOf(device);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    EndSession(dev, reason);
    m_droppedDevices.erase(dev);
}

std::string FilterInterface::LostSessionReason(boost::shared_ptr<IDeviceInfo> device) {
    const uint32_t key = KeyOf(device);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    const auto dropped = m_droppedDevices.find(key);
    if (dropped != m_droppedDevices.end())
        return "not all of its writes were tracked since " + date_time_local(dropped->second.when) + ": " +
               dropped->second.reason;
    if (m_sessions.count(key)) return "its session was started by another replication";
    const auto ended = m_ended.find(key);
    if (ended != m_ended.end()) return ended->second.reason + " at " + date_time_local(ended->second.when);
    return "no session since the agent started";
}

// Works without a pause, as the lock alone keeps the thread out. The result lists the devices that
// had a session; one given twice appears once, because the second attempt finds nothing to end.
std::vector<dev_t> FilterInterface::EndTrackingSessions(const std::vector<dev_t>& devices, const std::string& reason) {
    std::vector<dev_t> ended;
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    for (dev_t device : devices)
        if (EndSession(MakeDev(major(device), minor(device)), reason)) ended.push_back(device);
    return ended;
}

// Belongs after ResetTrackingSession, since a replaced session takes its watch with it. Without a
// session the watch is not kept.
void FilterInterface::KeepWatch(boost::shared_ptr<IDeviceInfo> device, boost::shared_ptr<FileSystemWatch> watch) {
    if (!VerifyPaused()) return;
    const uint32_t dev = KeyOf(device);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    const auto it = m_sessions.find(dev);
    if (it != m_sessions.end()) it->second->SetWatch(std::move(watch));
}

boost::shared_ptr<FileSystemWatch> FilterInterface::SessionWatch(boost::shared_ptr<IDeviceInfo> device) {
    const uint32_t dev = KeyOf(device);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    const auto it = m_sessions.find(dev);
    return it != m_sessions.end() ? it->second->GetWatch() : boost::shared_ptr<FileSystemWatch>();
}

// Clears what is remembered about a snapshot device, so that a later one with the same number
// starts afresh.
void FilterInterface::ForgetSnapshotDevice(unsigned id) {
    auto ofSnapshot = [this, id](uint32_t key) {
        // Undoes MakeDev. A matching minor is not enough: an ordinary disk may share it, so the
        // device must also be known as a snapshot device.
        const unsigned minor = key & 0xFFFFF;
        return minor == id && (m_snapshotDevices.count(key) || qvl::Driver().IsSnapshotDevice(key >> 20, minor));
    };
    auto forget = [&](auto& container) {
        for (auto it = container.begin(); it != container.end();) {
            if (ofSnapshot(KeyOfEntry(*it))) {
                it = container.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    forget(m_sessions);
    forget(m_failedDevices);
    forget(m_reportedDevices);
    forget(m_droppedDevices);
    forget(m_ended);
    // Goes last, because ofSnapshot consults this set while the other containers are searched.
    forget(m_snapshotDevices);
}

boost::shared_ptr<IDeviceInfo> FilterInterface::SnapshotDeviceInfo(unsigned minor) {
    return boost::shared_ptr<IDeviceInfo>(
        new LinuxDeviceInfo(ToWidePath(std::string(qvl::SnapshotDevicePrefix) + std::to_string(minor))));
}

// A record goes to its device's session if there is one. Otherwise a snapshot device gets a
// session on its first record, and if that fails the device is marked as having lost records.
void FilterInterface::HandleRecord(const qvl::change_record_usr* record) {
    if (!m_port || !record) return;
    const uint32_t key = MakeDev(record->major, record->minor);
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    auto it = m_sessions.find(key);
    if (it != m_sessions.end()) {
        it->second->ProcessChangeRecord(record);
        return;
    }
    // Writes to devices without a session are not tracked, except on the driver's snapshot
    // devices, whose sessions open themselves.
    if (!qvl::Driver().IsSnapshotDevice(record->major, record->minor)) return;
    m_snapshotDevices.insert(key);
    const auto now = std::chrono::steady_clock::now();
    auto failed = m_failedDevices.find(key);
    if (failed != m_failedDevices.end() && now - failed->second < m_timing.retryDevice) {
        // Marked again during the retry wait, because DisableTrackingSession may have removed the
        // mark while records are still being dropped.
        m_droppedDevices.emplace(key, Loss{"its device could not be examined", std::time(nullptr)});
        return;
    }
    std::string why;
    try {
        boost::shared_ptr<VolumeChanges> session = boost::make_shared<VolumeChanges>(SnapshotDeviceInfo(record->minor), NoKey);
        // The node is found by minor number alone. If it belongs to another device, its block size
        // would place the records wrongly.
        if (session->GetDev() != key) {
            why = "its node has the numbers " + std::to_string(session->GetMajor()) + "," +
                  std::to_string(session->GetMinor());
        } else {
            m_sessions[key] = session;
            // Forgetting the failure lets a later one be logged again. The entry in
            // m_droppedDevices stays, as the records lost before now are not in the new map.
            m_failedDevices.erase(key);
            m_reportedDevices.erase(key);
            session->ProcessChangeRecord(record);
            return;
        }
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown error";
    }
    m_failedDevices[key] = now;
    m_droppedDevices.emplace(key, Loss{why, std::time(nullptr)});
    // insert reports true only when the key is new, so repeated failures do not fill the log.
    if (m_reportedDevices.insert(key).second) {
        LOG_WARN << "Changes of snapshot device " << qvl::SnapshotDevicePrefix << record->minor << " ("
                 << record->major << "," << record->minor << ") are not tracked: " << why;
    }
}

void FilterInterface::ReportFailure(int error) {
    ++m_failures;
    const auto now = std::chrono::steady_clock::now();
    // The first failure in a row is logged at once, later ones at most once per interval. The
    // count in the line covers those left out.
    if (m_failures > 1 && now - m_lastErrorLine < m_timing.errorLogInterval) return;
    m_lastErrorLine = now;
    LogLine line(logerrorXXX);
    line << "Got error while getting records from driver.";
    if (error) line << " " << std::strerror(error);
    if (m_failures > 1) line << " (" << m_failures << " failed calls in a row)";
}

int FilterInterface::ProcessVolumeChangesThread(void* frontEnd) { return static_cast<FilterInterface*>(frontEnd)->Run(); }

// Each turn reads the state once and acts on it throughout. If a pause is requested during a read
// begun as Running, the drain starts on the next turn.
int FilterInterface::Run() {
    if (!m_port) return -1;
    std::vector<qvl::change_record_usr> buffer(qvl::RecordBatchCapacity);
    qvl::change_recrod_request request;
    std::memset(&request, 0, sizeof request);
    request.capacity = qvl::RecordBatchCapacity;
    // The driver writes to this address on each call, so the vector must not be resized while the
    // loop runs.
    request.buffer = reinterpret_cast<uintptr_t>(buffer.data());
    bool draining = false;
    int64_t remaining = 0;
    auto waitFor = [this](std::chrono::milliseconds time, std::function<bool(eFilterState)> done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Testing the state under the lock means a change made just before the wait is not missed.
        m_cv.wait_for(lock, time, [&] { return done(m_state); });
    };
    for (;;) {
        const eFilterState s = GetState();
        if (s == Stopped) return 0;
        if (s == Paused) {
            waitFor(m_timing.pausedLook, [](eFilterState now) { return now != Paused; });
            continue;
        }
        // A pause that was resumed before it completed drains afresh the next time.
        if (s == Running) {
            draining = false;
            remaining = 0;
        }
        try {
            // Repeated on each turn of a pause, since a drain can take several reads and none
            // should wait for new writes.
            if (s == Pausing) UnblockGetRecords();
            std::memset(buffer.data(), 0, buffer.size() * sizeof(qvl::change_record_usr));
            // Cleared so that a failure that sets no error number is not reported with an old one.
            errno = 0;
            const int n = m_port->Ioctl(qvl::SNAP_IOC_GET_RECORDS, &request);
            if (n < 0) {
                // Saved at once, as the calls that follow may change errno.
                const int error = errno;
                ClearChageMap(std::string("change records could not be read from the driver") +
                              (error ? std::string(" (") + std::strerror(error) + ")" : std::string()));
                ReportFailure(error);
                // Every session is gone, so nothing is left to drain.
                if (s == Pausing) {
                    draining = false;
                    remaining = 0;
                    CompletePause();
                }
                // Only a stop cuts this wait short; it keeps a failing driver from being called in
                // a tight loop.
                waitFor(m_timing.failurePause, [](eFilterState now) { return now == Stopped; });
                continue;
            }
            if (m_failures) {
                LOG_INFO << "Change records are read from the driver again, after " << m_failures << " failed calls.";
                m_failures = 0;
            }
            if (request.continuity == 0) {
                LOG_ERROR << "Missed changes from driver, disabling change tracking on all sessions.";
                // Done before the batch is handled, so that its records do not go into maps with a
                // gap.
                ClearChageMap("the driver reported missed changes");
            }
            // Keeps the loop inside the buffer, whatever number the call returns.
            const int count = std::min<int>(n, static_cast<int>(buffer.size()));
            for (int i = 0; i < count; ++i) {
                HandleRecord(&buffer[static_cast<size_t>(i)]);
                if (draining && remaining > 0) --remaining;
            }
            // An empty answer with nothing pending: whatever was announced has come.
            if (s == Pausing && draining && count == 0 && request.pending == 0) remaining = 0;
            // The first batch read in a pause sets the target and is not counted itself. With 5
            // pending, batches of 3 and 2 take remaining from 5 to 2 to 0, and the pause
            // completes; with 0 pending it completes in this same turn.
            if (s == Pausing && !draining) {
                remaining = request.pending;
                draining = true;
            }
            if (s == Pausing && remaining < 1) {
                draining = false;
                CompletePause();
            }
        } catch (const std::exception& e) {
            // Caught inside the loop so that tracking goes on; an exception leaving the thread
            // function would end the process.
            LOG_ERROR << "Change tracking: " << e.what();
            waitFor(m_timing.failurePause, [](eFilterState now) { return now == Stopped; });
        } catch (...) {
            LOG_ERROR << "Change tracking: unknown error";
            waitFor(m_timing.failurePause, [](eFilterState now) { return now == Stopped; });
        }
    }
}

// BackupRequest: the block backup of one volume from a fresh snapshot. Admits one backup at a
// time, quiesces the MySQL servers the request names while the snapshot is taken, moves the
// volume's change-tracking session to a new key, removes excluded files from the snapshot,
// streams the used (or changed) blocks through the block pipeline, sends the allocation map,
// optionally checks the server's sums, and records the session for the next incremental.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/MapBitmap.h"
#include "engine/SessionBackupStore.h"
#include "requests/Request.h"
#include "requests/mysql/MySQLUtil.h"

class FileExclusionHandler;
class IChangeTracker;
class IDeviceInfo;
class IEngineFactory;
class IFsProps;
class ISnapshotReader;
class SnapshotTrackingScope;

class BackupRequest : public Request {
public:
    // What the snapshot and exclusion phases hand on to the later phases.
    struct SnapshotDetails {
        boost::shared_ptr<IDeviceInfo> snapshotDevice;
        // Blocks the volume's session recorded from the previous backup to the new session's start.
        boost::shared_ptr<MapBitmap> preSnapshotChanges;
        // Blocks written after the new session began: on the volume until after the snapshot,
        // and on the snapshot by the exclusions.
        boost::shared_ptr<MapBitmap> changes;
        boost::shared_ptr<FileExclusionHandler> exclusionHandler;
        bool needMd5Scan = false;
        // Change tracking was not reliable for this backup; the next one must not rely on it.
        bool changesInconsistentNextTime = false;
        // Why, for the next backup's line.
        std::string inconsistentReason;
        // Ends the snapshot device's tracking session if the exclusion phase does not.
        boost::shared_ptr<SnapshotTrackingScope> snapshotTracking;
    };
    typedef boost::shared_ptr<SnapshotDetails> SnapshotDetailsPtr;
    typedef boost::shared_ptr<IDeviceInfo> DevicePtr;
    typedef boost::shared_ptr<ISnapshotReader> ReaderPtr;
    typedef boost::shared_ptr<IChangeTracker> TrackerPtr;

    static const uint32_t kSessionKeyBytes = 56;
    static const uint32_t kBitmapChunkBlocks = 65536;
    static const int kExtentsPerMessage = 4096;

    explicit BackupRequest(AuthenticatedSocketStream& stream);
    ~BackupRequest() override;

    void execute(const net::BackupRequest& request);

    // Encoder threads for the request's thread limit on a host with `cores` cores (0 counts
    // as 1): the cores when the limit is absent or 0, the smaller of the two when it is
    // positive, the cores less its magnitude but at least 1 when it is negative.
    static uint64_t ThreadLimit(const net::BackupRequest& request, unsigned cores);
    // The allocation map of a file system, read in chunks of at most 65536 blocks.
    // std::logic_error when the used-block map answers a chunk that breaks the walk.
    static boost::shared_ptr<MapBitmap> ReadFileSystemBitmap(IFsProps& fs);
    // The blocks to send over the current block count: every allocated block that was not
    // allocated at the previous backup or that changed since (without a previous map, every
    // allocated block).
    static boost::shared_ptr<MapBitmap> SelectBlocks(const MapBitmap& alloc, const MapBitmap* prevAlloc,
                                                     const MapBitmap* changes);
    // The snapshot device opened for the block stream: with direct I/O when whole blocks are
    // whole sectors of it, buffered otherwise. boost::system::system_error when it cannot be opened.
    static boost::iostreams::file_descriptor OpenSnapshotDevice(const std::string& path, uint32_t blockSize);
    // The allocation map as ExtentStream messages of at most 4096 extents.
    static void SendAllocationBitmap(IProtoStream& stream, const MapBitmap& alloc);

protected:
    // Runs the block pipeline over the send set on the connection's socket; the blocks come
    // from the snapshot device. Tests put their own transfer in its place.
    virtual void runBlockStream(const SnapshotDetails& details, const MapBitmap& sendSet, bool md5Scan,
                                uint32_t blockSize, uint64_t blockCount);

private:
    // The agent's shutdown check (through the pipeline's hook).
    static void checkShutdown();
    static boost::shared_ptr<IEngineFactory> factory();
    // The info line of a backup that compares every block by MD5 sum because the change
    // tracking of `device` cannot be relied on.
    static void md5FallBack(const IDeviceInfo& device, const std::string& reason);

    struct ReadiedMySQL {
        int port;
        larkspan::common::MySQLUtil util;
        bool locked = false;      // its flush-and-lock command succeeded
        bool lockKilled = false;  // its flush-and-lock command was killed (at its limit or shutdown)
    };

    // Steps 3 to 18 of a backup, with the lock held.
    void runBackup(const net::BackupRequest& request);
    SnapshotDetailsPtr executeFreshBackup(const net::BackupRequest& request, bool needMd5, const std::string& sessionKey,
                                          DevicePtr volume, ReaderPtr reader, TrackerPtr tracker);
    SnapshotDetailsPtr executeIncrementalFromPrev(const net::BackupRequest& request, const std::string& sessionKey,
                                                  DevicePtr volume, ReaderPtr reader, TrackerPtr tracker);
    // The phases both runs share up to the backup response.
    SnapshotDetailsPtr snapshotAndExclude(const net::BackupRequest& request, DevicePtr volume, bool incremental,
                                          ReaderPtr reader, TrackerPtr tracker);
    // The block stream, the allocation map and the next session's maps.
    void sendBlocksAndMap(SnapshotDetails& details, bool md5Scan, const MapBitmap* prevAlloc,
                          boost::shared_ptr<MapBitmap> changes);

    void readyAnyDBInstances(const net::BackupRequest& request);
    bool readyMySQLInstance(ReadiedMySQL& instance);
    // Unlocks every readied server once; later calls do nothing.
    void unlockAllReadiedMySQLInstances();
    // Runs one utility command; true when it succeeded. A failure is logged: a warning (for a
    // killed flush-and-lock, that its lock holder may still lock the tables); for an unlock, an
    // error that the tables may stay locked (by the lock holder of a killed flush-and-lock), or a
    // warning when they were never locked or the lock had ended before it (the snapshot may then
    // not be consistent).
    bool runMySQLCommand(ReadiedMySQL& instance, larkspan::common::MysqlUtilCommand command);

    SnapshotDetailsPtr doSnapshot(const net::BackupRequest& request, DevicePtr volume, bool incremental,
                                  ReaderPtr reader, TrackerPtr tracker);
    void sendStateNotification(int state);
    void excludeFiles(const net::BackupRequest& request, DevicePtr volume, SnapshotDetails& details,
                      ReaderPtr reader, TrackerPtr tracker, MapBitmap& preExclusionMap);
    // With tracking paused: the volume's session cannot be relied on (`why`); it ends, and the
    // next backup is told why.
    static void distrustSession(TrackerPtr tracker, DevicePtr volume, SnapshotDetails& details,
                                const std::string& why);
    void sendBackupResponse(const std::string& sessionKey, DevicePtr volume, const SnapshotDetails& details,
                            bool needMd5s);
    boost::shared_ptr<MapBitmap> sendBlocks(const SnapshotDetails& details, bool md5Scan,
                                            const MapBitmap* prevAlloc, const MapBitmap* changes);
    void verifyIntegrity(const SnapshotDetails& details);

    uint64_t thread_limit_ = 0;
    uint64_t disk_rate_limit_ = 0;
    uint64_t network_rate_limit_ = 0;
    bool m_isSeed = false;
    std::string m_deviceContentId;
    uint32_t m_compressionType = 0;
    uint32_t m_compressionLevel = 0;
    uint32_t m_encryptionType = 0;
    bool m_bForceMd5 = false;
    bool m_skipAllVssWriters = false;
    std::vector<ReadiedMySQL> m_readiedMySQLInstances;
    std::set<int> m_mysqlFlushTimedOut;  // ports
    bool m_mysqlUnlocked = false;
    boost::optional<SessionBackupInfo> m_prevSession;
    SessionBackupInfo m_nextSession;
};

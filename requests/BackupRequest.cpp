// Block backup: admission, the order of the phases, database quiescing and the failure path.
#include "requests/BackupRequest.h"
#include "requests/SnapshotTrackingScope.h"
#include "requests/VerifyIntegrity.h"

#include <thread>
#include <boost/make_shared.hpp>

#include "channel/Random.h"
#include "common/Exceptions.h"
#include "common/UtfConverter.h"
#include "engine/EngineFactory.h"
#include "engine/LinuxIterators.h"
#include "engine/PathChars.h"
#include "engine/SnapshotReader.h"
#include "logging/LogStreams.h"
#include "pipeline/AsyncBackup.h"
#include "pipeline/BackupPipeline.h"

using larkspan::common::MySQLUtil;
using larkspan::common::MysqlUtilCommand;

// The class gives these constants their values; before C++17 they also need a definition here
// wherever one is bound to a reference.
const uint32_t BackupRequest::kSessionKeyBytes;
const uint32_t BackupRequest::kBitmapChunkBlocks;
const int BackupRequest::kExtentsPerMessage;

namespace {

// The utility's exit statuses of an unlock: 3, the lock had ended already (its session closed,
// its hold expired); 4, it was never taken (its holder was stopped while it waited for it).
const int kMySQLLockHadEnded = 3 << 8;
// Shifted as in a wait status, whose second byte holds the exit code: 4 becomes 1024, the form
// that runMySQLCommand compares.
const int kMySQLLockNeverTaken = 4 << 8;

const char* commandName(MysqlUtilCommand command) {
    switch (command) {
    case larkspan::common::Flush: return "flush";
    case larkspan::common::FlushLock: return "flush and lock";
    case larkspan::common::Unlock: return "unlock";
    default: return "utility";
    }
}

}  // namespace

BackupRequest::BackupRequest(AuthenticatedSocketStream& stream) : Request(stream) {}

// Without a hook this does nothing. A hook that throws ends the backup through the ordinary
// failure path.
void BackupRequest::checkShutdown() {
    if (async_backup::pfn_check_shutdown) async_backup::pfn_check_shutdown();
}

boost::shared_ptr<IEngineFactory> BackupRequest::factory() {
    boost::shared_ptr<IEngineFactory> f = EngineRegistration::Instance().Factory();
    if (!f) KYT_THROW(AgentException, "No engine factory is registered.");
    return f;
}

BackupRequest::~BackupRequest() = default;

// Only logs the reason; the caller itself must choose the MD5 scan.
void BackupRequest::md5FallBack(const IDeviceInfo& device, const std::string& reason) {
    LOG_INFO << "The change tracking of " << ToNarrowPath(device.GetDevicePathWithoutSlash())
             << " cannot be relied on (" << reason << "): every block is compared by MD5 sum.";
}

uint64_t BackupRequest::ThreadLimit(const net::BackupRequest& request, unsigned cores) {
    // Presence is passed beside the value, so that a limit that was not given can be told from a
    // limit of 0.
    return encoder_threads(request.has_thread_limit(), request.thread_limit(), cores);
}

// Holds the store's backup lock around runBackup and releases it on success and on failure, so
// that one backup runs at a time.
void BackupRequest::execute(const net::BackupRequest& request) {
    checkShutdown();
    SessionBackupStore& store = SessionBackupStore::Instance();
    // A refusal throws outside the try below, whose handler would otherwise release the lock that
    // the running backup holds.
    if (!store.AcquireBackupLock()) {
        sendCommandResponseRefusedBusy();
        KYT_THROW(AgentException, "Replication cannot be started while another replication is in progress.");
    }
    try {
        runBackup(request);
    } catch (...) {
        std::string text = "unknown failure";
        try {
            // Thrown again only to reach the text of a standard exception; another type keeps
            // "unknown failure".
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
        }
        // Needed for failures that come after the databases were readied but before runBackup's
        // own handler is in force, such as a throwing Initialize. After that handler has run, this
        // call does nothing.
        unlockAllReadiedMySQLInstances();
        LOG_ERROR << "An error occurred while backing up the device.  " << text;
        store.ReleaseBackupLock();
        // The inner handlers have ended, so this passes on the exception caught first, with its
        // type.
        throw;
    }
    store.ReleaseBackupLock();
    LOG_DEBUG << "finished backup successfully";
}

// Takes one request from its parameters to the stored record: look up the previous record, find
// the volume, ready the databases, prepare the reader, accept, back up, verify if asked, finish,
// and store the new record. The order matters, because each step decides what a failure after it
// has to undo or leave alone.
void BackupRequest::runBackup(const net::BackupRequest& request) {
    m_isSeed = request.is_seed();
    m_compressionLevel = request.compression_level();
    m_compressionType = request.compression_type();
    m_deviceContentId = request.device_content_id();
    m_encryptionType = request.encryption_type();
    m_bForceMd5 = request.force_md5_check();
    m_skipAllVssWriters = request.has_skip_all_vss_writers() && request.skip_all_vss_writers();
    thread_limit_ = ThreadLimit(request, std::thread::hardware_concurrency());
    // A limit of 0 counts as not given and leaves the member as it was.
    if (request.has_disk_rate_limit() && request.disk_rate_limit() != 0) disk_rate_limit_ = request.disk_rate_limit();
    if (request.has_network_rate_limit() && request.network_rate_limit() != 0)
        network_rate_limit_ = request.network_rate_limit();

    // The previous record stays in the store until the backup is accepted (REQUEST_OK): a
    // request refused before that leaves it, and the volume's tracking, as they were.
    SessionBackupStore& store = SessionBackupStore::Instance();
    const std::string previousKey = request.has_session_key() ? request.session_key() : std::string();
    SessionBackupInfo previous;
    const bool found = store.TryGetSessionInfo(previousKey, previous);

    LOG_INFO << "Accepting new replication request for (" << m_deviceContentId << ")";
    if (m_bForceMd5 && found) LOG_INFO << "Full block scan forced (KYT replication was available)";
    LOG_DEBUG << "isSeed=" << m_isSeed;
    LOG_DEBUG << "m_bForceMd5=" << m_bForceMd5;
    LOG_DEBUG << "compressionType=" << m_compressionType;
    LOG_DEBUG << "compressionLevel=" << m_compressionLevel;
    LOG_DEBUG << "encryptionType=" << m_encryptionType;
    checkShutdown();

    const boost::shared_ptr<IEngineFactory> factory = BackupRequest::factory();
    // Among several mounted volumes with the id, the one on the medium the record names.
    boost::optional<uint64_t> previousDisk;
    // Without a record, or without a medium in it, the optional stays empty and the iterator is
    // given no disk.
    if (found && previous.m_medium) previousDisk = previous.m_medium->diskSequence;
    DevicePtr volume;
    try {
        volume = factory->CreateVolumeIteratorByContentIdOnDisk(UtfConverter::FromUtf8(m_deviceContentId), previousDisk)
                     ->Next();
    } catch (const AmbiguousVolumeException&) {
        // Answered here, since the handler that sends this response for later failures covers only
        // the code after Initialize.
        sendCommandResponseRequestError();
        throw;
    }
    if (!volume) KYT_THROW(AgentException, "Could not find the volume (" + m_deviceContentId + ") to back up.");
    LOG_INFO << "GOT VOL: " << ToNarrowPath(volume->GetDevicePathWithoutSlash());

    // Done before the snapshot is taken, so that the snapshot holds the flushed tables.
    readyAnyDBInstances(request);

    // The key is raw random bytes, which may include zeros, so its length comes from the string
    // and not from a terminator.
    std::string key(kSessionKeyBytes, '\0');
    Random().nextBytes(reinterpret_cast<unsigned char*>(&key[0]), kSessionKeyBytes);
    m_nextSession.m_sessionKey = key;
    // Starts false; sendBlocksAndMap and verifyIntegrity may set it before the record is stored.
    m_nextSession.m_forceMd5Next = false;

    const ReaderPtr reader = factory->ManufactureSnapshotReader(m_stream);
    reader->setSkipAllVSSWriters(m_skipAllVssWriters);
    reader->Initialize(volume);
    // From here on the reader is initialized, so a failure must also reach it through
    // FinishBackup(false).
    try {
        const TrackerPtr tracker = factory->ManufactureChangeTracker();
        // Sent before the snapshot and the transfer, so the server can still get an error response
        // after this OK.
        sendCommandResponseRequestOK();
        // Accepted: the record is consumed; only this backup's success stores a new one.
        store.DeleteSessionInfo(previousKey);
        SnapshotDetailsPtr details;
        if (m_isSeed) {
            // A seed comes first: even with a usable record it sends the allocated blocks without
            // MD5 comparison.
            details = executeFreshBackup(request, false, key, volume, reader, tracker);
        } else if (!found || m_bForceMd5 || previous.m_forceMd5Next) {
            // A reason is logged when the server named a session that has no record, or when the
            // record itself asks for the scan. A request without a key, or a forced scan with a
            // record at hand, gets no such message.
            if (!found && !previousKey.empty()) {
                md5FallBack(*volume, "the agent keeps no record of the previous replication: it has started since, "
                                     "or a replication that followed it did not finish");
            } else if (found && !m_bForceMd5) {
                md5FallBack(*volume, previous.m_forceMd5Reason.empty() ? "the previous replication could not rely on it"
                                                                        : previous.m_forceMd5Reason);
            }
            details = executeFreshBackup(request, true, key, volume, reader, tracker);
        } else {
            // executeIncrementalFromPrev reads m_prevSession without testing it, so it has to be
            // set before the call.
            m_prevSession = previous;
            details = executeIncrementalFromPrev(request, key, volume, reader, tracker);
        }
        checkShutdown();
        // Must run while `details` still holds the snapshot, which the next step lets go.
        if (request.has_verify_integrity() && request.verify_integrity()) verifyIntegrity(*details);
        details.reset();
        reader->FinishBackup(true);
        sendCommandResponseRequestFinished();
        // Stored last: if finishing the reader or sending the response throws, no record exists
        // under the new key, and a later request naming it falls back to the MD5 scan.
        store.SetSessionInfo(key, m_nextSession);
    } catch (...) {
        unlockAllReadiedMySQLInstances();
        // The two steps below are guarded separately, so that a failure in one neither skips the
        // other nor replaces the exception that started the clean-up.
        try {
            reader->FinishBackup(false);
        } catch (...) {
            LOG_ERROR << "Error marking replication as failed...";
        }
        try {
            // The connection may be the very thing that failed, so an error while answering is
            // dropped in favour of the first one.
            sendCommandResponseRequestError();
        } catch (...) {
        }
        throw;
    }
}

// Backs up without a previous state. The null map and the empty pointer make sendBlocks use the
// allocation map itself as the set to send, and `needMd5` adds the comparison by MD5 sum. The
// response goes out before the blocks.
BackupRequest::SnapshotDetailsPtr BackupRequest::executeFreshBackup(const net::BackupRequest& request, bool needMd5,
                                                                    const std::string& sessionKey, DevicePtr volume,
                                                                    ReaderPtr reader, TrackerPtr tracker) {
    const SnapshotDetailsPtr details = snapshotAndExclude(request, volume, false, reader, tracker);
    sendBackupResponse(sessionKey, volume, *details, needMd5);
    sendBlocksAndMap(*details, needMd5, nullptr, boost::shared_ptr<MapBitmap>());
    return details;
}

// Sends what differs from the previous backup, or falls back to the MD5 scan when the tracking or
// the block size rules that out. For example, with blocks 1 to 4 allocated now, 1 to 3 allocated
// then and 2 and 9 changed, it sends 2 (changed) and 4 (newly allocated); 9 is not allocated and
// is left out.
BackupRequest::SnapshotDetailsPtr BackupRequest::executeIncrementalFromPrev(const net::BackupRequest& request,
                                                                            const std::string& sessionKey,
                                                                            DevicePtr volume, ReaderPtr reader,
                                                                            TrackerPtr tracker) {
    const SnapshotDetailsPtr details = snapshotAndExclude(request, volume, true, reader, tracker);
    // The maps count blocks of the size the previous backup had: a volume made again with
    // another block size (its id may stay) shares no block numbers with them.
    const boost::shared_ptr<IFsProps> fs = details->snapshotDevice->GetFileSystemProperties();
    // 0 stands for a snapshot without a file system. It leads to the MD5 path, where sendBlocks
    // throws.
    const uint32_t blockSize = fs ? fs->GetBlockSize() : 0;
    // When the snapshot has already called for a scan, the sizes are not compared and no second
    // reason is logged.
    if (!details->needMd5Scan && (blockSize == 0 || blockSize != m_prevSession->m_blockSize)) {
        if (m_prevSession->m_blockSize == 0)
            md5FallBack(*volume, "the previous replication's record holds no block size");
        else
            md5FallBack(*volume, "the previous replication's blocks were of " +
                                     std::to_string(m_prevSession->m_blockSize) + " bytes and the volume's are of " +
                                     std::to_string(blockSize) + " bytes");
        details->needMd5Scan = true;
    }
    if (details->needMd5Scan) {
        sendBackupResponse(sessionKey, volume, *details, true);
        // Neither the old allocation map nor the changes are passed, so no allocated block is left
        // out of the comparison.
        sendBlocksAndMap(*details, true, nullptr, boost::shared_ptr<MapBitmap>());
    } else {
        // The union is built in a separate map, because sendBlocksAndMap later stores
        // details.changes alone as the next record's change map.
        boost::shared_ptr<MapBitmap> changed = boost::make_shared<MapBitmap>();
        if (details->preSnapshotChanges) *changed = *details->preSnapshotChanges;
        changed->LogicalOr(details->changes.get());
        // The previous backup's own writes on its snapshot (removals, mount-time writes)
        // reached neither the volume nor the server: the server holds those blocks as the
        // previous snapshot had them before, so they are sent again from this one.
        changed->LogicalOr(m_prevSession->m_changeMap.get());
        // The false here and in the next call must agree: the response announces the mode in which
        // the block stream then runs.
        sendBackupResponse(sessionKey, volume, *details, false);
        sendBlocksAndMap(*details, false, m_prevSession->m_allocationMap.get(), changed);
    }
    return details;
}

// Takes the snapshot and applies the exclusions to it, with a notification to the server before
// and after each step. Both kinds of backup begin here; `incremental` is handed on to doSnapshot.
BackupRequest::SnapshotDetailsPtr BackupRequest::snapshotAndExclude(const net::BackupRequest& request,
                                                                    DevicePtr volume, bool incremental,
                                                                    ReaderPtr reader, TrackerPtr tracker) {
    sendStateNotification(net::BackupStateNotification::StartingSnapshot);
    const SnapshotDetailsPtr details = doSnapshot(request, volume, incremental, reader, tracker);
    sendStateNotification(net::BackupStateNotification::FinishedSnapshot);
    sendStateNotification(net::BackupStateNotification::StartingExcludes);
    const boost::shared_ptr<IFsProps> fs = details->snapshotDevice->GetFileSystemProperties();
    // Sized by the snapshot's block count, or 0 without a file system; it lasts only for this
    // call.
    MapBitmap preExclusionMap(fs ? fs->GetBlockCount() : 0);
    // Comes before sendBlocks reads the allocation map, which therefore shows the snapshot as the
    // exclusions left it.
    excludeFiles(request, volume, *details, reader, tracker, preExclusionMap);
    sendStateNotification(net::BackupStateNotification::FinishedExcludes);
    return details;
}

void BackupRequest::sendBlocksAndMap(SnapshotDetails& details, bool md5Scan, const MapBitmap* prevAlloc,
                                     boost::shared_ptr<MapBitmap> changes) {
    // The result is the whole allocation map, not the set that was sent, so the server gets the
    // full map after an incremental backup too.
    const boost::shared_ptr<MapBitmap> alloc = sendBlocks(details, md5Scan, prevAlloc, changes.get());
    SendAllocationBitmap(m_stream, *alloc);
    // The next record is filled in only after both transfers went through, and takes effect when
    // runBackup stores it.
    m_nextSession.m_allocationMap = alloc;
    // The next incremental backup adds these blocks to its changed set.
    m_nextSession.m_changeMap = details.changes;
    m_nextSession.m_forceMd5Next = details.changesInconsistentNextTime;
    m_nextSession.m_forceMd5Reason = details.inconsistentReason;
    const boost::shared_ptr<IFsProps> fs = details.snapshotDevice->GetFileSystemProperties();
    // A size of 0 makes the next incremental attempt fall back to the MD5 scan.
    m_nextSession.m_blockSize = fs ? fs->GetBlockSize() : 0;
}

void BackupRequest::verifyIntegrity(const SnapshotDetails& details) {
    // Needs the allocation map that sendBlocksAndMap has put into m_nextSession, so it cannot run
    // before the transfer.
    VerifyIntegrity verifier(*m_nextSession.m_allocationMap, details.snapshotDevice);
    const boost::shared_ptr<IFsProps> fs = details.snapshotDevice->GetFileSystemProperties();
    if (CheckReplicationIntegrity(m_stream, verifier, fs ? fs->GetBlockCount() : 0)) {
        LOG_WARN << "At least one inconsistency was detected in the replication.  The next replication will force "
                    "MD5 sum checking...";
        // An inconsistency does not fail this backup. The flag is stored with the record, and the
        // next backup that names it compares by MD5 sum.
        m_nextSession.m_forceMd5Next = true;
        m_nextSession.m_forceMd5Reason = "the integrity check of the previous replication found an inconsistency";
    }
}

void BackupRequest::readyAnyDBInstances(const net::BackupRequest& request) {
    if (request.db_info_size() == 0) return;
    LOG_INFO << "Readying specified database instances";
    for (const net::DatabaseInfo& db : request.db_info()) {
        // Entries of other database types are passed over without an error.
        if (db.type() != net::DatabaseInfo::MySQL) continue;
        const std::vector<std::string> databases(db.databases().begin(), db.databases().end());
        // Listed first: whatever happens while readying it, the server is unlocked.
        m_readiedMySQLInstances.push_back(
            ReadiedMySQL{db.port(), MySQLUtil(db.port(), db.login(), db.pass(), databases), false});
        // The result is not looked at: a flush or lock that fails is logged and the backup goes
        // on.
        readyMySQLInstance(m_readiedMySQLInstances.back());
    }
    LOG_INFO << "Done readying database instances.";
}

// Flushes up to three times and then flushes with the lock once. A flush that merely fails is
// followed by the next round, while a killed one ends the rounds for its port: killed in round
// two, the server gets two flushes, and the lock is still tried.
bool BackupRequest::readyMySQLInstance(ReadiedMySQL& instance) {
    LOG_INFO << "Readying MySQL Instance";
    // A flush killed at its time limit is not tried again on that server.
    for (int i = 0; i < 3 && !m_mysqlFlushTimedOut.count(instance.port); ++i) {
        checkShutdown();
        if (!runMySQLCommand(instance, larkspan::common::Flush) && instance.util.killed())
            m_mysqlFlushTimedOut.insert(instance.port);
    }
    checkShutdown();
    // Kept for the unlock, where runMySQLCommand uses it to tell whether the snapshot had its
    // lock.
    instance.locked = runMySQLCommand(instance, larkspan::common::FlushLock);
    return true;
}

// Unlocks each listed server, including those whose lock command failed, since a killed one may
// have left a lock holder behind.
void BackupRequest::unlockAllReadiedMySQLInstances() {
    if (m_mysqlUnlocked) return;
    // Set before the loop, so that a second call, as when execute handles what runBackup has
    // already handled, does not run the unlocks again.
    m_mysqlUnlocked = true;
    for (ReadiedMySQL& instance : m_readiedMySQLInstances) {
        // Caught for each server, so that one that cannot be unlocked does not keep the others
        // locked.
        try {
            runMySQLCommand(instance, larkspan::common::Unlock);
        } catch (const std::exception& e) {
            LOG_ERROR << "Could not run the MySQL utility to unlock the tables of the server on port "
                      << instance.port << ": " << e.what();
        }
    }
}

// Runs one command and turns its wait status into a log message; true means status 0. What a
// failed unlock means depends on how the earlier lock command ended, which `locked` and
// `lockKilled` remember.
bool BackupRequest::runMySQLCommand(ReadiedMySQL& instance, MysqlUtilCommand command) {
    const bool unlock = command == larkspan::common::Unlock;
    const int status = instance.util.execute(command);
    // A killed --flock leaves its lock holder behind, waiting for the lock or holding it,
    // until the unlock that follows ends it.
    if (command == larkspan::common::FlushLock) instance.lockKilled = instance.util.killed();
    const std::string port = std::to_string(instance.port);
    const std::string holder = "its tables may still be locked by the lock holder for the server on port " + port;
    if (status == 0) {
        // Takes back the earlier warning that the tables might still be locked; an ordinary unlock
        // logs nothing.
        if (unlock && instance.lockKilled) LOG_INFO << "The tables of the server on port " << port << " are unlocked.";
        return true;
    }
    const std::string text = std::string("The MySQL ") + commandName(command) + " command failed for the server on port " +
                             port + " (status " + std::to_string(status) + ")";
    // The order of the cases counts: a killed lock command and the "never taken" status are dealt
    // with before the tests on `locked`, which alone could not tell them apart.
    if (command == larkspan::common::FlushLock && instance.lockKilled) {
        LOG_WARN << text << ": it was killed, and " << holder << " until the unlock that follows ends it.";
    } else if (unlock && status == kMySQLLockNeverTaken) {
        LOG_WARN << text << "; its tables were not locked for the snapshot: the lock holder stopped before it had "
                            "the lock.";
    } else if (unlock && instance.lockKilled && status != kMySQLLockHadEnded) {
        LOG_ERROR << text << "; " << holder << ".";
    } else if (unlock && !instance.locked) {
        LOG_WARN << text << "; its tables were not locked for the snapshot.";
    } else if (unlock && status == kMySQLLockHadEnded) {
        // Reached only when the lock had been confirmed: it was held at first but ended early, so
        // tables may have changed before the snapshot was complete.
        LOG_WARN << text << ": the read lock had ended before the unlock; the snapshot may not be consistent.";
    } else if (unlock) {
        LOG_ERROR << text << "; its tables may stay locked.";
    } else {
        // Left for a plain flush, or for a lock command that failed without being killed.
        LOG_WARN << text << ".";
    }
    return false;
}

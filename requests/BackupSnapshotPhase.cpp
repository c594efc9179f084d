// Block backup: the snapshot phase (tracking session moved to the new key around the
// snapshot), the exclusion phase (excluded files removed from the snapshot, the blocks that
// wrote collected), the state notifications and the backup response.
#include <boost/make_shared.hpp>

#include "common/Exceptions.h"
#include "common/PathConvert.h"
#include "common/UtfConverter.h"
#include "common/AgentOptions.h"
#include "engine/EngineFactory.h"
#include "engine/FileExclusionHandler.h"
#include "engine/PathChars.h"
#include "engine/SnapshotReader.h"
#include "engine/VolumeRoot.h"
#include "logging/LogStreams.h"
#include "requests/BackupRequest.h"
#include "requests/PauseChangeTrackingScope.h"
#include "requests/SnapshotTrackingScope.h"

namespace {

// a ∪ b as a new map; either may be empty (the result is empty only when both are).
boost::shared_ptr<MapBitmap> unite(const boost::shared_ptr<MapBitmap>& a, const boost::shared_ptr<MapBitmap>& b) {
    if (!a && !b) return boost::shared_ptr<MapBitmap>();
    boost::shared_ptr<MapBitmap> out = boost::make_shared<MapBitmap>(a ? *a : *b);
    if (a && b) out->LogicalOr(b.get());
    return out;
}

bool sameKey(const boost::optional<std::string>& found, const std::string& key) { return found && *found == key; }

}  // namespace

BackupRequest::SnapshotDetailsPtr BackupRequest::doSnapshot(const net::BackupRequest& request, DevicePtr volume,
                                                            bool incremental, ReaderPtr reader, TrackerPtr tracker) {
    const std::string& key = m_nextSession.m_sessionKey;
    const SnapshotDetailsPtr details = boost::make_shared<SnapshotDetails>();
    // Made before the previous session's watch is asked, so that an unmount in between is
    // seen by one of the two; on the root this backup reads, whose mount the agent holds.
    const boost::shared_ptr<VolumeRoot> root = reader->GetVolumeRoot();
    const boost::shared_ptr<FileSystemWatch> watch = tracker->WatchFileSystem(volume, root ? root->Descriptor() : -1);
    VolumeChangesResult before;
    TrackedMedium medium;
    std::string lost;  // why the previous session cannot be relied on
    {
        LOG_DEBUG << "Pausing change tracking...";
        PauseChangeTrackingScope pause(tracker);
        LOG_DEBUG << "Change tracking paused..";
        medium = tracker->Medium(volume);
        if (incremental && m_prevSession) {
            before = tracker->GetVolumeChanges(volume);
            if (!sameKey(before.first, m_prevSession->m_sessionKey)) {
                lost = tracker->LostSessionReason(volume);
            } else if (!m_prevSession->m_medium) {
                lost = "the previous replication's record does not identify its medium";
            } else {
                // Written where tracking could not see it: while the file system was unmounted
                // (through another device on the same medium, or while detached), which its
                // watch tells; the medium tells more of it, where it changed too.
                const std::string since = "since the previous replication";
                lost = tracker->FileSystemLoss(volume, since);
                const std::string changed = MediumChange(*m_prevSession->m_medium, medium, since);
                if (!changed.empty()) lost += (lost.empty() ? "" : "; ") + changed;
            }
        }
        tracker->ResetTrackingSession(volume, key);
        tracker->KeepFileSystemWatch(volume, watch);
        m_nextSession.m_medium = medium;
    }
    if (!lost.empty()) {
        md5FallBack(*volume, lost);
        return doSnapshot(request, volume, false, reader, tracker);
    }
    details->preSnapshotChanges = before.second;

    SnapCreateProps props;
    reader->TakeSnapshot(&props);
    LOG_DEBUG << "created snapshot device: " << ToNarrowPath(props.snapshot_path);
    details->snapshotDevice = factory()->ManufactureVolumeInfo(props.snapshot_path);
    details->snapshotTracking = boost::make_shared<SnapshotTrackingScope>(tracker, details->snapshotDevice);
    details->exclusionHandler = props.exclusion_handler;
    if (!details->exclusionHandler) KYT_THROW(AgentException, "The snapshot came without its exclusion handler.");
    // What the snapshot holds is what the next backup compares with: read from the snapshot
    // before the agent mounted it (the disk is the volume's), and the same as the volume had
    // before the snapshot, or the file system was mounted anew meanwhile.
    const std::string during = "while its snapshot was being taken";
    std::string remounted;
    if (props.medium) {
        TrackedMedium snapshot = *props.medium;
        snapshot.diskSequence = medium.diskSequence;
        remounted = MediumChange(medium, snapshot, during);
        m_nextSession.m_medium = snapshot;
    }

    VolumeChangesResult after;
    bool consistent = false;
    {
        PauseChangeTrackingScope pause(tracker);
        after = tracker->GetVolumeChanges(volume);
        // A session that disappeared (missed changes disable them all) cannot be trusted, nor
        // one whose file system was unmounted before the snapshot existed.
        std::string why;
        if (!sameKey(after.first, key)) {
            why = tracker->LostSessionReason(volume);
        } else {
            why = tracker->FileSystemLoss(volume, during);
            if (!remounted.empty()) why += (why.empty() ? "" : "; ") + remounted;
        }
        consistent = why.empty();
        if (consistent) {
            tracker->ResetTrackingSession(details->snapshotDevice, key);
        } else {
            distrustSession(tracker, volume, *details, why);
            if (incremental) md5FallBack(*volume, why);
        }
    }
    if (incremental) details->changes = after.second;
    details->needMd5Scan = !(incremental && consistent);
    details->changesInconsistentNextTime = !consistent;

    LOG_DEBUG << "unlocking mysql instances";
    unlockAllReadiedMySQLInstances();
    return details;
}

void BackupRequest::distrustSession(TrackerPtr tracker, DevicePtr volume, SnapshotDetails& details,
                                    const std::string& why) {
    details.inconsistentReason = "the previous replication could not rely on it: " + why;
    tracker->EndTrackingSession(volume, "a replication could not rely on it: " + why);
}

void BackupRequest::sendStateNotification(int state) {
    LOG_DEBUG << "sending state notification";
    boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
    message->mutable_backup_state_notification()->set_backup_state(
        static_cast<net::BackupStateNotification::BackupState>(state));
    m_stream.Send(message);
}

void BackupRequest::excludeFiles(const net::BackupRequest& request, DevicePtr volume, SnapshotDetails& details,
                                 ReaderPtr reader, TrackerPtr tracker, MapBitmap& preExclusionMap) {
    if (agentOpts && agentOpts->checkDebugVerifyBitmapMode()) {
        LOG_DEBUG << "Reading pre-file-exclusion bitmap for debugging purposes.  This may take a while...";
        preExclusionMap = *ReadFileSystemBitmap(*details.snapshotDevice->GetFileSystemProperties());
        LOG_DEBUG << "Finished reading bitmap.";
    }
    FileExclusionHandler& handler = *details.exclusionHandler;
    reader->PerformDefaultExcludes(handler);
    for (const net::FileExclusion& exclusion : request.file_exclusions()) {
        handler.HandleExclusion(larkspan::framework::ConvertToPath(exclusion.exclusion_pattern()),
                                exclusion.is_recursive() ? FileExclusionRecursive : FileExclusionNonRecursive, false);
    }
    handler.Finish();
    reader->CommitFileExclusions();

    const std::wstring snapshotPath = details.snapshotDevice->GetDevicePathWithoutSlash();
    if (details.changesInconsistentNextTime) {
        LOG_DEBUG << "ChangesInconsistentNextTime!";
        details.changes.reset();
        details.snapshotTracking->End();
    } else {
        VolumeChangesResult snapshotChanges;
        bool lost = false;
        {
            LOG_DEBUG << "Going to pause change tracking!";
            PauseChangeTrackingScope pause(tracker);
            LOG_DEBUG << "Change tracking paused!";
            snapshotChanges = tracker->GetVolumeChanges(details.snapshotDevice);
            LOG_DEBUG << "Got volume changes!";
            lost = !sameKey(snapshotChanges.first, m_nextSession.m_sessionKey);
            // Asked before the session ends, which forgets why it was lost.
            const std::string why = lost ? "changes of its snapshot " + ToNarrowPath(snapshotPath) + " were lost: " +
                                               tracker->LostSessionReason(details.snapshotDevice)
                                         : std::string();
            tracker->DisableTrackingSession(details.snapshotDevice);
            details.snapshotTracking->Release();
            LOG_DEBUG << "Disabled tracking sessions!";
            if (lost) {
                LOG_DEBUG << "bChangesLost!";
                distrustSession(tracker, volume, details, why);
                // A fresh run compares by MD5 sums (or is a seed) already.
                if (!details.needMd5Scan) md5FallBack(*volume, "the " + why);
            }
        }
        LOG_DEBUG << "CheckShutdown!";
        checkShutdown();
        if (!lost) {
            details.changes = unite(snapshotChanges.second, details.changes);
        } else {
            details.preSnapshotChanges.reset();
            details.changes.reset();
            details.needMd5Scan = true;
            details.changesInconsistentNextTime = true;
        }
    }
    // The removals changed the snapshot's file system: its counts and block map are read
    // afresh from here on, not from what was read before them.
    details.snapshotDevice = factory()->ManufactureVolumeInfo(snapshotPath);
}

void BackupRequest::sendBackupResponse(const std::string& sessionKey, DevicePtr volume, const SnapshotDetails& details,
                                       bool needMd5s) {
    LOG_DEBUG << "sending backup info response";
    boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
    net::BackupResponse* response = message->mutable_backup_response();
    response->set_new_session_key(sessionKey);
    response->set_need_md5s(needMd5s);
    net::DeviceInfo* device = response->mutable_device();
    volume->UpdateNetDevice(*device);
    const boost::shared_ptr<IFsProps> snapshotFs = details.snapshotDevice->GetFileSystemProperties();
    net::FileSystemProperties* fs = device->mutable_filesystem();
    fs->set_num_blocks(snapshotFs ? snapshotFs->GetBlockCount() : 0);
    fs->set_num_allocated_blocks(snapshotFs ? snapshotFs->GetAllocatedBlockCount() : 0);

    const std::vector<FileExclusionHandler::path> excluded = details.exclusionHandler->getExcludedPaths();
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        LOG_DEBUG << "specified path excluded #" << i << ":  " << excluded[i].string();
        response->add_paths_excluded(larkspan::framework::ConvertToNetworkString(excluded[i]));
    }
    const std::vector<FileExclusionHandler::path> defaults = details.exclusionHandler->getDefaultExcludedPaths();
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        LOG_DEBUG << "default path excluded #" << i << ":  " << defaults[i].string();
        response->add_default_paths_excluded(larkspan::framework::ConvertToNetworkString(defaults[i]));
    }
    m_stream.Send(message);
}

// ISnapshotReader: one snapshot of one volume for one block backup (initialise on the
// volume, take the snapshot, commit the deletions made on the mounted snapshot, finish);
// SnapCreateProps: what taking the snapshot reports.
#pragma once

#include <cstdint>
#include <string>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"
#include "engine/TrackedMedium.h"

class FileExclusionHandler;
class VolumeRoot;

struct SnapCreateProps {
    uint64_t create_time = 0;   // as the driver reported it
    std::wstring snapshot_path;  // the snapshot device, such as /dev/qvl3
    uint32_t block_size = 0;     // of the snapshot's file system
    uint64_t block_count = 0;
    // Deletes excluded files from the mounted snapshot; it refers to the reader's device
    // infos, so the reader must outlive it.
    boost::shared_ptr<FileExclusionHandler> exclusion_handler;
    // The mounting of the snapshot's file system as the snapshot has it, read before the
    // agent mounted it (its own mount changes the mount count and time); none where the
    // reader does not read it.
    boost::optional<TrackedMedium> medium;
};

class ISnapshotReader {
public:
    virtual ~ISnapshotReader() = default;

    // Prepares the snapshot of the volume; nothing is asked of the driver yet.
    virtual void Initialize(boost::shared_ptr<IDeviceInfo> volume) = 0;
    // Takes the snapshot, mounted read-write, and fills the record when one is given.
    virtual void TakeSnapshot(SnapCreateProps* props) = 0;
    virtual void AddFileExclusion(const std::wstring& pattern) = 0;
    // Unmounts the snapshot so that the deletions are on its device.
    virtual void CommitFileExclusions() = 0;
    // Stops the snapshot; never throws.
    virtual void FinishBackup(bool success) = 0;
    virtual void PerformDefaultExcludes(FileExclusionHandler& handler) = 0;
    // The volume's root as this backup reads it (from Initialize until the snapshot is
    // stopped); empty where the reader keeps none.
    virtual boost::shared_ptr<VolumeRoot> GetVolumeRoot() { return boost::shared_ptr<VolumeRoot>(); }

    virtual void setSkipAllVSSWriters(bool skip) { m_skipAllVSSWriters = skip; }
    virtual bool getSkipAllVSSWriters() { return m_skipAllVSSWriters; }

private:
    bool m_skipAllVSSWriters = false;
};

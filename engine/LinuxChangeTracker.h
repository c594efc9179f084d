// LinuxChangeTracker: the engine's change tracker; forwards every operation to the
// process's change-tracking front end, and does nothing (no session) when there is none
// (developer mode, or a control device that did not open at start-up).
#pragma once

#include <vector>
#include <sys/types.h>

#include "engine/ChangeTracker.h"

class LinuxChangeTracker : public IChangeTracker {
public:
    void Pause() override;
    void Resume() override;
    VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) override;
    void ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) override;
    void DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) override;
    void EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) override;
    std::string LostSessionReason(boost::shared_ptr<IDeviceInfo> device) override;
    // From sysfs and the device's superblock.
    TrackedMedium Medium(boost::shared_ptr<IDeviceInfo> device) override;
    // On the volume's root directory as the request holds it.
    boost::shared_ptr<FileSystemWatch> WatchFileSystem(boost::shared_ptr<IDeviceInfo> device, int root) override;
    void KeepFileSystemWatch(boost::shared_ptr<IDeviceInfo> device, boost::shared_ptr<FileSystemWatch> watch) override;
    std::string FileSystemLoss(boost::shared_ptr<IDeviceInfo> device, const std::string& since) override;
};

// After a restore wrote `written` (bytes of the device open on `fd`, named `path`): ends the
// tracking sessions of the other block devices that hold any of those bytes (the disk of a
// partition, the partitions of a disk), whose writes are recorded under the device written
// to alone. `restore` names the restore ("a sector restore"); an info line names each
// session ended. Needs no pause; nothing without change tracking or for a file that is not
// a block device. Never throws.
void EndSessionsSharingWrites(int fd, const std::string& path, const std::vector<ByteRange>& written,
                              const std::string& restore);

// The root directory of a mounted volume as one request reads it: through a mount of the
// agent's own, made for the request in the agent's mount directory, so that no mount a user
// stacks on the volume's mount points (or on names in its root) stands in the way, and
// nothing that happens to those paths later changes what the request works on.
#pragma once

#include <string>
#include <vector>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/Exceptions.h"
#include "engine/DeviceMounts.h"

class IDeviceInfo;

// The volume has no mount in the agent's mount namespace through which its root can be had.
class VolumeNotMountedException : public AgentException {
public:
    using AgentException::AgentException;
};

// Names of the agent's own mounts of volumes in AgentVolumeMountDirectory():
// vol_<device name>.<agent's pid>.<random part>.
extern const char* const kAgentVolumeMountPrefix;

// Where the agent mounts (its snapshots and the volumes it reads): <mount base>/kyt.
std::string AgentVolumeMountDirectory();

class VolumeRoot : private boost::noncopyable {
public:
    // Takes over `fd`, an open directory that is the volume's root, shown at `path`. With
    // `ownMount`, `path` is the agent's own mount of the volume, unmounted (never through a
    // final link, lazily when still busy) and removed when this ends. `mounts`: the volume's
    // mounts in the table order of when it was opened.
    VolumeRoot(int fd, std::string path, bool ownMount, std::vector<MountEntry> mounts = {});
    ~VolumeRoot();

    int Descriptor() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    bool OwnMount() const { return m_own; }
    const std::vector<MountEntry>& Mounts() const { return m_mounts; }

private:
    int m_fd;
    std::string m_path;
    bool m_own;
    std::vector<MountEntry> m_mounts;
};

// Opens the root of a mounted volume for one request. Mounted means: any mount of the
// volume's device numbers in the agent's mount namespace (a whole file system, covered or
// not, or only a bind mount of a directory of it). The agent mounts the device (by its own
// path, checked by its numbers) with the file-system type of its first mount, read-only
// exactly when the superblock is, nosuid, nodev, noexec, made private, in a new directory of
// its mount directory (ext2, ext3, ext4 and reiserfs only). Where it cannot, the first mount
// of the whole file system that a path reaches is opened and checked (the volume's device,
// the root of that very mount), with a warning naming the refusal.
// VolumeNotMountedException "Device is not mounted." when there is neither (with an error
// line naming the mount that covers the volume's mount point, when one does); DiskException
// "Could not access mtab." when the table cannot be read.
boost::shared_ptr<VolumeRoot> OpenVolumeRoot(IDeviceInfo& volume);

// Detaches and removes the agent's mounts of volumes left by a run that ended (its process
// is gone, or its pid is this process's own at start), with a warning for each.
void DetachStaleVolumeMounts();

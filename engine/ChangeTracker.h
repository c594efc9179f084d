// IChangeTracker: the changed-block tracking of the host's volumes as a block backup uses
// it: pause and resume the tracking thread, and, only while it is paused, read, restart or
// end a volume's tracking session. A session holds across one unbroken life of the volume's
// file system in the kernel, no further: it keeps a watch for the file system's last unmount.
#pragma once

#include <string>
#include <utility>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"
#include "engine/MapBitmap.h"
#include "engine/TrackedMedium.h"

// A session's key (absent without a session) and a copy of its changed-block map (empty
// without a session).
using VolumeChangesResult = std::pair<boost::optional<std::string>, boost::shared_ptr<MapBitmap>>;

class IChangeTracker {
public:
    virtual ~IChangeTracker() = default;

    // Returns once the tracking thread has folded in every change record the driver had
    // queued when the pause began; it then touches no session until Resume.
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // The device's session key and a copy of its map.
    virtual VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) = 0;
    // Starts a new session under the key with an empty map; a session the tracking thread
    // opened by itself (key "NOKEY") for the same file system keeps its map and takes the key.
    virtual void ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) = 0;
    // Forgets the device's session.
    virtual void DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) = 0;
    // Forgets the device's session, keeping why (and when) for LostSessionReason.
    virtual void EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) = 0;
    // Why the device has no session whose key and map can be relied on: how and when its
    // last session ended as kept, "no session since the agent started" when nothing is kept.
    virtual std::string LostSessionReason(boost::shared_ptr<IDeviceInfo> device) = 0;
    // What identifies the device's medium and the mounting of its file system now; needs no
    // pause.
    virtual TrackedMedium Medium(boost::shared_ptr<IDeviceInfo> device) = 0;
    // A watch for the last unmount of the device's file system, for the session that the next
    // ResetTrackingSession starts: made before it, so that nothing falls between the previous
    // session's watch and this one; `root` is the volume's root as the request reads it (an
    // open directory, -1 when the request has none). Needs no pause; never fails (a watch that
    // could not be made says so when asked).
    virtual boost::shared_ptr<FileSystemWatch> WatchFileSystem(boost::shared_ptr<IDeviceInfo> device, int root) = 0;
    // The device's session keeps the watch; it ends with the session.
    virtual void KeepFileSystemWatch(boost::shared_ptr<IDeviceInfo> device,
                                     boost::shared_ptr<FileSystemWatch> watch) = 0;
    // Why the device's file system may have been written where tracking could not see since
    // its session began, as the session's watch tells (see FileSystemWatch::Loss), or that
    // the session keeps no watch; empty when the watch saw nothing.
    virtual std::string FileSystemLoss(boost::shared_ptr<IDeviceInfo> device, const std::string& since) = 0;
};

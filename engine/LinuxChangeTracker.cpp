/*
 * Passes change-tracking calls to one front end for the process, reached through
 * m_pChangeFilterInterface, and answers for itself when that pointer is null: commands do nothing,
 * GetVolumeChanges gives a default-made result, and the two questions about a loss answer with a
 * reason. A file-system watch takes three steps: WatchFileSystem makes it, KeepFileSystemWatch
 * hands it to the front end, and FileSystemLoss later gets it back through the device's session.
 * EndSessionsSharingWrites stands outside the class and deals with devices whose bytes overlap
 * those a restore wrote.
 */
#include "engine/LinuxChangeTracker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/make_shared.hpp>

#include "engine/ChangeTrackingFrontEnd.h"
#include "engine/DeviceMounts.h"
#include "engine/LinuxMount.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"

void LinuxChangeTracker::Pause() {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->PauseProcessing();
}

void LinuxChangeTracker::Resume() {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->ResumeProcessing();
}

VolumeChangesResult LinuxChangeTracker::GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) {
    if (!m_pChangeFilterInterface) return VolumeChangesResult();
    return m_pChangeFilterInterface->GetVolumeChanges(device);
}

void LinuxChangeTracker::ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->ResetTrackingSession(device, key);
}

void LinuxChangeTracker::DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->DisableTrackingSession(device);
}

void LinuxChangeTracker::EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->EndTrackingSession(device, reason);
}

std::string LinuxChangeTracker::LostSessionReason(boost::shared_ptr<IDeviceInfo> device) {
    if (!m_pChangeFilterInterface) return "the agent runs without change tracking";
    return m_pChangeFilterInterface->LostSessionReason(device);
}

// Needs no front end: the device's path and content type are enough.
TrackedMedium LinuxChangeTracker::Medium(boost::shared_ptr<IDeviceInfo> device) {
    return ReadTrackedMedium(ToNarrowPath(device->GetDevicePathWithoutSlash()), device->GetContentType());
}

boost::shared_ptr<FileSystemWatch> LinuxChangeTracker::WatchFileSystem(boost::shared_ptr<IDeviceInfo>, int root) {
    // A negative descriptor gives a watch built from a reason instead, so the caller gets a watch
    // object in both cases, not a null pointer.
    if (root < 0) return boost::make_shared<FileSystemWatch>("the backup holds no root directory of it");
    return boost::make_shared<FileSystemWatch>(root);
}

void LinuxChangeTracker::KeepFileSystemWatch(boost::shared_ptr<IDeviceInfo> device,
                                             boost::shared_ptr<FileSystemWatch> watch) {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->KeepWatch(device, std::move(watch));
}

std::string LinuxChangeTracker::FileSystemLoss(boost::shared_ptr<IDeviceInfo> device, const std::string& since) {
    if (!m_pChangeFilterInterface) return "the agent runs without change tracking";
    // A session without a watch counts as a loss with its own reason, since nothing is there to
    // vouch for the file system.
    const boost::shared_ptr<FileSystemWatch> watch = m_pChangeFilterInterface->SessionWatch(device);
    if (!watch) return "its session keeps no watch for an unmount of its file system";
    return watch->Loss(since);
}

void EndSessionsSharingWrites(int fd, const std::string& path, const std::vector<ByteRange>& written,
                              const std::string& restore) {
    struct stat st;
    // st_rdev names a device only when the file is a device node, so the type is tested before the
    // number is used.
    if (!m_pChangeFilterInterface || written.empty() || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return;
    try {
        const std::vector<std::pair<dev_t, std::string>> sharing = DevicesSharingBytes(st.st_rdev, written);
        std::vector<dev_t> devices;
        for (const auto& d : sharing) devices.push_back(d.first);
        // With restore "a sector restore" and path /dev/sda1 this reads "a sector restore onto
        // /dev/sda1 wrote into its range".
        const std::string reason = restore + " onto " + path + " wrote into its range";
        const std::vector<dev_t> ended = m_pChangeFilterInterface->EndTrackingSessions(devices, reason);
        // The front end answers with the devices whose sessions it ended; a sharing device that is
        // not among them gets no line.
        for (const auto& d : sharing)
            if (std::find(ended.begin(), ended.end(), d.first) != ended.end())
                LOG_INFO << "The change tracking of " << d.second << " ends: " << reason << ".";
    } catch (const std::exception& e) {
        // The bytes are already written at this point, so a failure here is a warning and does not
        // reach the restore.
        LOG_WARN << "Could not end the change tracking of the devices that share the bytes of " << path << ": "
                 << e.what();
    }
}

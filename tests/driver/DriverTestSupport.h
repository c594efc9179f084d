// Helpers of the snapshot and change-tracking tests: counting captured log lines, and a
// scripted driver installed with snapshot control's places moved into a test directory and
// its waits shortened.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <boost/filesystem/path.hpp>

#include <fcntl.h>

#include "engine/LinuxQVLControl.h"
#include "engine/VolumeRoot.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/support/LogCapture.h"

namespace qvl { namespace test {

// How many captured warning and error lines hold the text.
inline size_t CountLines(const std::string& part) {
    size_t n = 0;
    for (const auto& l : kyt::test::WarningAndErrorLines().lines) n += l.find(part) != std::string::npos;
    return n;
}

inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The root of a test volume: its first mount directory, opened (where that path cannot be
// opened, such as one longer than the system takes, "/" is opened in its place);
// "Device is not mounted." without one.
inline boost::shared_ptr<VolumeRoot> FirstMountAsRoot(IDeviceInfo& volume) {
    boost::shared_ptr<IFsProps> fs = volume.GetFileSystemProperties();
    const std::vector<MountEntry> mounts = fs ? fs->GetMounts() : std::vector<MountEntry>();
    if (mounts.empty()) KYT_THROW(VolumeNotMountedException, "Device is not mounted.");
    int fd = ::open(mounts.front().point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return boost::shared_ptr<VolumeRoot>(new VolumeRoot(fd, mounts.front().point, false, mounts));
}

// For its lifetime: a scripted driver; snapshot devices <dir>/qvl<id>, mounts under
// <dir>/quorvel, volume roots opened at their first mount directory; waits of
// milliseconds. Snapshots left started are stopped at the end.
struct ScriptedSnapshotDriver {
    explicit ScriptedSnapshotDriver(const boost::filesystem::path& dir) : saved(QvlControlDefaults()) {
        using std::chrono::milliseconds;
        QvlControlHost& h = QvlControlDefaults();
        h.snapshotDevicePrefix = (dir / "qvl").string();
        h.mountBase = (dir / "quorvel").string();
        h.settlePause = milliseconds(10);
        h.settlePauses = 3;
        h.mountPause = milliseconds(1);
        h.stopPauseUnit = milliseconds(1);
        h.unmountPause = milliseconds(1);
        h.openVolumeRoot = FirstMountAsRoot;
        host = std::make_shared<ScriptedDriverHost>();
        InstallDriver(host);
    }
    ~ScriptedSnapshotDriver() {
        LinuxQVLControl::RetryFailedStops();  // the scripted driver stops whatever is left
        InstallDriver(nullptr);
        QvlControlDefaults() = saved;
    }
    ScriptedSnapshotDriver(const ScriptedSnapshotDriver&) = delete;
    ScriptedSnapshotDriver& operator=(const ScriptedSnapshotDriver&) = delete;

    QvlControlHost saved;
    std::shared_ptr<ScriptedDriverHost> host;
};

}}  // namespace qvl::test

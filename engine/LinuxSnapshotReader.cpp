#include "engine/LinuxSnapshotReader.h"

#include <functional>
#include <boost/make_shared.hpp>

#include "common/Exceptions.h"
#include "engine/FileExclusionHandler.h"
#include "logging/LogStreams.h"

namespace {

// Runs a step of the reader: its failure is logged with its own text and reported as
// "Backup Failed" in the name of the reader's operation.
void guarded(const char* operation, int line, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        LOG_ERROR << e.what();
        throw AgentException("Backup Failed", operation, line);
    }
}

}  // namespace

void LinuxSnapshotReader::Initialize(boost::shared_ptr<IDeviceInfo> volume) {
    m_spDevInfo.reset(new LinuxDeviceInfoEx(volume));
    guarded("Initialize", __LINE__, [this] {
        LOG_DEBUG << "getting LQVLC.";
        m_spControl.reset(new LinuxQVLControl(m_spDevInfo));
    });
}

void LinuxSnapshotReader::TakeSnapshot(SnapCreateProps* props) {
    boost::shared_ptr<LinuxDeviceInfoEx> snapshot;
    guarded("TakeSnapshot", __LINE__, [&] {
        LOG_DEBUG << "going to start snapshot.";
        if (!m_spControl) KYT_THROW(AgentException, "The snapshot reader was not initialised.");
        snapshot = m_spControl->StartSnapshot();
    });
    if (!props) return;
    // The handler shares both device infos, so it stays valid whatever outlives what. The
    // snapshot's root is the agent's own mount point, whatever else names the snapshot device.
    props->exclusion_handler =
        boost::make_shared<FileExclusionHandler>(m_stream, m_spDevInfo, snapshot, m_spControl->MountPoint());
    props->create_time = m_spControl->GetCreateTime();
    props->medium = m_spControl->SnapshotMedium();
    props->snapshot_path = snapshot->GetDevicePathWithoutSlash();
    boost::shared_ptr<IFsProps> fs = snapshot->GetFileSystemProperties();
    props->block_size = fs->GetBlockSize();
    props->block_count = fs->GetBlockCount();
}

void LinuxSnapshotReader::CommitFileExclusions() {
    guarded("CommitFileExclusions", __LINE__, [this] {
        LOG_DEBUG << "Committing changes to virtual disk.";
        if (!m_spControl) KYT_THROW(AgentException, "The snapshot reader was not initialised.");
        m_spControl->CommitChanges();
    });
}

void LinuxSnapshotReader::FinishBackup(bool) {
    if (!m_spControl) return;
    try {
        m_spControl->StopSnapshot();
    } catch (const std::exception& e) {
        LOG_ERROR << e.what();
    } catch (...) {
        LOG_ERROR << "Stopping the snapshot failed.";
    }
}

boost::shared_ptr<VolumeRoot> LinuxSnapshotReader::GetVolumeRoot() {
    return m_spControl ? m_spControl->SourceRoot() : boost::shared_ptr<VolumeRoot>();
}

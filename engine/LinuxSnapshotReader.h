// LinuxSnapshotReader: the snapshot reader over the snapshot driver's control. Failures of
// the control go to the error log with their own text and reach the caller as
// AgentException "Backup Failed".
#pragma once

#include "engine/LinuxQVLControl.h"
#include "engine/SnapshotReader.h"

class IProtoStream;

class LinuxSnapshotReader : public ISnapshotReader {
public:
    // Keeps the connection's stream (not owned), for the exclusion handler it hands out.
    explicit LinuxSnapshotReader(IProtoStream& stream) : m_stream(stream) {}

    void Initialize(boost::shared_ptr<IDeviceInfo> volume) override;
    void TakeSnapshot(SnapCreateProps* props) override;
    void AddFileExclusion(const std::wstring&) override {}
    void CommitFileExclusions() override;
    void FinishBackup(bool success) override;
    // There are no default exclusions on Linux.
    void PerformDefaultExcludes(FileExclusionHandler&) override {}
    boost::shared_ptr<VolumeRoot> GetVolumeRoot() override;

private:
    IProtoStream& m_stream;
    boost::shared_ptr<LinuxDeviceInfoEx> m_spDevInfo;
    boost::shared_ptr<LinuxQVLControl> m_spControl;  // released first: it may stop the snapshot
};

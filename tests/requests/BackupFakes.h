// A fake host for the block backup's flow: a volume and its snapshot with file-system facts
// set by the test (the snapshot's blocks in an image file), a snapshot reader and a change
// tracker that record what they are asked and let the test act between the steps, a
// connection that answers the integrity check, and a handler whose block transfer records
// the send set instead of using a socket. Header-only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "engine/ChangeTracker.h"
#include "engine/FileExclusionHandler.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/LinuxIterators.h"
#include "engine/SnapshotReader.h"
#include "requests/BackupRequest.h"
#include "tests/engine/FakeFsProps.h"
#include "tests/support/MemoryAuthStream.h"

namespace kyt { namespace test {

// File-system facts: block size, count and the used blocks (the allocated count follows them).
class SetFs : public IFsProps {
public:
    uint32_t blockSize = 4096;
    uint64_t blockCount = 0;
    MapBitmap used;
    boost::shared_ptr<IIterator<std::string>> CreateMountPointIterator() override {
        return boost::shared_ptr<IIterator<std::string>>(new ListIterator({}));
    }

protected:
    uint64_t FetchBlockCount() override { return blockCount; }
    uint64_t FetchFreeBlockCount() override { return blockCount - used.CountDirty(); }
    uint64_t FetchAllocatedBlockCount() override { return used.CountDirty(); }
    uint32_t FetchBlockSize() override { return blockSize; }
    uint64_t FetchUsedInodeCount() override { return 0; }
    void FetchBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) override {
        map.reset(first, count);
        for (uint32_t i = 0; i < count; ++i)
            if (used.IsDirty(first + i)) map.buffer()[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    }
};

class SetDevice : public IDeviceInfo {
public:
    SetDevice(const std::string& path, const std::wstring& id, boost::shared_ptr<SetFs> fs)
        : IDeviceInfo(std::wstring(path.begin(), path.end()), L'/'), m_id(id), m_fs(std::move(fs)) {}

protected:
    uint64_t FetchDeviceSize() override { return m_fs->blockCount * m_fs->blockSize; }
    net::ContentType FetchContentType() override { return net::ContentExt4; }
    std::wstring FetchContentId() override { return m_id; }
    net::DeviceType FetchDeviceType() override { return net::DeviceTypeVolume; }
    boost::shared_ptr<IDiskInfo> FetchDiskInfo() override { return boost::shared_ptr<IDiskInfo>(); }
    boost::shared_ptr<IFsProps> FetchFsProps() override { return m_fs; }

private:
    std::wstring m_id;
    boost::shared_ptr<SetFs> m_fs;
};

inline std::string PathOf(const IDeviceInfo& d) {
    const std::wstring w = d.GetDevicePathWithoutSlash();
    return std::string(w.begin(), w.end());
}

// A watch on the root file system, which is never unmounted.
inline boost::shared_ptr<FileSystemWatch> WatchThatStays() {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const boost::shared_ptr<FileSystemWatch> watch = boost::make_shared<FileSystemWatch>(root);
    if (root >= 0) ::close(root);
    return watch;
}

// Tracking sessions by device path, as the tracking thread keeps them.
class FakeTracker : public IChangeTracker {
public:
    struct Session {
        std::string key;
        MapBitmap changes;
        boost::shared_ptr<FileSystemWatch> watch;
    };
    std::map<std::string, Session> sessions;
    std::vector<std::string> calls;
    int paused = 0;

    void Pause() override {
        ++paused;
        calls.push_back("Pause");
    }
    void Resume() override {
        --paused;
        calls.push_back("Resume");
    }
    VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) override {
        EXPECT_GT(paused, 0) << "sessions read while tracking runs";
        calls.push_back("Get " + PathOf(*device));
        auto it = sessions.find(PathOf(*device));
        if (it == sessions.end()) return VolumeChangesResult();
        return VolumeChangesResult(it->second.key, boost::make_shared<MapBitmap>(it->second.changes));
    }
    void ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) override {
        EXPECT_GT(paused, 0) << "session reset while tracking runs";
        calls.push_back("Reset " + PathOf(*device));
        sessions[PathOf(*device)] =
            Session{key, MapBitmap(device->GetFileSystemProperties()->GetBlockCount()), nullptr};
    }
    void DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) override {
        EXPECT_GT(paused, 0) << "session ended while tracking runs";
        calls.push_back("Disable " + PathOf(*device));
        sessions.erase(PathOf(*device));
    }
    void EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) override {
        EXPECT_GT(paused, 0) << "session ended while tracking runs";
        calls.push_back("End " + PathOf(*device));
        if (sessions.erase(PathOf(*device))) ended[PathOf(*device)] = reason;
    }
    std::string LostSessionReason(boost::shared_ptr<IDeviceInfo> device) override {
        const auto it = ended.find(PathOf(*device));
        return it != ended.end() ? it->second : "no session";
    }
    TrackedMedium Medium(boost::shared_ptr<IDeviceInfo> device) override { return media[PathOf(*device)]; }
    boost::shared_ptr<FileSystemWatch> WatchFileSystem(boost::shared_ptr<IDeviceInfo>, int) override {
        return WatchThatStays();
    }
    void KeepFileSystemWatch(boost::shared_ptr<IDeviceInfo> device, boost::shared_ptr<FileSystemWatch> watch) override {
        EXPECT_GT(paused, 0) << "session changed while tracking runs";
        auto it = sessions.find(PathOf(*device));
        if (it != sessions.end()) it->second.watch = watch;
    }
    std::string FileSystemLoss(boost::shared_ptr<IDeviceInfo> device, const std::string& since) override {
        auto it = sessions.find(PathOf(*device));
        if (it == sessions.end() || !it->second.watch) return "no watch";
        return it->second.watch->Loss(since);
    }
    // Why sessions ended, and the media of the devices (unknown unless set).
    std::map<std::string, std::string> ended;
    std::map<std::string, TrackedMedium> media;
    // A write the driver reports: recorded when the device has a session.
    void Write(const std::string& path, uint64_t block, uint64_t count = 1) {
        auto it = sessions.find(path);
        if (it != sessions.end()) it->second.changes.MarkAsDirty(block, count);
    }
};

class FakeSnapshotReader : public ISnapshotReader {
public:
    FakeSnapshotReader(IProtoStream& stream, boost::shared_ptr<IDeviceInfo> snapshot)
        : m_stream(stream), m_snapshot(std::move(snapshot)) {}

    std::vector<std::string> calls;
    std::string failAt;                   // "Initialize", "TakeSnapshot" or "Commit"
    std::function<void()> duringSnapshot;  // runs inside TakeSnapshot
    std::function<void()> duringCommit;    // runs inside CommitFileExclusions
    boost::optional<TrackedMedium> medium;  // what the snapshot reports of its medium

    void Initialize(boost::shared_ptr<IDeviceInfo> volume) override {
        calls.push_back("Initialize");
        m_volume = volume;
        if (failAt == "Initialize") throw AgentException("Backup Failed", "Initialize", 1);
    }
    void TakeSnapshot(SnapCreateProps* props) override {
        calls.push_back("TakeSnapshot");
        if (duringSnapshot) duringSnapshot();
        if (failAt == "TakeSnapshot") throw AgentException("Backup Failed", "TakeSnapshot", 1);
        props->snapshot_path = m_snapshot->GetDevicePathWithoutSlash();
        props->medium = medium;
        // The snapshot's root: where the fake snapshot device says it is mounted.
        boost::shared_ptr<std::string> root;
        if (boost::shared_ptr<IFsProps> fs = m_snapshot->GetFileSystemProperties()) root = fs->CreateMountPointIterator()->Next();
        props->exclusion_handler =
            boost::make_shared<FileExclusionHandler>(m_stream, m_volume, m_snapshot, root ? *root : std::string());
    }
    void AddFileExclusion(const std::wstring&) override {}
    void CommitFileExclusions() override {
        calls.push_back("Commit");
        if (duringCommit) duringCommit();
        if (failAt == "Commit") throw AgentException("Backup Failed", "CommitFileExclusions", 1);
    }
    void FinishBackup(bool success) override { calls.push_back(success ? "Finish(true)" : "Finish(false)"); }
    void PerformDefaultExcludes(FileExclusionHandler&) override {}

private:
    IProtoStream& m_stream;
    boost::shared_ptr<IDeviceInfo> m_snapshot;
    boost::shared_ptr<IDeviceInfo> m_volume;
};

// The host: one volume (content id "vol-1") and the snapshot a backup takes of it, whose
// device is an image file of the test.
class FakeHost : public LinuxEngineFactory {
public:
    FakeHost(const std::string& volumePath, const std::string& snapshotPath)
        : volumeFs(boost::make_shared<SetFs>()),
          snapshotFs(boost::make_shared<SetFs>()),
          volume(boost::make_shared<SetDevice>(volumePath, L"vol-1", volumeFs)),
          snapshotPath(snapshotPath),
          tracker(boost::make_shared<FakeTracker>()) {}

    boost::shared_ptr<SetFs> volumeFs, snapshotFs;
    boost::shared_ptr<IDeviceInfo> volume;
    std::string snapshotPath;
    boost::shared_ptr<FakeTracker> tracker;
    boost::shared_ptr<FakeSnapshotReader> reader;  // the last one made
    std::string readerFailAt;
    std::function<void()> duringSnapshot, duringCommit;
    boost::optional<TrackedMedium> snapshotMedium;  // what its snapshots report of their medium

    // Both file systems get the same facts; the snapshot's are new, so that the next
    // snapshot device reads them afresh (its counts are computed once per object).
    void SetFileSystem(uint64_t blockCount, const MapBitmap& used, uint32_t blockSize = 4096) {
        snapshotFs = boost::make_shared<SetFs>();
        for (auto fs : {volumeFs, snapshotFs}) {
            fs->blockCount = blockCount;
            fs->blockSize = blockSize;
            fs->used = used;
        }
    }

    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentId(const std::wstring& id) override {
        struct One : IIterator<IDeviceInfo> {
            boost::shared_ptr<IDeviceInfo> d;
            boost::shared_ptr<IDeviceInfo> Next() override { return std::move(d); }
        };
        auto it = boost::make_shared<One>();
        if (id == volume->GetContentId()) it->d = volume;
        return it;
    }
    // The disk each lookup was given; a lookup refuses as among several mounted copies while
    // `ambiguous` is set, unless it names `decidingDisk`.
    std::vector<boost::optional<uint64_t>> lookupDisks;
    bool ambiguous = false;
    boost::optional<uint64_t> decidingDisk;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentIdOnDisk(
        const std::wstring& id, boost::optional<uint64_t> disk) override {
        lookupDisks.push_back(disk);
        if (ambiguous && (!disk || disk != decidingDisk))
            throw AmbiguousVolumeException("More than one mounted volume carries the id", "Collect", 1);
        return CreateVolumeIteratorByContentId(id);
    }
    boost::shared_ptr<ISnapshotReader> ManufactureSnapshotReader(IProtoStream& stream) override {
        reader = boost::make_shared<FakeSnapshotReader>(stream, ManufactureVolumeInfo(Wide(snapshotPath)));
        reader->failAt = readerFailAt;
        reader->duringSnapshot = duringSnapshot;
        reader->duringCommit = duringCommit;
        reader->medium = snapshotMedium;
        return reader;
    }
    boost::shared_ptr<IChangeTracker> ManufactureChangeTracker() override { return tracker; }
    boost::shared_ptr<IDeviceInfo> ManufactureVolumeInfo(const std::wstring& path) override {
        EXPECT_EQ(std::string(path.begin(), path.end()), snapshotPath);
        return boost::make_shared<SetDevice>(snapshotPath, L"snap", snapshotFs);
    }

    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
};

// The server's side of the integrity check: each md5_request is answered by `answer`.
class IntegrityServerStream : public MemoryAuthStream {
public:
    std::function<net::MasterMessage(const net::Md5Request&)> answer;
    std::vector<net::Md5Request> requests;

    bool Receive(boost::shared_ptr<net::MasterMessage> message) override {
        const std::vector<net::MasterMessage> frames = Frames();
        if (frames.empty() || !frames.back().has_md5_request() || !answer) throw std::runtime_error("nothing to answer");
        requests.push_back(frames.back().md5_request());
        *message = answer(requests.back());
        return true;
    }
};

// A backup whose block transfer records what it would send.
class RecordingBackup : public BackupRequest {
public:
    explicit RecordingBackup(AuthenticatedSocketStream& stream) : BackupRequest(stream) {}
    bool ran = false;
    MapBitmap sent;
    bool md5Scan = false;
    std::string failWith;  // the transfer fails with this text

protected:
    void runBlockStream(const SnapshotDetails&, const MapBitmap& sendSet, bool scan, uint32_t, uint64_t) override {
        ran = true;
        sent = sendSet;
        md5Scan = scan;
        if (!failWith.empty()) throw std::runtime_error(failWith);
    }
};

}}  // namespace kyt::test

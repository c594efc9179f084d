// End-to-end block backups: kyt-agent-emu (outside developer mode, keeping its snapshot
// copies) driven by the test peer, a mounted ext4 volume on a loop device with a file tree
// the test writes, and the judge of every backup: the image the peer rebuilds from its store
// must pass e2fsck -fn, hold the volume's files as they were at snapshot time (mounted
// read-only), and equal the snapshot on every allocated block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/AgentFixture.h"
#include "tools/peer/BackupServer.h"
#include "tools/peer/BlockStore.h"

namespace kyt { namespace test {

// Path below the root -> "d", "l:<target>" or "f:<size>:<md5 hex>"; lost+found left out.
typedef std::map<std::string, std::string> FileTree;
FileTree ReadTree(const fs::path& root);

class EmuAgent {
public:
    // Starts the emulating agent; its snapshot copies go to `workDir`; `env` adds settings.
    explicit EmuAgent(const fs::path& workDir, const std::vector<std::string>& env = {});
    RunningAgent& agent() { return *m_agent; }
    std::unique_ptr<kyt::peer::TestPeer> Connect() { return m_agent->ConnectAuthenticated(); }
    // The copy the newest snapshot was taken into (empty when there is none).
    fs::path LatestCopy() const;
    // Loop devices backed by files of the work directory (snapshots still attached).
    std::vector<std::string> SnapshotLoops() const;

private:
    fs::path m_work;
    std::unique_ptr<RunningAgent> m_agent;
};

// An ext4 file system on a loop device, mounted in a temporary directory.
class TestVolume {
public:
    TestVolume(uint64_t megabytes, uint32_t blockSize, bool mount = true);
    ~TestVolume();
    const std::string& device() const { return m_device; }
    const std::string& contentId() const { return m_contentId; }
    const fs::path& mnt() const { return m_mnt; }
    uint64_t blockCount() const { return m_blockCount; }
    uint32_t blockSize() const { return m_blockSize; }

    // Writes `bytes` pseudo-random bytes (seeded) to a file below the mount point.
    void Write(const std::string& rel, uint64_t bytes, unsigned seed);
    void WriteText(const std::string& rel, const std::string& text);
    // Flushes the file system, so that every write has reached the device.
    void Sync();
    // Grows the image to `megabytes`, the loop device with it, and the mounted file system
    // online (resize2fs). Where the kernel refuses online growth (no CAP_SYS_RESOURCE) the
    // file system is grown offline: unmounted, grown and mounted again at the same place, at
    // once or, without `offlineNow`, by GrowOffline() (a backup running meanwhile holds the
    // file system mounted). Answers whether the growth was online.
    bool Grow(uint64_t megabytes, bool offlineNow = true);
    void GrowOffline();
    // Makes the file system again, empty, with another block size under the same UUID
    // (unmounted meanwhile, mounted again at the same place).
    void Remake(uint32_t blockSize);
    FileTree Tree() const { return ReadTree(m_mnt); }
    // The directories and files most scenarios start from (about `megabytes` of data).
    void Populate(unsigned megabytes, unsigned seed);

    // Writes where the volume's change tracking cannot see them: the file system is mounted
    // at the same place through a second loop device on the image, the volume's own device
    // unmounted (and left attached).
    void MountThroughSecondDevice();
    // Unmounts and detaches the second device and mounts the volume's own device again; when
    // `reattach`, that device is detached first and attached again, under the same number when
    // it is still free (false when another program took it: the volume then has a new device).
    bool MountThroughOwnDevice(bool reattach);
    // Changes the file system while it is unmounted: `change` is given a second loop device
    // attached to the image (detached after it), then the volume's own device, its buffers
    // dropped, is mounted again at the same place, read-only when asked. The volume's device
    // stays attached meanwhile.
    void ChangeOffline(const std::function<void(const std::string& device)>& change, bool readOnly);
    // Mounted again at the same place through its own device (after ChangeOffline).
    void Remount(bool readOnly);

private:
    // Unmounts and waits until the device is free for an offline change.
    void unmount();

    TempDir m_dir{"kyt-backup-volume"};
    std::unique_ptr<LoopDevice> m_loop;
    std::unique_ptr<LoopDevice> m_second;
    // The volume's device attached again under its number, detached with the volume.
    struct Reattached {
        std::string device;
        ~Reattached();
    };
    std::unique_ptr<Reattached> m_reattached;
    std::string m_device;
    std::unique_ptr<ScopedMount> m_mount;
    fs::path m_mnt;
    std::string m_contentId;
    uint64_t m_blockCount = 0;
    uint32_t m_blockSize = 0;
};

// A request for the volume, with compression (0 none, 1 zlib, 2 QuickLZ).
kyt::peer::BackupOptions BackupOf(const TestVolume& volume, uint32_t compression = 2,
                                  const std::string& previousKey = std::string());

std::set<uint64_t> ReceivedBlocks(const kyt::peer::BackupResult& r);
std::set<uint64_t> BlocksOf(const std::vector<kyt::peer::Extent>& extents);
// The used blocks of an ext2/3/4 image as dumpe2fs reports them, as extents.
std::vector<kyt::peer::Extent> UsedExtents(const fs::path& image, uint64_t blockCount);

// The judge (gtest failures name `what`): the rebuilt image of the backup is complete,
// passes e2fsck -fn, mounted read-only holds `expected`, and equals `snapshotCopy` (when
// given) on every allocated block.
void ExpectRebuiltImage(const kyt::peer::BlockStore& store, const std::string& key, const FileTree& expected,
                        const fs::path& snapshotCopy, const std::string& what);

// The lines that say why a backup compares every block by MD5 sum ("The change tracking of
// <device> cannot be relied on (<reason>): every block is compared by MD5 sum."), as
// (device, reason), in order.
std::vector<std::pair<std::string, std::string>> Md5FallBacks(const std::vector<net::LogMessage>& logs);

// The flow every finished backup shows: REQUEST_OK, states 0 to 3, the backup response with
// a 56-byte key and the volume's identity, the snapshot's counts matching the extents,
// progress ending at n of n, REQUEST_FINISHED, no problem the peer found.
void ExpectFinishedBackup(const kyt::peer::BackupResult& r, const TestVolume& volume, const std::string& what);

}}  // namespace kyt::test

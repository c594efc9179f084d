/*
 * Builds small ext4 volumes on loop devices, runs an emulating agent over them and checks what a
 * backup of them produced. A test changes a TestVolume, by its mount or behind its device's back,
 * records its contents with ReadTree and makes a request with BackupOf. ExpectFinishedBackup then
 * judges the exchange with the peer, and ExpectRebuiltImage judges the image restored from the
 * store against the recorded tree and the snapshot copy. Mount, loop devices, device name and
 * block count are state shared by the volume's methods: each change of device unmounts first and
 * mounts last.
 */
#include "tests/integration/BackupScenario.h"

#include <random>
#include <unistd.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include "tests/engine/EngineTestUtil.h"
#include "tools/peer/BlockCodec.h"

namespace kyt { namespace test {

using namespace kyt::peer;

// Maps each path below root, with a leading slash, to a string that tells its kind and content, so
// two trees compare with plain string equality. A three-byte file becomes "f:3:" and its MD5
// digest, a link "l:" and its target. Owners, modes and times are not compared.
FileTree ReadTree(const fs::path& root) {
    FileTree tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::path& p = it->path();
        const std::string rel = p.string().substr(root.string().size());
        // Only the one at the root, which mkfs makes itself; a directory of that name deeper down
        // is kept.
        if (rel == "/lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        // The status of the link itself, not of its target, so a dangling link is recorded too and
        // a link to a directory is not taken for one.
        const fs::file_status st = fs::symlink_status(p);
        if (fs::is_symlink(st)) {
            tree[rel] = "l:" + fs::read_symlink(p).string();
        } else if (fs::is_directory(st)) {
            tree[rel] = "d";
        } else {
            const std::string data = ReadFile(p);
            tree[rel] = "f:" + std::to_string(data.size()) + ":" + Hex(SumBytes(Md5Of(data)));
        }
    }
    return tree;
}

EmuAgent::EmuAgent(const fs::path& workDir, const std::vector<std::string>& env) : m_work(workDir) {
    fs::create_directories(m_work);
    std::vector<std::string> settings = {"KYT_EMU_WORKDIR=" + m_work.string(), "KYT_EMU_KEEP_COPIES=1"};
    // The caller's settings come after the defaults.
    settings.insert(settings.end(), env.begin(), env.end());
    m_agent.reset(new RunningAgent("PidFile = kyt.pid\n", {}, true, "tools/emu/kyt-agent-emu", settings));
    // Writes made before tracking runs would go unrecorded, so the constructor returns only once
    // the agent has logged that it started, and throws otherwise.
    if (!m_agent->WaitForLog("Change tracking started."))
        throw std::runtime_error("the emulating agent does not track changes: " + m_agent->Log());
}

fs::path EmuAgent::LatestCopy() const {
    // copy-<pid>-<seq>.img: the highest sequence number of this agent is the newest.
    const std::string prefix = "copy-" + std::to_string(m_agent->process().pid()) + "-";
    // Stays empty when this agent has left no copy; ExpectRebuiltImage then skips its block
    // comparison.
    fs::path newest;
    unsigned long best = 0;
    for (fs::directory_iterator it(m_work), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // Compared as numbers, since by name "copy-7-9.img" would sort after "copy-7-10.img";
        // stoul stops at the dot.
        const unsigned long seq = std::stoul(name.substr(prefix.size()));
        // Not a plain greater-than: best starts at 0, and a copy numbered 0 must be found as well.
        if (seq >= best) {
            best = seq;
            newest = it->path();
        }
    }
    return newest;
}

// Names such as "loop3", without /dev, of the loop devices whose backing file's path begins with
// the work directory. Block devices that show no backing file are passed over.
std::vector<std::string> EmuAgent::SnapshotLoops() const {
    std::vector<std::string> out;
    for (fs::directory_iterator it("/sys/block"), end; it != end; ++it) {
        const std::string backing = boost::algorithm::trim_copy(ReadFile(it->path() / "loop" / "backing_file"));
        if (!backing.empty() && backing.compare(0, m_work.string().size(), m_work.string()) == 0)
            out.push_back(it->path().filename().string());
    }
    return out;
}

TestVolume::TestVolume(uint64_t megabytes, uint32_t blockSize, bool mount) : m_blockSize(blockSize) {
    const fs::path image = m_dir / "volume.img";
    MakeSparseFile(image, megabytes << 20);
    // Inode tables and journal written now, not by the kernel in the background later.
    RunOk({"mkfs.ext4", "-q", "-F", "-b", std::to_string(blockSize), "-E", "lazy_itable_init=0,lazy_journal_init=0",
           "-L", "kyt-backup", image.string()});
    // 32 MiB in blocks of 4096 bytes gives 8192, in blocks of 1024 bytes 32768.
    m_blockCount = (megabytes << 20) / blockSize;
    m_loop.reset(new LoopDevice(image));
    m_device = m_loop->path();
    // The file system's UUID serves as the content id. With -p blkid probes the device itself and
    // not its cache, which could hold an earlier user of the same loop device.
    m_contentId = boost::algorithm::trim_copy(RunOk({"blkid", "-p", "-s", "UUID", "-o", "value", m_device}));
    m_mnt = m_dir / "mnt";
    fs::create_directories(m_mnt);
    if (mount) m_mount.reset(new ScopedMount(m_device, m_mnt));
}

// The mount goes first, because a loop device stays in use as long as a file system is mounted
// from it.
TestVolume::~TestVolume() {
    m_mount.reset();
    m_second.reset();
    m_reattached.reset();
    m_loop.reset();
}

// Run rather than RunOk: a failed detach is ignored here.
TestVolume::Reattached::~Reattached() { Run({"losetup", "-d", device}); }

namespace {

// Unmounts for good: a file system left live on its device would be taken up again as it was
// by the next mount of that device.
void UnmountNow(std::unique_ptr<ScopedMount>& mount, const fs::path& dir, const std::string& device) {
    if (!mount) return;
    RunResult r;
    // A mount can be busy for a moment while another process uses it, so the unmount is repeated
    // until the wait runs out; the error then names the users that fuser finds.
    if (!WaitFor([&] { return (r = Run({"umount", dir.string()})).status == 0; }, kAgentWaitMs))
        throw std::runtime_error("cannot unmount " + dir.string() + ": " + r.err + "; users: " +
                                 Run({"fuser", "-vm", dir.string()}).err);
    mount.reset();  // its own unmount finds nothing left to do
    WaitUntilFree(device);
}

}  // namespace

// Both devices share one image, so what is written through this mount reaches the volume without
// passing m_device. MountThroughOwnDevice must follow to undo it.
void TestVolume::MountThroughSecondDevice() {
    UnmountNow(m_mount, m_mnt, m_device);
    m_second.reset(new LoopDevice(m_dir / "volume.img"));
    m_mount.reset(new ScopedMount(m_second->path(), m_mnt));
}

// Needs a preceding MountThroughSecondDevice, since it reads m_second. Returns false only if the
// volume had to move to another device, in which case device() has a new name.
bool TestVolume::MountThroughOwnDevice(bool reattach) {
    UnmountNow(m_mount, m_mnt, m_second->path());
    m_second.reset();
    bool same = true;
    if (reattach) {
        // Just one of these two owns the attachment: m_loop at first, m_reattached after an
        // earlier reattachment. Releasing both covers either case.
        m_loop.reset();
        m_reattached.reset();
        // A detach waits for the device's last user (udev may look at it meanwhile); until then
        // the device still shows the image, so another backing file means another program took it.
        const fs::path image = fs::canonical(m_dir / "volume.img");
        // For /dev/loop7 this is /sys/block/loop7/loop/backing_file.
        const fs::path backing = fs::path("/sys/block") / fs::path(m_device).filename() / "loop" / "backing_file";
        bool attached = false;
        const bool settled = WaitFor(
            [&] {
                // Asks for the same device by name, so that the volume comes back under the path
                // it had.
                attached = Run({"losetup", m_device, image.string()}).status == 0;
                const std::string shown = boost::algorithm::trim_copy(ReadFile(backing));
                return attached || (!shown.empty() && shown != image.string());
            },
            kAgentWaitMs);
        if (!settled) throw std::runtime_error(m_device + " was neither free nor taken by another program " +
                                               std::to_string(kAgentWaitMs / 1000) + " s after its detach");
        if (attached) {
            m_reattached.reset(new Reattached{m_device});
        } else {
            // Another program took the old device, so any free one is used and the change is
            // reported to the caller.
            m_loop.reset(new LoopDevice(m_dir / "volume.img"));
            m_device = m_loop->path();
            same = false;
        }
    }
    m_mount.reset(new ScopedMount(m_device, m_mnt));
    return same;
}

// The callback gets the path of a second device on the image, with no file system mounted from
// either. The volume is mounted again at the end even if it was not before.
void TestVolume::ChangeOffline(const std::function<void(const std::string& device)>& change, bool readOnly) {
    UnmountNow(m_mount, m_mnt, m_device);
    {
        // The inner scope detaches the second device before the volume's own device is flushed and
        // mounted.
        LoopDevice second(m_dir / "volume.img");
        change(second.path());
    }
    // Blocks the device may still hold from before are not what the image holds now.
    RunOk({"blockdev", "--flushbufs", m_device});
    m_mount.reset(new ScopedMount(m_device, m_mnt, readOnly ? "ro" : ""));
}

// A real unmount and a new mount, not mount's remount option, so the file system's life on the
// device starts anew.
void TestVolume::Remount(bool readOnly) {
    UnmountNow(m_mount, m_mnt, m_device);
    m_mount.reset(new ScopedMount(m_device, m_mnt, readOnly ? "ro" : ""));
}

// The same size and seed give the same bytes. Bytes 0 to 4095 are text, 4096 to 8191 random, and
// so on in turn.
void TestVolume::Write(const std::string& rel, uint64_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    // Half random, half repeated text: compressible and not.
    for (uint64_t i = 0; i < bytes; ++i) data[i] = (i / 4096) % 2 ? static_cast<char>(random()) : "kyt backup "[i % 11];
    fs::create_directories((m_mnt / rel).parent_path());
    WriteFile(m_mnt / rel, data);
}

void TestVolume::WriteText(const std::string& rel, const std::string& text) {
    fs::create_directories((m_mnt / rel).parent_path());
    WriteFile(m_mnt / rel, text);
}

void TestVolume::Sync() { RunOk({"sync", "-f", m_mnt.string()}); }

// The image grows first, then losetup -c makes the loop device take up the new size, and only then
// can resize2fs fill it. True means grown while mounted. After false with offlineNow unset,
// blockCount() already gives the new size although the file system keeps its old one until
// GrowOffline runs.
bool TestVolume::Grow(uint64_t megabytes, bool offlineNow) {
    fs::resize_file(m_dir / "volume.img", megabytes << 20);
    RunOk({"losetup", "-c", m_device});
    m_blockCount = (megabytes << 20) / m_blockSize;
    const RunResult online = Run({"resize2fs", m_device});
    if (online.status == 0) return true;
    // This refusal means that the file system cannot be grown while mounted; another error is a
    // test failure.
    if (online.err.find("Permission denied") == std::string::npos) {
        ADD_FAILURE() << "resize2fs: " << online.out << online.err;
        return false;
    }
    if (offlineNow) GrowOffline();
    return false;
}

void TestVolume::GrowOffline() {
    const bool mounted = m_mount != nullptr;
    unmount();
    // resize2fs refuses to grow an unmounted file system that has not been freshly checked, hence
    // the forced check. Without a size argument it then fills the device.
    RunOk({"e2fsck", "-fp", m_device});
    RunOk({"resize2fs", m_device});
    if (mounted) m_mount.reset(new ScopedMount(m_device, m_mnt));
}

// Keeps the UUID, so the content id stays the same while everything on the volume is new.
void TestVolume::Remake(uint32_t blockSize) {
    const bool mounted = m_mount != nullptr;
    unmount();
    RunOk({"mkfs.ext4", "-q", "-F", "-b", std::to_string(blockSize), "-U", m_contentId, "-E",
           "lazy_itable_init=0,lazy_journal_init=0", "-L", "kyt-backup", m_device});
    m_blockSize = blockSize;
    // Taken from the image's present size, so an earlier growth counts.
    m_blockCount = fs::file_size(m_dir / "volume.img") / blockSize;
    if (mounted) m_mount.reset(new ScopedMount(m_device, m_mnt));
}

void TestVolume::unmount() {
    m_mount.reset();
    WaitUntilFree(m_device);
}

void TestVolume::Populate(unsigned megabytes, unsigned seed) {
    std::mt19937 random(seed);
    uint64_t left = uint64_t(megabytes) << 20;
    for (int i = 0; left > 0; ++i) {
        // Between 1 byte and 1 MiB, capped at what is left, so the unsigned remainder ends at
        // exactly 0 and cannot wrap.
        const uint64_t size = std::min<uint64_t>(left, 1 + random() % (1u << 20));
        const char* dirs[] = {"", "docs/", "docs/old/", "src/"};
        Write(std::string(dirs[i % 4]) + "file" + std::to_string(i), size, seed + i);
        left -= size;
    }
    // From 50 to 1380 bytes: the longer notes need two blocks of 1024 bytes but one of 4096.
    for (int k = 0; k < 20; ++k) WriteText("small/note" + std::to_string(k), std::string(50 + 70 * k, 'a' + k % 26));
    fs::create_symlink("docs/file1", m_mnt / "link-to-file1");
    Sync();
}

BackupOptions BackupOf(const TestVolume& volume, uint32_t compression, const std::string& previousKey) {
    BackupOptions o;
    o.request = MakeBackupRequest(volume.contentId(), compression, 1);
    // Without a previous key the field stays unset rather than being set to an empty string.
    if (!previousKey.empty()) o.request.set_session_key(previousKey);
    return o;
}

std::set<uint64_t> ReceivedBlocks(const BackupResult& r) {
    std::set<uint64_t> out;
    for (const ReceivedBlock& b : r.blocks) out.insert(b.number);
    return out;
}

std::set<uint64_t> BlocksOf(const std::vector<Extent>& extents) {
    std::set<uint64_t> out;
    for (const Extent& e : extents)
        for (uint64_t b = e.start; b < e.start + e.length; ++b) out.insert(b);
    return out;
}

// Joins neighbouring used blocks into runs: used, used, free, used gives {0, 2} and {3, 1}.
std::vector<Extent> UsedExtents(const fs::path& image, uint64_t blockCount) {
    const std::vector<bool> used = DumpE2fsUsed(image, blockCount);
    std::vector<Extent> out;
    for (uint64_t b = 0; b < used.size(); ++b) {
        if (!used[b]) continue;
        if (!out.empty() && out.back().start + out.back().length == b) {
            ++out.back().length;
        } else {
            out.push_back(Extent{b, 1});
        }
    }
    return out;
}

// The checks go from the outside in: no block missing, a consistent file system, the same files,
// the same blocks. A failed one does not stop those after it.
void ExpectRebuiltImage(const BlockStore& store, const std::string& key, const FileTree& expected,
                        const fs::path& snapshotCopy, const std::string& what) {
    SCOPED_TRACE(what);
    TempDir scratch("kyt-rebuilt");
    const fs::path image = scratch / "image";
    const RebuildResult rebuilt = store.RebuildImage(key, image);
    EXPECT_TRUE(rebuilt.complete()) << rebuilt.missing << " blocks missing";
    // -f checks even a file system marked clean, and -n changes nothing, so the image compared
    // below is still the one rebuilt.
    const RunResult fsck = Run({"e2fsck", "-fn", image.string()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    {
        LoopDevice loop(image, true);
        ScopedMount mount(loop.path(), scratch / "mnt", "ro");
        const FileTree got = ReadTree(mount.dir());
        EXPECT_EQ(got.size(), expected.size());
        for (const auto& e : expected) {
            const auto it = got.find(e.first);
            if (it == got.end()) {
                ADD_FAILURE() << e.first << " is missing from the rebuilt image";
            } else if (it->second != e.second) {
                ADD_FAILURE() << e.first << " differs: " << it->second << " instead of " << e.second;
            }
        }
        // The other direction: an excluded or removed file that came back would go unnoticed in
        // the loop above.
        for (const auto& g : got)
            if (!expected.count(g.first)) ADD_FAILURE() << g.first << " should not be in the rebuilt image";
    }
    if (!snapshotCopy.empty()) {
        const std::vector<uint64_t> differing = store.DifferingBlocks(key, snapshotCopy);
        EXPECT_TRUE(differing.empty()) << differing.size() << " allocated blocks differ from the snapshot, the first "
                                       << (differing.empty() ? 0 : differing.front());
    }
}

// Pairs of device and reason, in the order logged.
std::vector<std::pair<std::string, std::string>> Md5FallBacks(const std::vector<net::LogMessage>& logs) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const net::LogMessage& log : logs) {
        if (log.severity() != net::LogMessage::Info) continue;
        if (const auto line = Md5FallBack(log.message())) out.push_back(*line);
    }
    return out;
}

void ExpectFinishedBackup(const BackupResult& r, const TestVolume& volume, const std::string& what) {
    SCOPED_TRACE(what);
    if (!r.ok()) {
        std::string lines;  // what the agent said, for the failure's cause
        for (const net::LogMessage& log : r.logs)
            if (log.severity() != net::LogMessage::Info) lines += "\n  agent: " + log.message();
        ADD_FAILURE() << r.Summary() << lines;
    }
    for (const auto& p : r.problems) ADD_FAILURE() << "peer: " << p;
    EXPECT_TRUE(r.requestOk);
    EXPECT_EQ(r.states, (std::vector<int>{0, 1, 2, 3}));
    // Ends this function when there is no response, as the lines below dereference it; the caller
    // carries on.
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->new_session_key().size(), 56u);
    const net::DeviceInfo& d = r.response->device();
    EXPECT_EQ(d.content_id(), volume.contentId());
    EXPECT_EQ(d.device_path(), volume.device());
    EXPECT_EQ(d.device_size(), volume.blockCount() * volume.blockSize());
    EXPECT_EQ(d.filesystem().block_size(), volume.blockSize());
    EXPECT_EQ(d.filesystem().num_blocks(), volume.blockCount());
    // The count the agent reports must equal the sum of the extents it sent.
    EXPECT_EQ(d.filesystem().num_allocated_blocks(), CountBlocks(r.extents));
    EXPECT_TRUE(r.extentsEnded);
    // A backup that sent no blocks need not report progress or an end of stream.
    if (r.blocksReceived > 0) {
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.progress.back().total_blocks_processed(), r.progress.back().total_blocks_to_process());
        EXPECT_TRUE(r.endOfStream);
    }
    EXPECT_EQ(r.responses.back(), net::CommandResponse::REQUEST_FINISHED);
    EXPECT_TRUE(r.committed);
}

}}  // namespace kyt::test

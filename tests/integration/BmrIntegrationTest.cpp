// The bare-metal restore end to end: the test peer streams an ext4 image's used blocks (raw,
// zlib and QuickLZ mixed, in shuffled messages) to the real kyt-agent, which writes them onto
// a loop device; the target is checked block by block, by e2fsck and by its files.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "tests/engine/EngineTestUtil.h"
#include "tests/integration/AgentFixture.h"
#include "tests/integration/BackupScenario.h"
#include "tools/peer/BlockCodec.h"
#include "tools/peer/RestoreStreamer.h"

using namespace kyt::test;
using kyt::peer::Extent;
using kyt::peer::RestoreOptions;
using kyt::peer::RestoreResult;
using kyt::peer::TransferOutcome;

namespace {

// Shared by the mkfs call, the requests and the offset arithmetic, so the image, the announced
// volume and the checks agree. As kBlocks is 64 bits wide, products such as kBlocks * kBlock
// (67108864) are computed in 64 bits.
const uint32_t kBlock = 4096;
const uint64_t kBlocks = 16384;  // 64 MiB
const std::string kFailed = "An exception occurred during the request. ";

// What a target held before the restore: every block names itself.
std::string OldBlock(uint64_t n) {
    // The tag is repeated as long as a whole copy fits and the tail stays dots. For n = 7 the tag
    // "old block 7 " has 12 characters: 341 copies fill 4092 bytes and 4 dots remain. Different
    // numbers give different blocks, so a block written to the wrong place shows in a comparison.
    std::string block(kBlock, '.');
    const std::string tag = "old block " + std::to_string(n) + " ";
    for (std::size_t i = 0; i + tag.size() <= block.size(); i += tag.size()) block.replace(i, tag.size(), tag);
    return block;
}

// The loop rounds up to whole blocks and the resize cuts the last one, so sizes that are no
// multiple of kBlock work. For 64 MiB less 512 bytes it builds 16384 blocks and keeps 3584 bytes
// of the last.
void WriteOldPattern(const fs::path& image, uint64_t bytes) {
    std::string data;
    for (uint64_t n = 0; n * kBlock < bytes; ++n) data += OldBlock(n);
    data.resize(bytes);
    WriteFile(image, data);
}

// A restore request of the whole test volume onto `target`, announcing `allocCount` blocks.
net::MasterMessage BmrRequestFor(const std::string& target, uint64_t allocCount) {
    // The block count is that of the whole volume even when allocCount is small, so the target
    // must always hold 64 MiB. allocCount is what the agent counts the received blocks against:
    // reaching it finishes the restore even if no message carries the end flag.
    net::MasterMessage request;
    net::BmrRequest* bmr = request.mutable_bmr_request();
    bmr->mutable_target_device()->set_device_type(net::DeviceTypeVolume);
    bmr->mutable_target_device()->set_content_id("");
    bmr->mutable_target_device()->set_device_path(target);
    bmr->mutable_target_device()->set_device_size(0);
    bmr->mutable_target_device()->set_content_type(net::ContentExt4);
    bmr->set_block_size(kBlock);
    bmr->set_block_count(kBlocks);
    bmr->set_alloc_count(allocCount);
    bmr->set_encrypted(false);
    return request;
}

// A block message of `count` blocks from `first`. Block n holds the old pattern of block n + 1,
// so that it differs from what it replaces; the block `badSum` carries the MD5 sum of another block.
net::MasterMessage BlockMessage(uint64_t first, uint64_t count, bool end, uint64_t badSum = UINT64_MAX) {
    // The default badSum of UINT64_MAX matches no block, so all sums are right. With badSum 21,
    // block 21 carries the bytes of OldBlock(22) but the sum of OldBlock(21): the data is
    // well-formed and just the sum check can reject it.
    net::MasterMessage m;
    net::BlockDataStream* s = m.mutable_block_data_stream();
    s->set_is_end_of_stream(end);
    for (uint64_t n = first; n < first + count; ++n) {
        net::BlockData* b = s->add_blocks();
        b->set_block_num(n);
        b->set_block_bytes(OldBlock(n + 1));
        b->set_md5_bytes(kyt::peer::SumBytes(kyt::peer::Md5Of(OldBlock(n == badSum ? n : n + 1))));
    }
    return m;
}

void SendBlocks(kyt::peer::TestPeer& peer, uint64_t first, uint64_t count, bool end) {
    peer.Send(BlockMessage(first, count, end));
}

// A request that any connection serving requests answers (with a listing).
net::MasterMessage ListingRequest(const fs::path& dir) {
    // Tells whether a connection still takes requests: the answer is a file list, which cannot be
    // mistaken for a restore's command response.
    net::MasterMessage m;
    m.mutable_file_list_request()->set_parent_directory(dir.string());
    return m;
}

// One ext4 image with files, its used blocks, and an agent to restore it with.
class BmrIntegrationTest : public testing::Test {
protected:
    // Runs once for all tests of the suite, because filling and formatting the image is the costly
    // part. Without root nothing is built and both pointers stay null, so files(), image() and
    // Used() must not be called then.
    static void SetUpTestSuite() {
        if (!IsRoot()) return;
        s_dir = new TempDir("kyt-bmr-src");
        PopulateTree(files(), 12, 77);
        // The -d option copies the tree into the new file system without mounting it. The size is
        // given in KiB, here 65536k, which makes exactly kBlocks blocks.
        RunOk({"mkfs.ext4", "-q", "-F", "-b", std::to_string(kBlock), "-d", files().string(), image().string(),
               std::to_string(kBlocks * kBlock / 1024) + "k"});
        // Taken after mkfs has written the tree, since these extents decide which blocks are
        // streamed and which the tests expect to stay untouched.
        s_used = new std::vector<Extent>(UsedExtents(image(), kBlocks));
    }
    // Deleting null is harmless, so this also works when the setup returned early.
    static void TearDownTestSuite() {
        delete s_used;
        delete s_dir;
        s_used = nullptr;
        s_dir = nullptr;
    }
    static fs::path files() { return s_dir->path() / "files"; }
    static fs::path image() { return s_dir->path() / "volume.img"; }

    void SetUp() override { KYT_REQUIRE_LOOP(); }

    // A loop device over a target image of `bytes` holding the old pattern.
    std::unique_ptr<LoopDevice> Target(const std::string& name, uint64_t bytes = kBlocks * kBlock) {
        // The image must have its full size before the loop device is attached, as the device
        // takes its size from the file. Calling this again with the same name writes the old
        // pattern anew, which gives each case of a loop a fresh target once the previous device is
        // gone.
        WriteOldPattern(dir / name, bytes);
        return std::unique_ptr<LoopDevice>(new LoopDevice(dir / name));
    }

    // Each call makes its own connection, which ends on return while the agent runs on, so a test
    // can restore several times with one agent. `recovery` has to agree with how the agent was
    // started.
    RestoreResult Restore(RunningAgent& agent, RestoreOptions options, bool recovery = false) {
        auto peer = agent.Connect();
        kyt::peer::HandshakeOptions handshake;
        handshake.expectRecovery = recovery;
        const kyt::peer::HandshakeResult h = peer->Handshake(handshake);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do
        // not compile in a function that returns a result.
        EXPECT_TRUE(h.accepted()) << h.describe();
        kyt::peer::ImageSource source(image(), kBlock, *s_used);
        return kyt::peer::RestoreStreamer(*peer).Run(source, options);
    }

    // The defaults describe a restore that should succeed; tests then change the one option they
    // are about.
    static RestoreOptions Options(const std::string& target) {
        RestoreOptions o;
        o.targetPath = target;
        o.seed = 5;
        return o;
    }

    // Extents are half-open: start 10 with length 4 covers blocks 10 to 13. The linear scan is
    // affordable for the few extents of this small image.
    static bool Used(uint64_t n) {
        for (const Extent& e : *s_used) {
            if (n >= e.start && n < e.start + e.length) return true;
        }
        return false;
    }

    // A member of the fixture, so it outlives the locals of a test body: mounts and loop devices
    // are released before the directory with their images goes.
    TempDir dir{"kyt-bmr"};
    static TempDir* s_dir;
    static std::vector<Extent>* s_used;
};

TempDir* BmrIntegrationTest::s_dir = nullptr;
std::vector<Extent>* BmrIntegrationTest::s_used = nullptr;

// Checks the target in three ways, from bytes to meaning: each block against the source or the old
// pattern, the file system's structure, and the files. Unused blocks must still hold the old
// pattern, which proves that the agent writes nothing beyond what it was sent.
TEST_F(BmrIntegrationTest, UsedBlocksLandAtTheirNumbersAndTheVolumeIsWhole) {
    RunningAgent agent("", {"-x", "-r"});  // recovery mode, as on a rescue system
    auto target = Target("target.img");    // exactly the volume's size
    const RestoreResult r = Restore(agent, Options(target->path()), true);
    ASSERT_TRUE(r.ok()) << r.Summary() << "\n" << agent.Log();
    EXPECT_EQ(r.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_OK,
                                                                        net::CommandResponse::REQUEST_FINISHED}));
    EXPECT_FALSE(r.answeredEarly);
    // Each encoding must have been used at least once, otherwise the byte comparison below would
    // say nothing about its decoder.
    for (uint64_t kind : r.encoded) EXPECT_GT(kind, 0u) << r.Summary();
    EXPECT_GT(r.sent.size(), 100u);

    // Read before anything mounts the target, so the comparison sees just what the restore left
    // there.
    const std::string restored = ReadAt(target->path(), 0, kBlocks * kBlock);
    const std::string source = ReadFile(image());
    uint64_t wrong = 0;
    for (uint64_t n = 0; n < kBlocks; ++n) {
        const std::string want = Used(n) ? source.substr(n * kBlock, kBlock) : OldBlock(n);
        // The counter rises for each differing block, but only the first five are reported, so a
        // restore that went wholly wrong does not flood the output with thousands of failures.
        if (restored.compare(n * kBlock, kBlock, want) != 0 && ++wrong <= 5)
            ADD_FAILURE() << "block " << n << (Used(n) ? " (used)" : " (unused)") << " differs";
    }
    EXPECT_EQ(wrong, 0u);

    // -f checks even a file system marked clean, and -n answers no to every question, so the check
    // changes nothing on the target.
    const RunResult fsck = kyt::test::Run({"e2fsck", "-fn", target->path()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    ScopedMount mount(target->path(), dir / "mnt", "ro");
    // lost+found is made by mkfs and has no counterpart in the source tree, so it would count as a
    // difference.
    const RunResult diff =
        kyt::test::Run({"diff", "-r", "--exclude=lost+found", files().string(), mount.dir().string()});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_TRUE(agent.WaitForLog("Restored " + std::to_string(r.blocksSent) + " blocks onto " + target->path()));
}

// One way to spoil a valid request: `set` alters options that would otherwise succeed, and `line`
// is a part of the error the agent must then log to the peer.
struct Refusal {
    const char* name;
    std::function<void(RestoreOptions&)> set;
    const char* line;
};

// The refusal must come in place of REQUEST_OK, so that the server never starts to stream. One
// agent takes all cases in turn, which also shows that a refused request leaves it able to serve
// the next connection.
TEST_F(BmrIntegrationTest, RefusesATargetItCannotFillBeforeAcceptingAndWritesNothing) {
    RunningAgent agent;
    auto target = Target("target.img");
    // One 512-byte sector short. In whole megabytes, rounded down, 67108352 bytes are 63MB, hence
    // "64MB > 63MB" in the expected line.
    auto small = Target("small.img", kBlocks * kBlock - 512);
    WriteFile(dir / "regular", std::string(kBlocks * kBlock / 16, 'r'));
    const std::string regular = (dir / "regular").string();
    // The last case guards the size arithmetic: 2^62 blocks of 4096 bytes are 2^74 bytes, which
    // wraps to 0 in 64 bits and would fit any target. The expected 18014398509481984MB is 2^54,
    // the true size. The lambdas capture by reference, so `small` and `regular` have to be
    // declared before this list.
    const std::vector<Refusal> cases = {
        {"512 bytes too small", [&](RestoreOptions& o) { o.targetPath = small->path(); },
         "is smaller than the source device (64MB > 63MB), Bare Metal Restore cannot continue"},
        {"missing path", [](RestoreOptions& o) { o.targetPath = "/dev/kyt-no-such-disk"; },
         "Unable to open dest path/dev/kyt-no-such-disk"},
        {"regular file", [&](RestoreOptions& o) { o.targetPath = regular; }, "Could not get size of target device: "},
        {"block size 0", [](RestoreOptions& o) { o.blockSize = 0; }, "cannot take a volume of 0-byte blocks"},
        {"count past 64 bits", [](RestoreOptions& o) { o.blockCount = uint64_t(1) << 62; },
         "is smaller than the source device (18014398509481984MB > 64MB)"},
    };
    // Taken after all targets are set up and before the first request, to be compared once all
    // cases have run.
    const std::string before = ReadFile(dir / "target.img"), smallBefore = ReadFile(dir / "small.img");
    for (const Refusal& c : cases) {
        RestoreOptions o = Options(target->path());
        c.set(o);
        const RestoreResult r = Restore(agent, o);
        EXPECT_EQ(r.outcome, TransferOutcome::Error) << c.name << ": " << r.Summary();
        // Comparing the whole list shows that no REQUEST_OK came before the error.
        EXPECT_EQ(r.responses, std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR})
            << c.name;
        EXPECT_TRUE(r.HasLog(net::LogMessage::Error, c.line)) << c.name << "\n" << agent.Log();
    }
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a failure does not print 64 MiB of data.
    EXPECT_TRUE(ReadFile(dir / "target.img") == before);
    EXPECT_TRUE(ReadFile(dir / "small.img") == smallBefore);
    EXPECT_TRUE(ReadFile(dir / "regular") == std::string(kBlocks * kBlock / 16, 'r'));
}

TEST_F(BmrIntegrationTest, RefusesAMountedTargetOrOneWithAMountedPartition) {
    RunningAgent agent;
    // A volume in use, and a disk whose partition is in use. Both are mounted read-only, so
    // that the file system itself writes nothing while the test compares their bytes.
    auto volume = Target("volume.img");
    RunOk({"mkfs.ext4", "-q", "-F", volume->path()});
    auto disk = Target("disk.img");
    // One Linux partition from sector 2048 to the end of the disk. The partition device has to be
    // added before mkfs can use it.
    RunOk({"sfdisk", "-q", disk->path()}, "label: dos\n2048,,83\n");
    disk->AddPartitions();
    RunOk({"mkfs.ext4", "-q", "-F", disk->partition(1)});
    // The mounts are declared after the loop devices and so are destroyed first: a device is
    // unmounted before it is detached.
    ScopedMount volumeMount(volume->path(), dir / "volume-mnt", "ro");
    ScopedMount partitionMount(disk->partition(1), dir / "partition-mnt", "ro");
    // The second pair names the whole disk as the target but expects the mount point of its
    // partition, so the agent has to look at a disk's partitions too, not just at the device it
    // was given.
    for (const auto& c :
         {std::make_pair(volume->path(), volumeMount.dir()), std::make_pair(disk->path(), partitionMount.dir())}) {
        // The first MiB is 2048 sectors. On the volume it covers the start of the file system, on
        // the disk the partition table and the gap up to the partition.
        const std::string before = ReadAt(c.first, 0, 1 << 20);
        const RestoreResult r = Restore(agent, Options(c.first));
        EXPECT_EQ(r.responses, std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR})
            << r.Summary();
        EXPECT_TRUE(r.HasLog(net::LogMessage::Error,
                             "The destination device " + c.first + " is in use: it is mounted on " + c.second.string()))
            << agent.Log();
        EXPECT_TRUE(ReadAt(c.first, 0, 1 << 20) == before) << c.first << " changed";
    }
}

TEST_F(BmrIntegrationTest, RefusesATargetHeldOpenExclusivelyOrUsedAsSwapAndWritesNothing) {
    RunningAgent agent;
    auto held = Target("held.img");
    auto swap = Target("swap.img");
    RunOk({"mkswap", "-q", swap->path()});
    // Declared after `swap`, so its destructor runs before the loop device is detached, also when
    // an ASSERT leaves the test early.
    struct SwapOff {  // before the loop device goes
        std::string path;
        bool on = false;
        ~SwapOff() {
            if (on) kyt::test::Run({"swapoff", path});
        }
    } swapOff{swap->path()};
    const RunResult swapon = kyt::test::Run({"swapon", swap->path()});
    // Remembered so that swapoff runs only for a swap area that was really turned on.
    swapOff.on = swapon.status == 0;
    // Without O_CREAT, O_EXCL on a block device claims it: Linux refuses further exclusive opens
    // with EBUSY until this descriptor is closed. Plain opens, as for reading the bytes to
    // compare, still work.
    const int fd = ::open(held->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Made after the check of fd, so it never closes -1, and destroyed before `held` is detached.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    std::vector<std::pair<std::string, std::string>> cases = {
        {held->path(), "another program holds it open exclusively"}};
    // A kernel or container that refuses swap on a loop device fails the test, but the case of the
    // exclusive open still runs.
    if (swapOff.on)
        cases.push_back({swap->path(), "it is held by swap on " + swap->path()});
    else
        ADD_FAILURE() << "swapon on a loop device failed here: " << swapon.err;
    for (const auto& c : cases) {
        const std::string before = ReadAt(c.first, 0, 1 << 20);
        const RestoreResult r = Restore(agent, Options(c.first));
        EXPECT_EQ(r.responses, std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR})
            << r.Summary();
        EXPECT_TRUE(r.HasLog(net::LogMessage::Error, "The destination device " + c.first + " is in use: " + c.second +
                                                         ", Bare Metal Restore cannot continue"))
            << agent.Log();
        EXPECT_TRUE(ReadAt(c.first, 0, 1 << 20) == before) << c.first << " changed";
    }
}

TEST_F(BmrIntegrationTest, TheDeviceIsHeldExclusivelyDuringTheTransferAndFreeAfterTheAnswer) {
    RunningAgent agent;
    auto target = Target("target.img");
    auto peer = agent.ConnectAuthenticated();
    peer->Send(BmrRequestFor(target->path(), 32));
    ASSERT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_OK);
    // Half of the 32 blocks announced: the agent has to keep the restore open and wait for more,
    // which gives the test a moment to probe the device.
    SendBlocks(*peer, 0, 16, false);
    // Block 0 changes from the old pattern of 0 to that of 1 once the first batch is written, so
    // from here on the agent surely has the device open.
    ASSERT_TRUE(WaitFor([&] { return ReadAt(target->path(), 0, kBlock) == OldBlock(1); }, kAgentWaitMs)) << agent.Log();
    EXPECT_EQ(::open(target->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EBUSY);
    // The end flag stays false; the restore finishes because 16 + 16 reaches the announced 32.
    SendBlocks(*peer, 16, 16, false);
    ASSERT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_FINISHED);
    // Opened at once, without waiting: the agent must release the device before it sends
    // REQUEST_FINISHED, as a server may use the target as soon as it has the answer.
    const int fd = ::open(target->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
}

// Both runs send 32 of 1000 announced blocks and differ in how the stream ends: a last message
// with blocks is accepted as an early end, while a separate end message without blocks is an
// error.
TEST_F(BmrIntegrationTest, AStreamEndedEarlyLogsTheBlocksWrittenAndAnEmptyEndFailsIt) {
    RunningAgent agent;
    for (const bool emptyEnd : {false, true}) {
        SCOPED_TRACE(emptyEnd ? "an empty end" : "an end with blocks");
        auto target = Target(emptyEnd ? "empty-end.img" : "early-end.img");
        auto peer = agent.ConnectAuthenticated();
        peer->Send(BmrRequestFor(target->path(), 1000));
        ASSERT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_OK);
        SendBlocks(*peer, 0, 16, false);
        // The end flag goes with these blocks in the first run; in the second it follows alone as
        // message 3, the number expected in the log.
        SendBlocks(*peer, 16, 16, !emptyEnd);
        if (emptyEnd) {
            net::MasterMessage end;
            end.mutable_block_data_stream()->set_is_end_of_stream(true);
            peer->Send(end);
        }
        EXPECT_EQ(peer->ReceiveResponse().last().command_response().response(),
                  emptyEnd ? net::CommandResponse::REQUEST_ERROR : net::CommandResponse::REQUEST_FINISHED);
        // The count logged is what is on the device: a batch still decoding when the run fails
        // is not written.
        uint64_t onDevice = 0;
        // Each comparison adds 0 or 1. Block n counts as written when it holds the pattern of n +
        // 1, which is what BlockMessage sends.
        for (uint64_t n = 0; n < 32; ++n) onDevice += ReadAt(target->path(), n * kBlock, kBlock) == OldBlock(n + 1);
        // Block 32 is the first one not sent and must still hold its old pattern.
        EXPECT_TRUE(ReadAt(target->path(), 32 * kBlock, kBlock) == OldBlock(32));
        if (emptyEnd) {
            EXPECT_TRUE(agent.WaitForLog("Bare Metal Restore onto " + target->path() +
                                         " failed: block message 3: it ends the stream without blocks after 32 of "
                                         "the 1000 blocks announced (" +
                                         std::to_string(onDevice) + " of 1000 blocks written)"))
                << agent.Log();
        } else {
            EXPECT_EQ(onDevice, 32u);
            EXPECT_TRUE(agent.WaitForLog("The server ended the block stream after 32 of the 1000 blocks it announced"))
                << agent.Log();
            EXPECT_TRUE(agent.WaitForLog("Restored 32 blocks onto " + target->path())) << agent.Log();
        }
        // A timeout of 0 looks at the log as it stands, which is enough because the closing line
        // of this run has been waited for above.
        EXPECT_FALSE(agent.WaitForLog("Restored 1000 blocks", 0));
    }
}

TEST_F(BmrIntegrationTest, ACorruptBlockFailsTheRestoreAndItsMessageIsNotWritten) {
    RunningAgent agent;
    auto target = Target("target.img");
    RestoreOptions o = Options(target->path());
    // A block from the middle of the volume, known to be in use and therefore sent. An extent with
    // start 100 and length 9 would give block 104.
    const Extent& middle = (*s_used)[s_used->size() / 2];
    const uint64_t bad = middle.start + middle.length / 2;
    o.corruptZlibBlock = bad;
    const RestoreResult r = Restore(agent, o);
    EXPECT_EQ(r.outcome, TransferOutcome::Error) << r.Summary();
    // The damage shows only when the block is decoded, so the request has already been accepted
    // and the error comes second.
    EXPECT_EQ(r.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_OK,
                                                                        net::CommandResponse::REQUEST_ERROR}));
    EXPECT_TRUE(r.HasLog(net::LogMessage::Error, "block " + std::to_string(bad) + " does not decode")) << agent.Log();
    EXPECT_TRUE(r.HasLog(net::LogMessage::Error, kFailed)) << agent.Log();
    // Looks up the message that carried the bad block and expects the old pattern for all its
    // blocks: a message is written whole or not at all. `found` keeps the test from passing when
    // no message matched and nothing was compared.
    bool found = false;
    for (const auto& chunk : r.sent) {
        if (bad < chunk.first || bad >= chunk.first + chunk.count) continue;
        found = true;
        for (uint64_t n = chunk.first; n < chunk.first + chunk.count; ++n)
            EXPECT_TRUE(ReadAt(target->path(), n * kBlock, kBlock) == OldBlock(n)) << "block " << n << " was written";
    }
    EXPECT_TRUE(found) << r.Summary();
}

TEST_F(BmrIntegrationTest, NothingToSendIsAcceptedAndFinishedAtOnce) {
    RunningAgent agent;
    auto target = Target("target.img");
    RestoreOptions o = Options(target->path());
    // With no blocks announced the agent must not wait for a stream message: it accepts and
    // finishes by itself.
    o.allocCount = 0;
    const RestoreResult r = Restore(agent, o);
    EXPECT_TRUE(r.ok()) << r.Summary();
    EXPECT_EQ(r.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_OK,
                                                                        net::CommandResponse::REQUEST_FINISHED}));
    EXPECT_EQ(r.blocksSent, 0u);
    std::string old;
    // 256 blocks of 4096 bytes make up the 1 MiB read back below.
    for (uint64_t n = 0; n < 256; ++n) old += OldBlock(n);
    EXPECT_TRUE(ReadAt(target->path(), 0, 1 << 20) == old);
}

TEST_F(BmrIntegrationTest, APeerThatLeavesHalfwayLeavesTheAgentServing) {
    RunningAgent agent;
    auto target = Target("target.img");
    RestoreOptions o = Options(target->path());
    // Well inside the stream: a full restore with the same seed takes more than 100 messages, as
    // the first test checks.
    o.disconnectAfterMessages = 60;
    const RestoreResult r = Restore(agent, o);
    EXPECT_EQ(r.outcome, TransferOutcome::Disconnected) << r.Summary();
    // Waited for, since the agent notices the closed connection in its own time. The next restore
    // needs the device released by then.
    EXPECT_TRUE(agent.WaitForLog("failed: the server closed the connection")) << agent.Log();

    // The next connection restores the whole volume.
    const RestoreResult again = Restore(agent, Options(target->path()));
    EXPECT_TRUE(again.ok()) << again.Summary() << "\n" << agent.Log();
    EXPECT_EQ(kyt::test::Run({"e2fsck", "-fn", target->path()}).status, 0);
    // An exit status of 0 shows that the aborted transfer did not bring the agent down or spoil
    // its orderly end.
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(BmrIntegrationTest, SigtermWhileTheAgentWaitsForBlocksEndsItPromptly) {
    RunningAgent agent;
    auto target = Target("target.img");
    auto peer = agent.ConnectAuthenticated();
    // The loop below sends 32 messages, from blocks 0 to 496, so 512 of the 1000 blocks. The agent
    // is left waiting for the other 488 on a connection that stays open.
    peer->Send(BmrRequestFor(target->path(), 1000));
    ASSERT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_OK);
    // Half of the blocks, then silence.
    for (uint64_t first = 0; first < 500; first += 16) SendBlocks(*peer, first, 16, false);
    // Makes sure that the signal arrives during the transfer and not before the agent has begun to
    // write.
    ASSERT_TRUE(WaitFor([&] { return ReadAt(target->path(), 0, kBlock) == OldBlock(1); }, kAgentWaitMs));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Stop(kAgentWaitMs), 0) << agent.Log();
    // The stop has its own timeout; this tighter limit of five seconds is what "promptly" means
    // here. The steady clock is not moved by changes of the system time.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

}  // namespace

namespace {

// A restore that fails before the end of a stream of several messages answers REQUEST_ERROR
// and ends the connection in order: the rest of the stream, and a request sent behind it, are
// never read as requests. A stream read to its end before it failed keeps the connection, and
// the server's next request is answered.
TEST_F(BmrIntegrationTest, AFailureBeforeTheEndOfTheStreamEndsTheConnectionInOrder) {
    RunningAgent agent;
    // `stream` is prepared in full so that it can be sent without reading in between.
    // `connectionKept` is true where the failure comes with or after the message that ends the
    // stream, as no block data is then left to be taken for a request.
    struct Case {
        const char* name;
        uint64_t allocCount;
        std::vector<net::MasterMessage> stream;
        std::string line;
        bool connectionKept;
    };
    std::vector<Case> cases;
    {
        Case c{"a mismatched block in the second of six messages", 96, {}, "its MD5 sum does not match", false};
        // Block 21 lies in the second message (16 to 31), so four more messages follow the
        // failure. The sixth carries the end flag and completes the 96 blocks announced.
        for (uint64_t i = 0; i < 6; ++i) c.stream.push_back(BlockMessage(i * 16, 16, i == 5, i == 1 ? 21 : UINT64_MAX));
        cases.push_back(c);
    }
    {
        Case c{"a block past the device in the second of six messages", 96, {}, "reach past the restored extent", false};
        // The second message starts at 16384 - 8 = 16376 and runs to 16391, so its first eight
        // blocks fit and its last eight lie past the end of the volume.
        for (uint64_t i = 0; i < 6; ++i) c.stream.push_back(BlockMessage(i == 1 ? kBlocks - 8 : i * 16, 16, i == 5));
        cases.push_back(c);
    }
    // Block 15 is the last of the single message, which also carries the end flag: the stream has
    // been read to its end when the sum fails.
    cases.push_back({"a one-message stream that fails on its last block", 16, {BlockMessage(0, 16, true, 15)},
                     "its MD5 sum does not match", true});
    {
        Case c{"an empty early end", 1000, {BlockMessage(0, 16, false)}, "it ends the stream without blocks", true};
        net::MasterMessage end;
        end.mutable_block_data_stream()->set_is_end_of_stream(true);
        c.stream.push_back(end);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so no case sees blocks left by the one before.
        auto target = Target("target.img");
        auto peer = agent.ConnectAuthenticated();
        peer->Send(BmrRequestFor(target->path(), c.allocCount));
        ASSERT_EQ(peer->ReceiveResponse().last().command_response().response(), net::CommandResponse::REQUEST_OK);
        // The stream goes out whole before anything is read, as a server that streams does.
        for (const auto& m : c.stream) peer->Send(m);
        if (c.connectionKept) {
            const kyt::peer::Collected error = peer->ReceiveResponse();
            EXPECT_EQ(error.last().command_response().response(), net::CommandResponse::REQUEST_ERROR);
            // Sent after the error has been received, on the same connection, as a server going on
            // with its work would do.
            peer->Send(ListingRequest(dir.path()));
            const kyt::peer::Collected listing =
                peer->ReceiveUntil([](const net::MasterMessage& m) { return m.has_file_list(); });
            EXPECT_TRUE(listing.last().has_file_list());
            // Nothing may follow the listing, such as a second error for the failed restore.
            EXPECT_TRUE(peer->Idle());
        } else {
            peer->Send(ListingRequest(dir.path()));  // behind the stream, without waiting
            const ConnectionEnd end = ReadUntilClosed(*peer, kyt::peer::kPeerTimeout);
            // Exactly one answer: the leftover block messages must not each draw an error of their
            // own.
            EXPECT_EQ(end.responses(), std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR});
            EXPECT_FALSE(end.HasData()) << "the request behind the stream was answered";
            EXPECT_TRUE(end.closed) << end.detail;
            // Closing a TCP socket with unread input sends a reset, which can cost the peer an
            // answer it has not read yet. The agent therefore has to take in what is left of the
            // stream before it closes.
            EXPECT_FALSE(end.reset) << end.detail;
        }
        EXPECT_TRUE(agent.WaitForLog(c.line)) << agent.Log();
    }
    // The agent serves on.
    auto peer = agent.ConnectAuthenticated();
    // A new connection after four failed restores, two of which ended theirs, shows that the
    // failures stay confined to their connections.
    peer->Send(ListingRequest(dir.path()));
    EXPECT_TRUE(peer->ReceiveUntil([](const net::MasterMessage& m) { return m.has_file_list(); }).last().has_file_list());
}

}  // namespace

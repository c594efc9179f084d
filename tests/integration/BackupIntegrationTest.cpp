// The block backup end to end: kyt-agent-emu outside developer mode (emulated snapshots, real
// change records) and the test peer as the backup server, on ext4 loop volumes. Full backups
// in every compression and block size, incrementals through a mounted volume, an MD5 backup
// after a restart, exclusions (also dropped again, or a file renamed out of them), a volume
// grown between backups or made again with another block size, the integrity check, MySQL
// quiescing against a private MariaDB, the ways a backup ends early (busy, disconnect, SIGTERM,
// unknown volume), and a bare-metal restore of a full + incremental backup onto a blank device.
// Every finished backup is judged by the image the peer rebuilds from its store.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <cstring>
#include <ctime>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/emu/EmuTestUtil.h"
#include "tests/integration/BackupScenario.h"
#include "tests/mysql/MariaDbFixture.h"
#include "tests/support/FuseMount.h"
#include "tests/support/OwnedFiles.h"
#include "tools/peer/FileExchange.h"
#include "tools/peer/RestoreStreamer.h"

using namespace kyt::test;
using namespace kyt::peer;

namespace {

const std::string kWhole = "An exception occurred during the request. ";

std::string ReadBlock(const fs::path& file, uint64_t block, uint32_t size) {
    std::ifstream in(file.string(), std::ios::binary);
    std::string data(size, '\0');
    in.seekg(static_cast<std::streamoff>(block * size));
    in.read(&data[0], size);
    if (!in) data.clear();
    return data;
}

// The allocated blocks of `now` whose bytes differ in `before` or that were not allocated there.
std::set<uint64_t> ChangedBlocks(const std::vector<Extent>& now, const fs::path& nowImage,
                                 const std::vector<Extent>& before, const fs::path& beforeImage, uint32_t size) {
    std::set<uint64_t> out;
    const std::set<uint64_t> was = BlocksOf(before);
    for (uint64_t b : BlocksOf(now))
        if (!was.count(b) || ReadBlock(nowImage, b, size) != ReadBlock(beforeImage, b, size)) out.insert(b);
    return out;
}

// The inode owning each block, as debugfs's icheck reports it (0 for blocks of no inode).
std::map<uint64_t, uint64_t> BlockOwners(const fs::path& image, const std::set<uint64_t>& blocks) {
    std::string command = "icheck";
    for (uint64_t b : blocks) command += " " + std::to_string(b);
    const std::string out = RunOk({"debugfs", "-R", command, image.string()});
    std::map<uint64_t, uint64_t> owners;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        uint64_t block = 0;
        std::string owner;
        if (!(fields >> block >> owner)) continue;
        owners[block] = owner[0] == '<' ? 0 : std::stoull(owner);
    }
    return owners;
}

bool Mounted(const std::string& what) {
    return ReadFile("/proc/self/mounts").find(what) != std::string::npos;
}

// Where the agent mounts the snapshot of a volume.
std::string SnapshotMountOf(const TestVolume& volume) {
    return "/var/quorvel/kyt/kyt_" + volume.device().substr(volume.device().rfind('/') + 1) + " ";
}

class BackupEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_LOOP();
    }

    TempDir work{"kyt-backup-work"};
    TempDir storeDir{"kyt-backup-store"};
};

}  // namespace

TEST_F(BackupEndToEnd, FullBackupsInEveryCompressionAndBlockSize) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(12, 1);
    const FileTree tree = volume.Tree();

    const char* names[] = {"none", "zlib", "QuickLZ"};
    for (uint32_t compression : {0u, 1u, 2u}) {
        const std::string what = std::string("4 KiB blocks, ") + names[compression];
        BlockStore store(storeDir / names[compression]);
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, compression));
        ExpectFinishedBackup(r, volume, what);
        // No previous session: compared by MD5, and the peer holds no sums, so every used
        // block comes once; the extents are the used-block runs of the snapshot.
        EXPECT_TRUE(r.needMd5s()) << what;
        EXPECT_FALSE(r.md5Exchanges.empty()) << what;
        const fs::path copy = emu.LatestCopy();
        const std::vector<Extent> used = UsedExtents(copy, volume.blockCount());
        EXPECT_EQ(r.extents, used) << what;
        EXPECT_EQ(ReceivedBlocks(r), BlocksOf(used)) << what;
        EXPECT_EQ(r.blocksReceived, CountBlocks(used)) << what;
        const bool anyCompressed =
            std::any_of(r.blocks.begin(), r.blocks.end(), [](const ReceivedBlock& b) { return b.compressed; });
        EXPECT_EQ(anyCompressed, compression != 0) << what;
        if (compression != 0) {
            EXPECT_LT(r.storedBytes, r.rawBytes * 3 / 4) << what;
        }
        ExpectRebuiltImage(store, r.newKey(), tree, copy, what);
        fs::remove(copy);
    }

    // A seed sends every used block without asking for sums.
    {
        BlockStore store(storeDir / "seed");
        BackupOptions o = BackupOf(volume, 2);
        o.request.set_is_seed(true);
        const BackupResult r = BackupServer(*peer, &store).Run(o);
        ExpectFinishedBackup(r, volume, "seed");
        EXPECT_FALSE(r.needMd5s());
        EXPECT_TRUE(r.md5Exchanges.empty());
        EXPECT_EQ(r.blocksReceived, CountBlocks(r.extents));
        ExpectRebuiltImage(store, r.newKey(), tree, emu.LatestCopy(), "seed");
        fs::remove(emu.LatestCopy());
    }

    // 1 KiB blocks, more than 65536 of them (the map is read in two chunks).
    {
        TestVolume small(80, 1024);
        ASSERT_GT(small.blockCount(), 65536u);
        small.Populate(30, 2);
        BlockStore store(storeDir / "1k");
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(small, 2));
        ExpectFinishedBackup(r, small, "1 KiB blocks");
        const fs::path copy = emu.LatestCopy();
        const std::vector<Extent> used = UsedExtents(copy, small.blockCount());
        EXPECT_EQ(r.extents, used);
        EXPECT_EQ(ReceivedBlocks(r), BlocksOf(used));
        ExpectRebuiltImage(store, r.newKey(), small.Tree(), copy, "1 KiB blocks");
    }
}

TEST_F(BackupEndToEnd, IncrementalsFollowTheWritesAndARestartComparesByMd5) {
    REQUIRE_TRACEFS();
    std::unique_ptr<EmuAgent> emu(new EmuAgent(work.path()));
    auto peer = emu->Connect();
    TestVolume volume(32, 4096);
    volume.Populate(8, 3);
    BlockStore store(storeDir.path());
    const uint32_t bs = volume.blockSize();

    const BackupResult full = BackupServer(*peer, &store).Run(BackupOf(volume));
    ExpectFinishedBackup(full, volume, "full");
    const fs::path fullCopy = emu->LatestCopy();
    ExpectRebuiltImage(store, full.newKey(), volume.Tree(), fullCopy, "full");

    // Written through the mount: a file rewritten in part, a new one, one removed, one grown.
    volume.Write("docs/file1", 300000, 99);
    volume.Write("new/added.bin", 1 << 20, 7);
    fs::remove(volume.mnt() / "src/file3");
    volume.WriteText("small/note3", std::string(9000, 'z'));
    volume.Sync();
    const FileTree second = volume.Tree();
    const BackupResult incr = BackupServer(*peer, &store).Run(BackupOf(volume, 2, full.newKey()));
    ExpectFinishedBackup(incr, volume, "incremental");
    EXPECT_FALSE(incr.needMd5s());
    EXPECT_TRUE(incr.md5Exchanges.empty());
    const fs::path incrCopy = emu->LatestCopy();
    // Every block that changed or became allocated is sent; little else (the blocks that
    // freezing and mounting the snapshot rewrote).
    const std::set<uint64_t> changed = ChangedBlocks(incr.extents, incrCopy, full.extents, fullCopy, bs);
    const std::set<uint64_t> sent = ReceivedBlocks(incr);
    for (uint64_t b : changed) EXPECT_TRUE(sent.count(b)) << "changed block " << b << " was not sent";
    EXPECT_LT(sent.size(), changed.size() + 64);
    EXPECT_LT(sent.size(), CountBlocks(incr.extents) / 4);
    ExpectRebuiltImage(store, incr.newKey(), second, incrCopy, "full + incremental");
    fs::remove(fullCopy);

    // Nothing written: only metadata blocks come, no block of any file or directory.
    const BackupResult third = BackupServer(*peer, &store).Run(BackupOf(volume, 2, incr.newKey()));
    ExpectFinishedBackup(third, volume, "no change");
    EXPECT_FALSE(third.needMd5s());
    const fs::path thirdCopy = emu->LatestCopy();
    EXPECT_LT(third.blocksReceived, 32u);
    for (const auto& owner : BlockOwners(thirdCopy, ReceivedBlocks(third)))
        EXPECT_LT(owner.second, 11u) << "block " << owner.first << " of inode " << owner.second << " was sent";
    ExpectRebuiltImage(store, third.newKey(), second, thirdCopy, "no change");
    fs::remove(incrCopy);

    // The agent restarts (its sessions are gone) and a file changes meanwhile, untracked: the
    // backup with the old key compares by MD5 and sends exactly the blocks whose sums differ
    // from the peer's image of the previous backup.
    peer.reset();
    EXPECT_EQ(emu->agent().Stop(kAgentWaitMs), 0);
    emu.reset();
    const fs::path previousImage = storeDir / "previous.img";
    ASSERT_TRUE(store.RebuildImage(third.newKey(), previousImage).complete());
    volume.Write("docs/file1", 100000, 5);
    volume.Sync();
    emu.reset(new EmuAgent(work.path()));
    peer = emu->Connect();
    const BackupResult afterRestart = BackupServer(*peer, &store).Run(BackupOf(volume, 2, third.newKey()));
    ExpectFinishedBackup(afterRestart, volume, "after a restart");
    EXPECT_TRUE(afterRestart.needMd5s());
    const fs::path lastCopy = emu->LatestCopy();
    EXPECT_EQ(ReceivedBlocks(afterRestart),
              ChangedBlocks(afterRestart.extents, lastCopy, third.extents, previousImage, bs));
    ExpectRebuiltImage(store, afterRestart.newKey(), volume.Tree(), lastCopy, "after a restart");
}

TEST_F(BackupEndToEnd, ExcludedFilesAreLeftOutOfTheSnapshotOnly) {
    REQUIRE_TRACEFS();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(6, 4);
    for (const char* f : {"cache/a.tmp", "cache/b.tmp", "logs/x.log", "logs/sub/y.log", "secret/inner/data.bin"})
        volume.Write(f, 200000, 17);
    volume.WriteText("cache/keep.txt", "kept");
    volume.WriteText("logs/sub/keep.txt", "kept too");
    volume.WriteText("logs/sub.log.d/keep", "a directory whose name does not match");
    volume.Sync();
    const std::string m = volume.mnt().string();
    const std::vector<std::pair<std::string, bool>> patterns = {
        {m + "/cache/*.tmp", false}, {m + "/logs/*.log", true}, {m + "/secret", false}};
    auto excluding = [&](const std::string& key) {
        BackupOptions o = BackupOf(volume, 2, key);
        for (const auto& p : patterns) {
            net::FileExclusion* x = o.request.add_file_exclusions();
            x->set_exclusion_pattern(p.first);
            x->set_is_recursive(p.second);
            x->set_is_advanced(false);
        }
        return o;
    };
    auto withoutExcluded = [&](FileTree tree) {
        for (const char* gone : {"/cache/a.tmp", "/cache/b.tmp", "/cache/new.tmp", "/logs/x.log", "/logs/sub/y.log",
                                 "/secret", "/secret/inner", "/secret/inner/data.bin"})
            tree.erase(gone);
        return tree;
    };

    BlockStore store(storeDir.path());
    const FileTree live = volume.Tree();
    const BackupResult full = BackupServer(*peer, &store).Run(excluding(""));
    ExpectFinishedBackup(full, volume, "with exclusions");
    ASSERT_TRUE(full.response);
    std::vector<std::string> recorded(full.response->paths_excluded().begin(), full.response->paths_excluded().end());
    EXPECT_EQ(recorded, (std::vector<std::string>{patterns[0].first, patterns[1].first, patterns[2].first}));
    EXPECT_EQ(full.response->default_paths_excluded_size(), 0);
    EXPECT_EQ(volume.Tree(), live) << "the live volume changed";
    ExpectRebuiltImage(store, full.newKey(), withoutExcluded(live), emu.LatestCopy(), "with exclusions");
    fs::remove(emu.LatestCopy());

    // Afterwards an excluded file grows, a new one matches, a kept one changes: the
    // incremental with the same exclusions stays consistent.
    volume.Write("cache/a.tmp", 400000, 18);
    volume.Write("cache/new.tmp", 100000, 19);
    volume.WriteText("cache/keep.txt", "kept, and changed");
    volume.Sync();
    const BackupResult incr = BackupServer(*peer, &store).Run(excluding(full.newKey()));
    ExpectFinishedBackup(incr, volume, "incremental with exclusions");
    EXPECT_FALSE(incr.needMd5s());
    ExpectRebuiltImage(store, incr.newKey(), withoutExcluded(volume.Tree()), emu.LatestCopy(),
                       "incremental with exclusions");
}

TEST_F(BackupEndToEnd, IntegrityCheckDecidesWhetherTheNextBackupComparesByMd5) {
    REQUIRE_TRACEFS();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(6, 5);
    BlockStore store(storeDir.path());
    auto verified = [&](const std::string& key, IntegrityAnswers answers, std::set<uint64_t> altered = {}) {
        BackupOptions o = BackupOf(volume, 2, key);
        o.request.set_verify_integrity(true);
        o.integrityAnswers = answers;
        o.alterIntegritySums = std::move(altered);
        return BackupServer(*peer, &store).Run(o);
    };
    const uint64_t exchanges = (volume.blockCount() + 99) / 100;

    const BackupResult matching = verified("", IntegrityAnswers::Sums);
    ExpectFinishedBackup(matching, volume, "matching sums");
    EXPECT_EQ(matching.integrityExchanges.size(), exchanges);
    EXPECT_TRUE(matching.HasLog(net::LogMessage::Info, "Verifying replication consistency..."));
    EXPECT_FALSE(matching.HasLog(net::LogMessage::Warn, "Data integrity may be compromised."));

    volume.WriteText("small/note1", "changed");
    volume.Sync();
    ASSERT_FALSE(matching.extents.empty());
    const uint64_t altered = matching.extents.back().start;
    const BackupResult mismatch = verified(matching.newKey(), IntegrityAnswers::Sums, {altered});
    ExpectFinishedBackup(mismatch, volume, "one altered sum");
    EXPECT_FALSE(mismatch.needMd5s()) << "matching sums leave the next backup incremental";
    EXPECT_TRUE(mismatch.HasLog(net::LogMessage::Warn,
                                "Data integrity may be compromised.  MD5 mismatch on block " + std::to_string(altered)));
    EXPECT_TRUE(mismatch.HasLog(net::LogMessage::Warn, "At least one inconsistency was detected in the replication."));

    for (IntegrityAnswers answers : {IntegrityAnswers::Empty, IntegrityAnswers::NotABlockStream}) {
        const BackupResult r = verified(mismatch.newKey(), answers);
        ExpectFinishedBackup(r, volume, "empty answers");
        EXPECT_TRUE(r.needMd5s()) << "the inconsistency found before forces MD5 sums";
        EXPECT_EQ(r.integrityExchanges.size(), exchanges);
        ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), "after empty answers");
        fs::remove(emu.LatestCopy());
    }
}

TEST_F(BackupEndToEnd, MySQLTablesStayLockedWhileTheSnapshotIsTaken) {
    ASSERT_TRUE(fs::exists(kInstalledMySQLUtil))
        << "the MySQL utility stand-in is not installed; run tools/install-mysql-util.sh BUILD_DIR";
    const std::string password = "qu13sce-Pw";
    PrivateMariaDb db;
    {
        auto root = db.Root();
        ASSERT_EQ(root->Exec("CREATE DATABASE shop"), 0u);
        ASSERT_EQ(root->Exec("CREATE TABLE shop.items (id INT PRIMARY KEY) ENGINE=InnoDB"), 0u);
        for (const char* host : {"%", "localhost"}) {
            const std::string account = std::string("'bk'@'") + host + "'";
            ASSERT_EQ(root->Exec("CREATE USER " + account + " IDENTIFIED BY '" + password + "'"), 0u);
            ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO " + account), 0u);
        }
    }
    auto withDb = [&](const TestVolume& v, const std::string& pass) {
        BackupOptions o = BackupOf(v, 2);
        net::DatabaseInfo* d = o.request.add_db_info();
        d->set_type(net::DatabaseInfo::MySQL);
        d->set_port(db.port());
        d->set_login("bk");
        d->set_pass(pass);
        d->add_databases("shop");
        return o;
    };
    auto commands = [&] {
        std::vector<std::string> out;
        for (const std::string& line : db.UtilCallLog())
            if (line.compare(0, 8, "release ") != 0) out.push_back(line);
        fs::remove(MySQLUtilCallLog(db.port()));
        return out;
    };
    auto insert = [&](int id) {
        auto client = MariaDbClient::Connect(db.port(), "", "root", "");
        client->Exec("SET SESSION lock_wait_timeout = 1");
        return client->Exec("INSERT INTO shop.items VALUES (" + std::to_string(id) + ")");
    };
    const std::string p = " port=" + std::to_string(db.port()) + " exit=";

    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(4, 6);
    BlockStore store(storeDir.path());

    // Once the tables are locked the agent is held still, inside the snapshot phase, while
    // an INSERT tries its luck.
    std::atomic<bool> done{false};
    unsigned insertDuringSnapshot = 0;
    bool unlockedBeforeInsert = false;
    std::thread watcher([&] {
        while (!done) {
            const std::string log = ReadFile(MySQLUtilCallLog(db.port()));
            if (log.find("flock" + p) != std::string::npos) {
                ::kill(emu.agent().process().pid(), SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                unlockedBeforeInsert = ReadFile(MySQLUtilCallLog(db.port())).find("unlock") != std::string::npos;
                insertDuringSnapshot = insert(1);
                ::kill(emu.agent().process().pid(), SIGCONT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const BackupResult locked = BackupServer(*peer, &store).Run(withDb(volume, password));
    done = true;
    watcher.join();
    ExpectFinishedBackup(locked, volume, "with MySQL");
    EXPECT_FALSE(unlockedBeforeInsert);
    EXPECT_EQ(insertDuringSnapshot, 1205u) << "an INSERT while the tables are locked waits and fails";
    EXPECT_EQ(commands(), (std::vector<std::string>{"flush" + p + "0", "flush" + p + "0", "flush" + p + "0",
                                                    "flock" + p + "0", "unlock" + p + "0"}));
    EXPECT_EQ(insert(2), 0u) << "writable after the backup";
    ExpectRebuiltImage(store, locked.newKey(), volume.Tree(), emu.LatestCopy(), "with MySQL");

    // A wrong password: each failed command is named in a warning; the backup finishes.
    const BackupResult wrong = BackupServer(*peer, &store).Run(withDb(volume, "not-the-password"));
    ExpectFinishedBackup(wrong, volume, "wrong MySQL password");
    const std::string port = std::to_string(db.port());
    EXPECT_TRUE(wrong.HasLog(net::LogMessage::Warn, "The MySQL flush command failed for the server on port " + port));
    EXPECT_TRUE(wrong.HasLog(net::LogMessage::Warn, "The MySQL flush and lock command failed for the server on port " + port));
    EXPECT_TRUE(wrong.HasLog(net::LogMessage::Warn, "The MySQL unlock command failed for the server on port " + port +
                                                        " (status 256); its tables were not locked for the snapshot."));
    EXPECT_EQ(commands().size(), 5u);

    // A failure after the lock (a volume that is not mounted cannot be snapshotted): the
    // tables are unlocked once, and no answer but the error lines comes.
    TestVolume unmounted(16, 4096, false);
    BackupOptions failing = withDb(unmounted, password);
    const BackupResult failed = BackupServer(*peer, &store).Run(failing);
    EXPECT_EQ(failed.outcome, TransferOutcome::RequestFailed) << failed.Summary();
    EXPECT_TRUE(failed.responses.empty());
    EXPECT_TRUE(failed.HasLog(net::LogMessage::Error, "An error occurred while backing up the device.  "));
    EXPECT_EQ(commands(), (std::vector<std::string>{"flush" + p + "0", "flush" + p + "0", "flush" + p + "0",
                                                    "flock" + p + "0", "unlock" + p + "0"}));
    EXPECT_EQ(insert(3), 0u);

    // No password in any line, sent or written.
    for (const BackupResult* r : {&locked, &wrong, &failed})
        for (const auto& l : r->logs) EXPECT_EQ(l.message().find(password), std::string::npos) << l.message();
    EXPECT_EQ(emu.agent().Log().find(password), std::string::npos);
    EXPECT_EQ(emu.agent().Log().find("not-the-password"), std::string::npos);
}

TEST_F(BackupEndToEnd, BusyDisconnectAndUnknownVolumeLeaveTheNextBackupAdmitted) {
    EmuAgent emu(work.path());
    TestVolume volume(48, 4096);
    volume.Populate(24, 7);
    BlockStore store(storeDir.path());
    auto first = emu.Connect();
    auto second = emu.Connect();

    // A second backup while the first one streams: refused, and the first goes on.
    BackupResult busy;
    bool tried = false;
    BackupOptions o = BackupOf(volume);
    o.onBlockMessage = [&](const BackupResult&) {
        if (tried) return;
        tried = true;
        busy = BackupServer(*second, &store).Run(BackupOf(volume));
    };
    const BackupResult running = BackupServer(*first, &store).Run(o);
    ExpectFinishedBackup(running, volume, "running while refused");
    EXPECT_EQ(busy.outcome, TransferOutcome::Busy);
    EXPECT_EQ(busy.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REFUSED_BUSY}));
    ASSERT_EQ(busy.logs.size(), 1u);
    EXPECT_EQ(busy.logs[0].message().find(kWhole + "Replication cannot be started while another replication is in "
                                                   "progress. (execute:"),
              0u)
        << busy.logs[0].message();
    ExpectRebuiltImage(store, running.newKey(), volume.Tree(), emu.LatestCopy(), "running while refused");

    // The server goes away in the middle of the block stream: the snapshot is stopped and
    // unmounted, and the next backup is admitted; the failed backup left no record, so the
    // one naming its key compares by MD5.
    BackupOptions cut = BackupOf(volume, 2, running.newKey());
    cut.request.set_force_md5_check(true);
    cut.md5Answers = Md5Answers::Exhausted;
    cut.disconnectAfterBlocks = 50;
    const BackupResult disconnected = BackupServer(*first, &store).Run(cut);
    EXPECT_EQ(disconnected.outcome, TransferOutcome::Disconnected);
    EXPECT_TRUE(WaitFor([&] { return emu.SnapshotLoops().empty() && !Mounted(SnapshotMountOf(volume)); }, kAgentWaitMs))
        << "snapshot left behind";
    EXPECT_TRUE(emu.agent().WaitForLog("An error occurred while backing up the device.  "));
    auto third = emu.Connect();
    const BackupResult after = BackupServer(*third, &store).Run(BackupOf(volume, 2, disconnected.newKey()));
    ExpectFinishedBackup(after, volume, "after a disconnect");
    EXPECT_TRUE(after.needMd5s());

    // A volume the agent does not have: error lines only, and the next backup is admitted.
    BackupOptions unknown = BackupOf(volume);
    unknown.request.set_device_content_id("00000000-no-such-volume");
    const BackupResult missing = BackupServer(*third, &store).Run(unknown);
    EXPECT_EQ(missing.outcome, TransferOutcome::RequestFailed) << missing.Summary();
    EXPECT_TRUE(missing.responses.empty());
    EXPECT_TRUE(missing.HasLog(net::LogMessage::Error, "An error occurred while backing up the device.  Could not find "
                                                       "the volume (00000000-no-such-volume)"));
    EXPECT_TRUE(missing.HasLog(net::LogMessage::Error, kWhole));
    const BackupResult admitted = BackupServer(*third, &store).Run(BackupOf(volume, 2, after.newKey()));
    ExpectFinishedBackup(admitted, volume, "after an unknown volume");
}

// An MD5 answer over its size limit fails the backup, which answers REQUEST_ERROR and ends the
// connection in order: the rest of the answer, and a request sent behind it, are never read as
// requests. The next connection backs the volume up.
TEST_F(BackupEndToEnd, AnMd5AnswerOverItsLimitEndsTheConnectionInOrder) {
    EmuAgent emu(work.path());
    TestVolume volume(48, 4096);
    volume.Populate(24, 7);
    BlockStore store(storeDir.path());
    auto peer = emu.Connect();
    BackupOptions o = BackupOf(volume);
    o.md5Answers = Md5Answers::OverLimit;
    o.linger = std::chrono::milliseconds(0);
    const BackupResult failed = BackupServer(*peer, &store).Run(o);
    ASSERT_FALSE(failed.md5Exchanges.empty()) << failed.Summary();
    EXPECT_EQ(failed.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_OK,
                                                                             net::CommandResponse::REQUEST_ERROR}));
    net::MasterMessage listing;
    listing.mutable_file_list_request()->set_parent_directory(work.path().string());
    peer->Send(listing);
    const ConnectionEnd end = ReadUntilClosed(*peer, kyt::peer::kPeerTimeout);
    EXPECT_FALSE(end.HasData()) << "the request behind the answer was answered";
    EXPECT_TRUE(end.closed) << end.detail;
    EXPECT_FALSE(end.reset) << end.detail;
    EXPECT_TRUE(emu.agent().WaitForLog("exceeds the limit of")) << emu.agent().Log();

    auto next = emu.Connect();
    ExpectFinishedBackup(BackupServer(*next, &store).Run(BackupOf(volume)), volume, "after an answer over the limit");
}

TEST_F(BackupEndToEnd, FullAndIncrementalRestoredOntoABlankDevice) {
    REQUIRE_TRACEFS();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(10, 21);
    BlockStore store(storeDir.path());

    const BackupResult full = BackupServer(*peer, &store).Run(BackupOf(volume, 1));
    ExpectFinishedBackup(full, volume, "full");
    volume.Write("docs/file1", 200000, 5);
    volume.Write("new/added.bin", 2 << 20, 6);
    fs::remove(volume.mnt() / "src/file3");
    volume.Sync();
    const FileTree tree = volume.Tree();
    const BackupResult incr = BackupServer(*peer, &store).Run(BackupOf(volume, 2, full.newKey()));
    ExpectFinishedBackup(incr, volume, "incremental");
    const fs::path snapshot = emu.LatestCopy();

    // The image of full + incremental, streamed back in mixed, shuffled messages onto a blank
    // device of the volume's size.
    TempDir blank{"kyt-backup-restore"};
    MakeSparseFile(blank.path() / "target.img", volume.blockCount() * volume.blockSize());
    LoopDevice target(blank.path() / "target.img");
    StoreSource source(store, incr.newKey());
    RestoreOptions o;
    o.targetPath = target.path();
    o.seed = 3;
    const RestoreResult r = RestoreStreamer(*peer).Run(source, o);
    ASSERT_TRUE(r.ok()) << r.Summary() << "\n" << emu.agent().Log();
    EXPECT_EQ(r.blocksSent, CountBlocks(incr.extents));

    for (const Extent& e : incr.extents) {
        for (uint64_t b = e.start; b < e.start + e.length; ++b) {
            if (ReadBlock(target.path(), b, volume.blockSize()) != ReadBlock(snapshot, b, volume.blockSize())) {
                ADD_FAILURE() << "block " << b << " differs from the snapshot";
                break;
            }
        }
    }
    const RunResult fsck = kyt::test::Run({"e2fsck", "-fn", target.path()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    ScopedMount mount(target.path(), blank.path() / "mnt", "ro");
    EXPECT_EQ(ReadTree(mount.dir()), tree);
}

// Completions of the transfers on some connections must not end the others: connections
// that have run a backup, a restore and a file listing, idle meanwhile, stay usable while
// backups and restores run on other connections.
TEST_F(BackupEndToEnd, IdleConnectionsStayUsableWhileOthersTransfer) {
    EmuAgent emu(work.path());
    TestVolume volume(48, 4096);
    volume.Populate(24, 31);
    // Restored from a volume of its own: the restored copies share its identity, never the
    // identity of the volume backed up.
    TestVolume restoredVolume(32, 4096);
    restoredVolume.Populate(12, 32);
    BlockStore store(storeDir.path());
    TempDir blank{"kyt-backup-restore"};
    std::vector<std::unique_ptr<LoopDevice>> targets;
    for (int i = 0; i < 3; ++i) {
        const fs::path image = blank.path() / ("target" + std::to_string(i) + ".img");
        MakeSparseFile(image, restoredVolume.blockCount() * restoredVolume.blockSize());
        targets.emplace_back(new LoopDevice(image));
    }
    auto restoreOnto = [&](TestPeer& peer, const std::string& key, int target) {
        StoreSource source(store, key);
        RestoreOptions o;
        o.targetPath = targets[target]->path();
        o.seed = 7 + target;
        return RestoreStreamer(peer).Run(source, o);
    };
    auto listing = [&](TestPeer& peer) {
        net::FileListRequest request;
        request.set_parent_directory(volume.mnt().string());
        return ListFiles(peer, request);
    };

    // One connection each for a backup, a restore and a listing; then they idle.
    auto backedUp = emu.Connect();
    const BackupResult full = BackupServer(*backedUp, &store).Run(BackupOf(restoredVolume, 2));
    ExpectFinishedBackup(full, restoredVolume, "first backup");
    auto restored = emu.Connect();
    const RestoreResult first = restoreOnto(*restored, full.newKey(), 0);
    ASSERT_TRUE(first.ok()) << first.Summary() << "\n" << emu.agent().Log();
    auto listed = emu.Connect();
    ASSERT_FALSE(listing(*listed).failed);

    // Backups and restores on other connections, two at a time.
    for (int round = 0; round < 2; ++round) {
        auto backupPeer = emu.Connect();
        auto restorePeer = emu.Connect();
        BackupResult b;
        RestoreResult r;
        BackupOptions o = BackupOf(volume, 0);
        o.discard = true;
        std::thread backup([&] { b = BackupServer(*backupPeer, nullptr).Run(o); });
        std::thread restore([&] { r = restoreOnto(*restorePeer, full.newKey(), 1 + round); });
        backup.join();
        restore.join();
        EXPECT_EQ(b.outcome, TransferOutcome::Finished) << "round " << round << ": " << b.detail << "\n"
                                                        << emu.agent().Log();
        EXPECT_TRUE(r.ok()) << "round " << round << ": " << r.Summary();
    }

    // The idle connections answer as before.
    const BackupResult again = BackupServer(*backedUp, &store).Run(BackupOf(volume, 2));
    ExpectFinishedBackup(again, volume, "backup on the idle connection");
    EXPECT_FALSE(listing(*restored).failed);
    EXPECT_FALSE(listing(*listed).failed);
    const std::string log = emu.agent().Log();
    // Only the connections the test closed itself have ended.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Closing connection") != std::string::npos) {
            EXPECT_NE(line.find("End of file"), std::string::npos) << line;
        }
    }
}

// Throttled or not, the agent ends within the same few seconds: a throttle's wait ends at the
// shutdown and the pipeline does not wait for operations that never started.
TEST_F(BackupEndToEnd, SigtermInTheBlockStreamEndsTheAgentCleanly) {
    struct Case {
        const char* name;
        uint64_t disk, network;
    };
    for (const Case& c : {Case{"unthrottled", 0, 0}, Case{"network at 1 MB/s", 0, 1000000},
                          Case{"disk at 1 MB/s", 1000000, 0}}) {
        SCOPED_TRACE(c.name);
        TempDir caseWork{"kyt-backup-work"};
        EmuAgent emu(caseWork.path());
        TestVolume volume(48, 4096);
        volume.Populate(24, 8);
        auto peer = emu.Connect();
        std::chrono::steady_clock::time_point signalled;
        BackupOptions o = BackupOf(volume);
        o.discard = true;
        if (c.disk) o.request.set_disk_rate_limit(c.disk);
        if (c.network) o.request.set_network_rate_limit(c.network);
        o.onBlockMessage = [&](const BackupResult&) {
            if (signalled != std::chrono::steady_clock::time_point()) return;
            signalled = std::chrono::steady_clock::now();
            emu.agent().process().Signal(SIGTERM);
        };
        const BackupResult r = BackupServer(*peer, nullptr).Run(o);
        EXPECT_NE(r.outcome, TransferOutcome::Finished);
        EXPECT_EQ(emu.agent().process().Wait(kAgentWaitMs), 0);
        const auto took = std::chrono::steady_clock::now() - signalled;
        std::cout << "[ figure   ] " << c.name << ": the agent ended "
                  << std::chrono::duration<double>(took).count() << " s after SIGTERM\n";
        EXPECT_LT(took, std::chrono::seconds(10)) << emu.agent().Log();
        EXPECT_EQ(emu.agent().Log().find("Backup worker gave up waiting"), std::string::npos);
        EXPECT_EQ(emu.agent().Log().find("Backup worker lost"), std::string::npos);
        EXPECT_TRUE(emu.SnapshotLoops().empty());
        EXPECT_FALSE(Mounted(SnapshotMountOf(volume)));
    }
}

TEST_F(BackupEndToEnd, ExclusionsDroppedOrRenamedAwayBringTheFilesBackIntact) {
    REQUIRE_TRACEFS();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(6, 8);
    for (const char* f : {"cache/a.tmp", "cache/b.tmp", "cache/c.tmp"}) volume.Write(f, 150000, 21);
    volume.WriteText("cache/keep.txt", "kept");
    volume.Sync();
    BlockStore store(storeDir.path());
    const std::string pattern = volume.mnt().string() + "/cache/*.tmp";
    auto backup = [&](const std::string& key, bool exclude) {
        BackupOptions o = BackupOf(volume, 2, key);
        if (exclude) {
            net::FileExclusion* x = o.request.add_file_exclusions();
            x->set_exclusion_pattern(pattern);
            x->set_is_recursive(false);
            x->set_is_advanced(false);
        }
        return BackupServer(*peer, &store).Run(o);
    };
    auto withoutTmp = [](FileTree tree) {
        for (auto it = tree.begin(); it != tree.end();)
            it = it->first.size() > 4 && it->first.compare(it->first.size() - 4, 4, ".tmp") == 0 ? tree.erase(it)
                                                                                               : std::next(it);
        return tree;
    };

    // The full backup removes the matches from its snapshot; the next one, without the
    // pattern and with nothing changed, must give the server the files and the directory
    // and bitmap blocks as they are on the volume.
    const BackupResult full = backup("", true);
    ExpectFinishedBackup(full, volume, "full with the pattern");
    ExpectRebuiltImage(store, full.newKey(), withoutTmp(volume.Tree()), emu.LatestCopy(), "full with the pattern");
    fs::remove(emu.LatestCopy());
    const BackupResult dropped = backup(full.newKey(), false);
    ExpectFinishedBackup(dropped, volume, "pattern dropped");
    EXPECT_FALSE(dropped.needMd5s());
    ExpectRebuiltImage(store, dropped.newKey(), volume.Tree(), emu.LatestCopy(), "pattern dropped");
    fs::remove(emu.LatestCopy());

    // With the pattern again, then a file renamed out of it.
    const BackupResult again = backup(dropped.newKey(), true);
    ExpectFinishedBackup(again, volume, "pattern again");
    fs::remove(emu.LatestCopy());
    fs::rename(volume.mnt() / "cache/b.tmp", volume.mnt() / "cache/b.kept");
    volume.Sync();
    const BackupResult renamed = backup(again.newKey(), true);
    ExpectFinishedBackup(renamed, volume, "renamed out of the pattern");
    EXPECT_FALSE(renamed.needMd5s());
    ExpectRebuiltImage(store, renamed.newKey(), withoutTmp(volume.Tree()), emu.LatestCopy(),
                       "renamed out of the pattern");
}

TEST_F(BackupEndToEnd, VolumeGrownBetweenBackupsKeepsTheChainWhole) {
    REQUIRE_TRACEFS();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(8, 9);
    BlockStore store(storeDir.path());
    auto judge = [&](const BackupResult& r, const std::string& what, bool md5 = false) {
        EXPECT_TRUE(r.ok()) << what << ": " << r.Summary();
        for (const auto& p : r.problems) ADD_FAILURE() << what << ": peer: " << p;
        EXPECT_EQ(r.needMd5s(), md5) << what;
        ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), what);
        fs::remove(emu.LatestCopy());
    };

    const BackupResult full = BackupServer(*peer, &store).Run(BackupOf(volume));
    ExpectFinishedBackup(full, volume, "full");
    fs::remove(emu.LatestCopy());
    // Offline where the host refuses online growth: mounted again, so compared by MD5 sums.
    const bool online = volume.Grow(64);
    for (int i = 0; i < 12; ++i) volume.Write("grown/f" + std::to_string(i), 1 << 20, 40 + i);
    volume.Sync();
    const BackupResult first = BackupServer(*peer, &store).Run(BackupOf(volume, 2, full.newKey()));
    judge(first, "after growing", !online);
    // Rewritten in place, in the grown part, then grown once more.
    for (int i = 0; i < 12; i += 3) volume.Write("grown/f" + std::to_string(i), 1 << 20, 60 + i);
    volume.Sync();
    const BackupResult second = BackupServer(*peer, &store).Run(BackupOf(volume, 2, first.newKey()));
    judge(second, "rewritten in the grown part");
    const bool onlineAgain = volume.Grow(96);
    for (int i = 1; i < 12; i += 3) volume.Write("grown/f" + std::to_string(i), 1 << 20, 80 + i);
    volume.Write("grown/late", 6 << 20, 99);
    volume.Sync();
    const BackupResult third = BackupServer(*peer, &store).Run(BackupOf(volume, 2, second.newKey()));
    judge(third, "grown again", !onlineAgain);
}

// A volume made again under the same UUID with another block size: the previous backup's maps
// count blocks of the old size, so the next backup compares every block by MD5 sum and the
// chain still rebuilds the volume.
TEST_F(BackupEndToEnd, AVolumeMadeAgainWithAnotherBlockSizeIsComparedByMd5) {
    REQUIRE_TRACEFS();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(6, 21);
    BlockStore store(storeDir.path());
    const BackupResult full = BackupServer(*peer, &store).Run(BackupOf(volume));
    ExpectFinishedBackup(full, volume, "full");
    fs::remove(emu.LatestCopy());

    volume.Remake(1024);
    volume.Populate(6, 22);
    const BackupResult again = BackupServer(*peer, &store).Run(BackupOf(volume, 2, full.newKey()));
    ExpectFinishedBackup(again, volume, "made again");
    EXPECT_TRUE(again.needMd5s());
    ExpectRebuiltImage(store, again.newKey(), volume.Tree(), emu.LatestCopy(), "made again");
    fs::remove(emu.LatestCopy());

    // The new size is recorded: the next backup is an incremental again.
    volume.Write("docs/file1", 200000, 23);
    volume.Sync();
    const BackupResult next = BackupServer(*peer, &store).Run(BackupOf(volume, 2, again.newKey()));
    ExpectFinishedBackup(next, volume, "after it");
    EXPECT_FALSE(next.needMd5s());
    ExpectRebuiltImage(store, next.newKey(), volume.Tree(), emu.LatestCopy(), "after it");
}

// The driver asks for the copy-on-write file, and a local user holds the old fixed names of the
// backing file and of the copy-on-write file in the volume's root with directories: the
// agent's files take names no one can foresee, so the directories stay as they are, and the
// backup is whole.
TEST_F(BackupEndToEnd, EntriesAtTheOldFixedNamesOfTheBackingFilesStayAndTheBackupGoesOn) {
    EmuAgent emu(work.path(), {"KYT_EMU_BACKING_FILE=1"});
    auto peer = emu.Connect();
    TestVolume volume(16, 4096);
    volume.Populate(2, 31);
    const std::string name = ".dravik_qvl_" + volume.device().substr(volume.device().rfind('/') + 1);
    for (const std::string& n : {name, name + ".cow_qvl"}) {
        fs::create_directories(volume.mnt() / n);
        volume.WriteText(n + "/theirs", "a user's file");
        ASSERT_EQ(::chown((volume.mnt() / n).c_str(), 65534, 65534), 0);
    }
    volume.Sync();
    const FileTree tree = volume.Tree();

    BlockStore store(storeDir.path());
    const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume));
    ExpectFinishedBackup(r, volume, "with directories at the old names");
    EXPECT_FALSE(r.HasLog(net::LogMessage::Warn, "moved aside")) << r.Summary();
    EXPECT_EQ(volume.Tree(), tree);
    ExpectRebuiltImage(store, r.newKey(), tree, emu.LatestCopy(), "with directories at the old names");
}

namespace {

// A loop index from 300 up that no loop device uses: the emulation's first snapshot id, so
// that the test knows the snapshot device's name before the backup.
unsigned FreeLoopIndex() {
    for (unsigned index = 300 + static_cast<unsigned>(::getpid()) % 200;; ++index)
        if (!fs::exists("/sys/block/loop" + std::to_string(index) + "/loop")) return index;
}

// The emulating agent (in the test's mount namespace when the test made one), whose snapshots
// start at loop index `firstId`.
std::unique_ptr<RunningAgent> EmuAgentFrom(const fs::path& work, unsigned firstId) {
    std::unique_ptr<RunningAgent> agent(new RunningAgent(
        "PidFile = kyt.pid\n", {}, true, "tools/emu/kyt-agent-emu",
        {"KYT_EMU_WORKDIR=" + work.string(), "KYT_EMU_FIRST_ID=" + std::to_string(firstId)}));
    if (!agent->WaitForLog("Change tracking started."))
        throw std::runtime_error("the emulating agent does not track changes: " + agent->Log());
    return agent;
}

void ExcludeFiles(BackupOptions& o, const std::string& pattern) {
    net::FileExclusion* x = o.request.add_file_exclusions();
    x->set_exclusion_pattern(pattern);
    x->set_is_recursive(false);
    x->set_is_advanced(false);
}

// Exchanges two names (renameat2 RENAME_EXCHANGE) as fast as it can, as the user, until it goes.
class NameSwapper {
public:
    NameSwapper(const fs::path& a, const fs::path& b, uid_t user) {
        const std::string first = a.string(), second = b.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
            for (;;) ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
        }
    }
    ~NameSwapper() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid;
};

}  // namespace

// Mounts a user made with FUSE, named after the device the volume's snapshot will have and
// after the volume's own device (listed before the volume's mount): the exclusions are made on
// the agent's own mount of the snapshot, the backing file goes to the volume, and neither
// mount is touched.
TEST_F(BackupEndToEnd, AUsersMountsNamedAfterTheVolumeOrItsSnapshotChangeNothing) {
    KYT_REQUIRE_FUSE();
    PrivateMounts();
    const unsigned id = FreeLoopIndex();
    TestVolume volume(32, 4096, false);
    std::unique_ptr<ScopedMount> mounted(new ScopedMount(volume.device(), volume.mnt()));
    volume.Populate(4, 31);
    volume.Write("skip/a", 300000, 32);
    volume.Write("skip/b", 300000, 33);
    volume.Sync();
    UserDir user;
    FuseMount snapshotNamed(user.Make("snapshot"), "/dev/qvl" + std::to_string(id));
    auto agent = EmuAgentFrom(work.path(), id);
    auto peer = agent->ConnectAuthenticated();
    BlockStore store(storeDir.path());
    auto excluded = [](FileTree tree) {
        tree.erase("/skip/a");
        tree.erase("/skip/b");
        return tree;
    };

    BackupOptions o = BackupOf(volume);
    ExcludeFiles(o, volume.mnt().string() + "/skip/*");
    const BackupResult full = BackupServer(*peer, &store).Run(o);
    ExpectFinishedBackup(full, volume, "snapshot-named mount");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(agent->Log().find("Driver emulation: snapshot " + std::to_string(id) + " of ") != std::string::npos)
        << "the snapshot did not get the id the user's mount names:\n" << agent->Log();
    ExpectRebuiltImage(store, full.newKey(), excluded(volume.Tree()), fs::path(), "snapshot-named mount");
    EXPECT_TRUE(snapshotNamed.Mounted());

    mounted.reset();
    FuseMount volumeNamed(user.Make("volume"), volume.device());
    mounted.reset(new ScopedMount(volume.device(), volume.mnt()));
    volume.Write("docs/new", 100000, 34);
    volume.Sync();
    BackupOptions next = BackupOf(volume, 2, full.newKey());
    ExcludeFiles(next, volume.mnt().string() + "/skip/*");
    const BackupResult incr = BackupServer(*peer, &store).Run(next);
    ExpectFinishedBackup(incr, volume, "volume-named mount first");
    ASSERT_FALSE(HasFatalFailure());
    ExpectRebuiltImage(store, incr.newKey(), excluded(volume.Tree()), fs::path(), "volume-named mount first");
    EXPECT_TRUE(snapshotNamed.Mounted());
    EXPECT_TRUE(volumeNamed.Mounted());
}

// While backups run, a user keeps exchanging the directory that holds their mount named after
// the snapshot device with a link to a directory of root's that holds a mount: the agent
// unmounts only its own mount point, so both other mounts stay.
TEST_F(BackupEndToEnd, ADirectorySwappedDuringBackupsTakesNoMountAway) {
    KYT_REQUIRE_FUSE();
    PrivateMounts();
    const unsigned id = FreeLoopIndex();
    TestVolume volume(32, 4096);
    volume.Populate(4, 35);
    TempDir rootSide("kyt-root-side");
    fs::create_directories(rootSide / "d" / "m");
    RunOk({"mount", "-t", "tmpfs", "roots", (rootSide / "d" / "m").string()});
    struct Unmount {
        fs::path at;
        ~Unmount() { kyt::test::Run({"umount", "-l", at.string()}); }
    } unmount{rootSide / "d" / "m"};
    UserDir user;
    FuseMount users(user.Make("d/m"), "/dev/qvl" + std::to_string(id));
    OwnedLink((rootSide / "d").string(), user / "l", kFuseUser);
    auto agent = EmuAgentFrom(work.path(), id);
    auto peer = agent->ConnectAuthenticated();
    BlockStore store(storeDir.path());

    std::string key;
    {
        NameSwapper swapper(user / "d", user / "l", kFuseUser);
        for (int i = 0; i < 2; ++i) {
            const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, 2, key));
            ExpectFinishedBackup(r, volume, "backup " + std::to_string(i));
            key = r.newKey();
        }
    }
    EXPECT_NE(agent->Log().find("Driver emulation: snapshot " + std::to_string(id) + " of "), std::string::npos)
        << "the snapshot did not get the id the user's mount names:\n" << agent->Log();
    EXPECT_EQ(1, MountsAt(rootSide / "d" / "m"));
    EXPECT_TRUE(users.Mounted());
}

// A bare-metal restore of the volume's backup onto a spare device on a lower loop number (the
// same UUID, listed first). Unmounted, the copy leaves the volume taken, with a warning naming
// it. Mounted read-only beside the volume: a backup without a record (no key, a key the agent
// keeps none for) is refused with REQUEST_ERROR and an error line naming both; one with the
// key of the volume's record takes the volume (the disk its record names) and stays
// incremental, as does the next once the copy is unmounted. A backup whose record names
// neither disk (the volume attached anew) is refused and leaves that record to the next one.
TEST_F(BackupEndToEnd, ACopyOfTheVolumeOnALowerLoopNumber) {
    REQUIRE_TRACEFS();
    TempDir copies("kyt-copies");
    MakeSparseFile(copies / "placeholder.img", 1 << 20);
    std::unique_ptr<LoopDevice> placeholder(new LoopDevice(copies / "placeholder.img"));
    TestVolume volume(32, 4096);
    volume.Populate(4, 36);
    volume.Sync();
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    BlockStore store(storeDir.path());
    auto backup = [&](const std::string& key, const std::string& what) {
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, 2, key));
        ExpectFinishedBackup(r, volume, what);
        ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), what);
        fs::remove(emu.LatestCopy());
        return r;
    };
    auto expectIncremental = [](const BackupResult& r, const std::string& what) {
        EXPECT_FALSE(r.needMd5s()) << what;
        for (const auto& line : Md5FallBacks(r.logs)) ADD_FAILURE() << what << ": " << line.second;
    };
    auto expectRefused = [&](const BackupResult& r, const std::string& what) {
        EXPECT_EQ(r.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR}))
            << what << ": " << r.Summary();
        EXPECT_FALSE(r.response) << what;
        EXPECT_TRUE(r.HasLog(net::LogMessage::Error, "More than one mounted volume carries the id " +
                                                         volume.contentId() + ": "))
            << what << ": " << r.Summary();
    };
    const BackupResult one = backup("", "first");
    ASSERT_FALSE(HasFatalFailure());

    const fs::path image = copies / "backup.img";
    ASSERT_TRUE(store.RebuildImage(one.newKey(), image).complete());
    MakeSparseFile(copies / "copy.img", volume.blockCount() * volume.blockSize());
    placeholder.reset();
    LoopDevice copy(copies / "copy.img");  // takes the placeholder's number unless another test did
    ImageSource source(image, volume.blockSize(), UsedExtents(image, volume.blockCount()));
    RestoreOptions restore;
    restore.targetPath = copy.path();
    const RestoreResult bmr = RestoreStreamer(*peer).Run(source, restore);
    ASSERT_TRUE(bmr.ok()) << bmr.Summary();

    volume.Write("docs/file1", 100000, 37);
    volume.Sync();
    const BackupResult two = backup(one.newKey(), "copy unmounted");
    expectIncremental(two, "copy unmounted");
    EXPECT_TRUE(two.HasLog(net::LogMessage::Warn, "More than one volume carries the id " + volume.contentId() +
                                                      "; the only one mounted, " + volume.device() +
                                                      ", is taken, not " + copy.path() + "."))
        << two.Summary();

    std::string key = two.newKey();
    {
        ScopedMount both(copy.path(), copies / "mnt", "ro");
        for (const std::string& unknown : {std::string(), std::string(56, 'k')}) {
            const BackupResult refused = BackupServer(*peer, &store).Run(BackupOf(volume, 2, unknown));
            expectRefused(refused, "no record");
            for (const std::string& device : {volume.device(), copy.path()})
                EXPECT_TRUE(refused.HasLog(net::LogMessage::Error, device)) << device;
        }
        volume.Write("docs/file2", 120000, 38);
        volume.Sync();
        const BackupResult three = backup(key, "copy mounted read-only");
        expectIncremental(three, "copy mounted read-only");
        EXPECT_TRUE(three.HasLog(net::LogMessage::Warn, "More than one mounted volume carries the id " +
                                                            volume.contentId() + "; the one on the disk of the "
                                                            "previous replication (disk sequence number "))
            << three.Summary();
        EXPECT_TRUE(three.HasLog(net::LogMessage::Warn, volume.device() + ", is taken, not " + copy.path() + "."))
            << three.Summary();
        key = three.newKey();
    }
    volume.Write("docs/file3", 80000, 39);
    volume.Sync();
    const BackupResult four = backup(key, "copy unmounted again");
    expectIncremental(four, "copy unmounted again");
    key = four.newKey();

    // The volume on a disk attached anew: its record names neither disk.
    volume.MountThroughSecondDevice();
    volume.MountThroughOwnDevice(true);
    {
        ScopedMount both(copy.path(), copies / "mnt", "ro");
        for (int i = 0; i < 2; ++i) expectRefused(BackupServer(*peer, &store).Run(BackupOf(volume, 2, key)), "new disk");
    }
    // The record is still there: the next backup compares by MD5 because of the new disk, not
    // because the agent has no record.
    const BackupResult five = backup(key, "attached anew, copy unmounted");
    EXPECT_TRUE(five.needMd5s());
    const auto lines = Md5FallBacks(five.logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.find("keeps no record"), std::string::npos) << lines[0].second;
}

namespace {

// The mounts of the device in the agent's directory for its own mounts of volumes.
std::vector<std::string> AgentMountsOf(const std::string& device) {
    struct stat st;
    if (::stat(device.c_str(), &st) != 0) return {};
    const std::string numbers = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::vector<std::string> out;
    std::istringstream table(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        if (f >> id >> parent >> dev >> root >> point && dev == numbers && point.rfind("/var/quorvel/kyt/", 0) == 0)
            out.push_back(point);
    }
    return out;
}

// "Mount count" and "Last mount time" as the volume's superblock has them.
std::string MountFields(const std::string& device) {
    std::istringstream in(RunOk({"dumpe2fs", "-h", device}));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Mount count:", 0) == 0 || line.rfind("Last mount time:", 0) == 0) out += line + "\n";
    return out;
}

std::set<std::string> ListedPaths(TestPeer& peer, const std::string& contentId) {
    net::FileListRequest request;
    request.set_device_content_id(contentId);
    const FileListing listing = ListFiles(peer, request);
    EXPECT_FALSE(listing.failed);
    std::set<std::string> out;
    for (const auto& f : listing.files()) out.insert(f.file_path());
    return out;
}

// The paths of a directory's entries, named under `shown`.
std::set<std::string> EntriesOf(const fs::path& dir, const std::string& shown) {
    std::set<std::string> out;
    for (fs::directory_iterator it(dir), end; it != end; ++it) out.insert(shown + "/" + it->path().filename().string());
    return out;
}

// What every request on a volume leaves: none of the agent's mounts of it, its superblock's
// mount fields as they were, and no mount of the agent's among the mount points it reported.
struct AfterEachRequest {
    const TestVolume& volume;
    std::string fields = MountFields(volume.device());

    void Check(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(AgentMountsOf(volume.device()), std::vector<std::string>());
        EXPECT_EQ(MountFields(volume.device()), fields);
    }
    void Check(const BackupResult& r, const std::string& what) {
        Check(what);
        ASSERT_TRUE(r.response) << what;
        for (const std::string& point : r.response->device().filesystem().mount_points())
            EXPECT_EQ(point.find("/var/quorvel/"), std::string::npos) << what << ": " << point;
    }
};

}  // namespace

// A user who may write the volume's root stacks a FUSE mount on its mount point, and mounts
// others on directories at the backing file's old fixed name and at the copy-on-write file's
// (the driver asks for that file): the listing and two backups in a row go on through the
// agent's own mount, which changes neither the volume's mount count nor its time and is gone
// after each request; every chain rebuilds exactly, and the volume unmounts clean.
TEST_F(BackupEndToEnd, AUsersMountsOverTheVolumeAndAtItsFilesNamesStopNothing) {
    KYT_REQUIRE_FUSE();
    PrivateMounts();
    TestVolume volume(32, 4096);
    volume.Populate(4, 41);
    ASSERT_EQ(::chmod(volume.mnt().parent_path().c_str(), 0755), 0);  // the user reaches the mount point
    ASSERT_EQ(::chown(volume.mnt().c_str(), kFuseUser, kFuseUser), 0);
    ASSERT_EQ(::chmod(volume.mnt().c_str(), 01777), 0);
    const std::string name = ".dravik_qvl_" + volume.device().substr(volume.device().rfind('/') + 1);
    for (const std::string& n : {name, name + ".cow_qvl"}) {
        fs::create_directory(volume.mnt() / n);
        ASSERT_EQ(::chown((volume.mnt() / n).c_str(), kFuseUser, kFuseUser), 0);
    }
    volume.Sync();
    FileTree tree = volume.Tree();
    const std::set<std::string> entries = EntriesOf(volume.mnt(), volume.mnt().string());
    // The volume's root as the test keeps reaching it once it is covered.
    const int root = ::open(volume.mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeRoot{root};
    const fs::path rootPath = "/proc/self/fd/" + std::to_string(root);

    EmuAgent emu(work.path(), {"KYT_EMU_BACKING_FILE=1"});
    auto peer = emu.Connect();
    BlockStore store(storeDir.path());
    AfterEachRequest after{volume};
    std::string key;
    {
        FuseMount backingNamed(volume.mnt() / name, "theirs");
        FuseMount cowNamed(volume.mnt() / (name + ".cow_qvl"), "theirs");
        FuseMount over(volume.mnt(), volume.device());
        EXPECT_EQ(ListedPaths(*peer, volume.contentId()), entries) << emu.agent().Log();
        after.Check("listing");
        for (int i = 0; i < 2; ++i) {
            const std::string what = "backup " + std::to_string(i);
            if (i == 1) {
                fs::create_directory(rootPath / "new");
                WriteFile(rootPath / "new" / "file", std::string(300000, 'n'));
                ASSERT_EQ(::syncfs(root), 0);
                tree["/new"] = "d";
                tree["/new/file"] = ReadTree(rootPath / "new").at("/file");
            }
            const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(volume, 2, key));
            ExpectFinishedBackup(r, volume, what);
            ASSERT_FALSE(HasFatalFailure()) << emu.agent().Log();
            EXPECT_EQ(r.needMd5s(), i == 0);
            ExpectRebuiltImage(store, r.newKey(), tree, emu.LatestCopy(), what);
            after.Check(r, what);
            key = r.newKey();
        }
        EXPECT_TRUE(over.Mounted());
        EXPECT_TRUE(backingNamed.Mounted());
        EXPECT_TRUE(cowNamed.Mounted());
    }
    closeRoot.fd = -1;
    ::close(root);
    RunOk({"umount", volume.mnt().string()});
    RunOk({"e2fsck", "-fn", volume.device()});
}

// Volumes mounted otherwise than read-write on one directory: a read-write volume whose first
// mount is a read-only bind, a read-only volume, and a volume mounted only through a bind of a
// directory of it are listed (under the first mount point, that bind's directory for the
// last) and backed up through the agent's own mount, which is gone after each request.
TEST_F(BackupEndToEnd, VolumesMountedReadOnlyOrOnlyThroughABindAreListedAndBackedUp) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    BlockStore store(storeDir.path());
    struct Case {
        const char* what;
        // Mounts the volume (mounted at its own place, populated) the case's way; answers the
        // directory a listing shows and the name its entries are given.
        std::function<std::pair<fs::path, std::string>(TestVolume&, const fs::path&)> arrange;
    };
    const Case cases[] = {
        {"a read-only bind first",
         [](TestVolume& v, const fs::path& dir) {
             fs::create_directories(dir / "ro");
             RunOk({"mount", "--bind", v.mnt().string(), (dir / "ro").string()});
             RunOk({"mount", "-o", "remount,bind,ro", (dir / "ro").string()});
             RunOk({"umount", v.mnt().string()});
             RunOk({"mount", v.device(), v.mnt().string()});
             return std::make_pair(v.mnt(), (dir / "ro").string());
         }},
        {"read-only",
         [](TestVolume& v, const fs::path&) {
             RunOk({"mount", "-o", "remount,ro", v.mnt().string()});
             return std::make_pair(v.mnt(), v.mnt().string());
         }},
        {"only through a bind of a directory",
         [](TestVolume& v, const fs::path& dir) {
             fs::create_directories(dir / "docs");
             RunOk({"mount", "--bind", (v.mnt() / "docs").string(), (dir / "docs").string()});
             RunOk({"umount", v.mnt().string()});
             return std::make_pair(dir / "docs", (dir / "docs").string());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("kyt-backup-mounts");
        std::unique_ptr<TestVolume> volume(new TestVolume(16, 4096));
        volume->Populate(2, 43);
        const FileTree tree = volume->Tree();
        const std::pair<fs::path, std::string> shown = c.arrange(*volume, dir.path());
        const std::set<std::string> entries = EntriesOf(shown.first, shown.second);
        AfterEachRequest after{*volume};
        EXPECT_EQ(ListedPaths(*peer, volume->contentId()), entries) << emu.agent().Log();
        after.Check("listing");
        const BackupResult r = BackupServer(*peer, &store).Run(BackupOf(*volume));
        ExpectFinishedBackup(r, *volume, c.what);
        ASSERT_FALSE(HasFatalFailure()) << emu.agent().Log();
        ExpectRebuiltImage(store, r.newKey(), tree, emu.LatestCopy(), c.what);
        after.Check(r, c.what);
        EXPECT_FALSE(r.HasLog(net::LogMessage::Warn, "Could not mount")) << r.Summary();
        // Everything of the volume unmounted, its file system is clean.
        std::istringstream table(ReadFile("/proc/self/mounts"));
        std::vector<std::string> points;
        for (std::string line; std::getline(table, line);) {
            std::istringstream f(line);
            std::string source, point;
            if (f >> source >> point && source == volume->device()) points.push_back(point);
        }
        for (auto it = points.rbegin(); it != points.rend(); ++it) RunOk({"umount", *it});
        RunOk({"e2fsck", "-fn", volume->device()});
    }
}

namespace {

// A process that enters a mount namespace of its own (its mounts private, as `unshare -m`
// makes them) as soon as the agent's mount table shows `point`: it holds a copy of every
// mount there is, the agent's mount of the snapshot among them. It stays until it is ended
// or, with `linger`, until that long after the agent's table no longer shows `point`. It is
// ended (killed and reaped) in every path, and dies with the test process.
class NamespaceHolder {
public:
    NamespaceHolder(pid_t agent, const std::string& point, std::optional<std::chrono::milliseconds> linger) {
        // Everything the child uses is made before the fork: it calls no allocator.
        const std::string agentTable = "/proc/" + std::to_string(agent) + "/mountinfo";
        const std::string field = " " + point + " ";
        std::vector<char> buffer(1 << 20);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // It keeps none of the test's descriptors (connections, devices) open.
            ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
            ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            // 1 when the table open on `fd` shows the point, 0 when not, -1 when unreadable.
            auto shows = [&](int fd) {
                if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
                size_t n = 0;
                for (ssize_t r; n < buffer.size() && (r = ::read(fd, buffer.data() + n, buffer.size() - n)) != 0;) {
                    if (r < 0) return -1;
                    n += static_cast<size_t>(r);
                }
                return ::memmem(buffer.data(), n, field.data(), field.size()) ? 1 : 0;
            };
            const int table = ::open(agentTable.c_str(), O_RDONLY | O_CLOEXEC);
            if (table < 0) ::_exit(2);
            // A change of the table wakes the poll (POLLPRI), so the mount is seen at once.
            int shown;
            while ((shown = shows(table)) == 0) {
                struct pollfd change = {table, POLLPRI, 0};
                ::poll(&change, 1, 1000);
            }
            if (shown < 0 || ::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(3);
            const int own = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            const bool caught = own >= 0 && shows(own) == 1;
            if (::write(report[1], caught ? "1" : "0", 1) != 1 || !caught) ::_exit(0);
            if (linger) {
                while (shows(table) == 1) {
                    struct pollfd change = {table, POLLPRI, 0};
                    ::poll(&change, 1, 1000);
                }
                const struct timespec pause = {static_cast<time_t>(linger->count() / 1000),
                                               static_cast<long>(linger->count() % 1000) * 1000000};
                ::nanosleep(&pause, nullptr);
                ::_exit(0);
            }
            for (;;) ::pause();
        }
        ::close(report[1]);
        m_report = report[0];
    }
    ~NamespaceHolder() {
        End();
        ::close(m_report);
    }
    pid_t pid() const { return m_pid; }
    // Whether it entered its namespace while the agent's mount was there; false when it did
    // not, or has not yet.
    bool Caught() {
        if (m_caught) return *m_caught;
        struct pollfd ready = {m_report, POLLIN, 0};
        char c = 0;
        if (::poll(&ready, 1, 1000) != 1 || ::read(m_report, &c, 1) != 1) return false;
        m_caught = c == '1';
        return *m_caught;
    }
    // Kills it and waits for its end, with which its namespace and its copies of the mounts go.
    void End() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
    int m_report = -1;
    std::optional<bool> m_caught;
};

}  // namespace

// While the agent has the snapshot mounted to remove the excluded files, another process makes
// a mount namespace and so holds a copy of the agent's mount: the agent's unmount does not end
// the snapshot's file system (its journal not written back, its superblock still in use), so
// its blocks are never sent. Held for the rest of the backup, the backup fails with a line
// naming the holder and nothing of it counts as done; once the holder has gone, the next backup
// is exact. A holder that goes within the agent's wait costs nothing: the backup waits for the
// file system's end and is exact.
TEST_F(BackupEndToEnd, ASnapshotHeldInAnotherMountNamespaceIsNeverSent) {
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(64, 4096);
    volume.Populate(4, 41);
    // Many files to remove keep the snapshot mounted a while, for the holder to see it.
    for (int i = 0; i < 2000; ++i) volume.WriteText("skip/f" + std::to_string(i), "x");
    volume.Sync();
    FileTree tree = volume.Tree();
    for (auto it = tree.begin(); it != tree.end();) it = it->first.compare(0, 6, "/skip/") == 0 ? tree.erase(it) : ++it;
    BlockStore store(storeDir.path());
    BackupOptions o = BackupOf(volume);
    ExcludeFiles(o, volume.mnt().string() + "/skip/*");
    const std::string point = SnapshotMountOf(volume).substr(0, SnapshotMountOf(volume).size() - 1);

    // Backups until the holder catches the snapshot's mount (a backup it missed is whole).
    auto heldBackup = [&](std::optional<std::chrono::milliseconds> linger, std::unique_ptr<NamespaceHolder>& holder) {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            holder.reset();  // one that missed goes before the next one watches
            holder.reset(new NamespaceHolder(emu.agent().process().pid(), point, linger));
            const BackupResult r = BackupServer(*peer, &store).Run(o);
            if (holder->Caught()) return r;
            ExpectFinishedBackup(r, volume, "a backup whose snapshot the holder missed");
        }
        ADD_FAILURE() << "the holder never caught the snapshot's mount";
        return BackupResult();
    };

    {
        std::unique_ptr<NamespaceHolder> holder;
        const BackupResult held = heldBackup(std::nullopt, holder);
        ASSERT_TRUE(holder && holder->Caught());
        EXPECT_EQ(held.responses, (std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_OK,
                                                                               net::CommandResponse::REQUEST_ERROR}))
            << held.Summary();
        EXPECT_FALSE(held.response) << "a backup response was sent";
        EXPECT_EQ(held.blocksReceived, 0u);
        EXPECT_FALSE(held.committed);
        const std::string line = "is still mounted elsewhere 5 s after the agent unmounted it: another mount namespace "
                                 "holds a copy of the agent's mount of it, so its blocks are not those of a cleanly "
                                 "unmounted file system and are not sent. Processes holding it: ";
        EXPECT_TRUE(held.HasLog(net::LogMessage::Error, line + std::to_string(holder->pid()) + " ("))
            << emu.agent().Log();
        EXPECT_TRUE(held.HasLog(net::LogMessage::Error, "An error occurred while backing up the device.  "));
        // The snapshot was stopped; its device goes with the holder.
        holder->End();
        EXPECT_TRUE(WaitFor([&] { return emu.SnapshotLoops().empty() && !Mounted(SnapshotMountOf(volume)); },
                            kAgentWaitMs))
            << "snapshot left behind";
    }
    const BackupResult after = BackupServer(*peer, &store).Run(o);
    ExpectFinishedBackup(after, volume, "after the holder ended");
    ExpectRebuiltImage(store, after.newKey(), tree, emu.LatestCopy(), "after the holder ended");

    std::unique_ptr<NamespaceHolder> brief;
    const BackupResult waited = heldBackup(std::chrono::milliseconds(1000), brief);
    ASSERT_TRUE(brief && brief->Caught());
    ExpectFinishedBackup(waited, volume, "held for a moment");
    ExpectRebuiltImage(store, waited.newKey(), tree, emu.LatestCopy(), "held for a moment");
}

// The block backup's flow on a fake host (fake snapshot reader and change tracker, a
// snapshot image file, the block transfer recorded instead of sent): which blocks each kind
// of run selects, the message order, the session records that make the next backup
// incremental or not (and the previous snapshot's own writes sent again), the failure path
// (lock, snapshot, MySQL tables, replies), MySQL quiescing through a fake utility program, and
// the integrity check's exchanges and its cap on warnings.
#include <fstream>
#include <random>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "pipeline/Md5.h"
#include "requests/VerifyIntegrity.h"
#include "tests/mysql/MySQLTestSupport.h"
#include "tests/requests/BackupFakes.h"
#include "tests/requests/RequestRun.h"

using namespace kyt::test;
using larkspan::common::MySQLUtil;

namespace {

MapBitmap Blocks(uint64_t count, std::vector<std::pair<uint64_t, uint64_t>> runs) {
    MapBitmap m(count);
    for (const auto& r : runs) m.MarkAsDirty(r.first, r.second);
    return m;
}

std::vector<std::pair<uint64_t, uint64_t>> Runs(const MapBitmap& m) {
    return std::vector<std::pair<uint64_t, uint64_t>>(m.begin(), m.end());
}

std::string Md5Of(const std::string& bytes) {
    unsigned char out[16];
    md5_digester().digest(bytes.data(), bytes.size(), out);
    return std::string(reinterpret_cast<char*>(out), 16);
}

// One backup as the server saw it.
struct Outcome {
    std::vector<net::MasterMessage> data;
    std::vector<net::LogMessage> logs;
    std::vector<net::Md5Request> integrityRequests;
    bool ran = false;
    MapBitmap sent;
    bool md5Scan = false;

    // The data frames in short: OK BUSY FIN ERR, S<state>, R (response), X (extents).
    std::string Trace() const {
        std::string t;
        for (const auto& m : data) {
            if (!t.empty()) t += ' ';
            if (m.has_command_response()) {
                const char* names[] = {"OK", "BUSY", "UNKNOWN", "FIN", "ERR"};
                t += names[m.command_response().response()];
            } else if (m.has_backup_state_notification()) {
                t += "S" + std::to_string(m.backup_state_notification().backup_state());
            } else if (m.has_backup_response()) {
                t += "R";
            } else if (m.has_extent_stream()) {
                t += "X";
            } else if (m.has_md5_request()) {
                t += "Q";
            } else {
                t += "?";
            }
        }
        return t;
    }
    const net::BackupResponse& Response() const {
        for (const auto& m : data)
            if (m.has_backup_response()) return m.backup_response();
        throw std::runtime_error("no backup response");
    }
    std::string Key() const { return Response().new_session_key(); }
    bool HasLog(net::LogMessage::eSeverity severity, const std::string& text) const {
        for (const auto& l : logs)
            if (l.severity() == severity && l.message().find(text) != std::string::npos) return true;
        return false;
    }
    int CountLogs(const std::string& text) const {
        int n = 0;
        for (const auto& l : logs) n += l.message().find(text) != std::string::npos;
        return n;
    }
};

class BackupFlow : public testing::Test {
protected:
    static const uint64_t kBlocks = 400;

    static void SetUpTestSuite() {
        StartRequestLogging("kyt-backup-flow", true);
        CapturedLines();
    }

    void SetUp() override {
        SessionBackupStore::Reset();
        std::string image(kBlocks * 4096, '\0');
        std::mt19937 random(11);
        for (auto& c : image) c = static_cast<char>(random());
        WriteFile(dir / "snapshot.img", image);
        snapshotImage = image;
        host = boost::make_shared<FakeHost>("/dev/fake-volume", (dir / "snapshot.img").string());
        host->SetFileSystem(kBlocks, Blocks(kBlocks, {{0, 100}, {200, 100}}));
        EngineRegistration::Instance().RegisterFactory(host);
        CapturedLines().Clear();
    }
    void TearDown() override {
        EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>());
        MySQLUtil::setProgramPathForTests(fs::path());
        SessionBackupStore::Reset();
    }

    static net::BackupRequest Request(const std::string& previousKey = std::string()) {
        net::BackupRequest r;
        r.set_mode(net::BackupRequest::AllBlocks);
        r.set_is_seed(false);
        r.set_compression_type(2);
        r.set_compression_level(1);
        r.set_encryption_type(0);
        r.set_force_md5_check(false);
        r.set_device_content_id("vol-1");
        if (!previousKey.empty()) r.set_session_key(previousKey);
        return r;
    }

    Outcome Backup(const net::BackupRequest& request, const std::string& failTransferWith = std::string()) {
        IntegrityServerStream stream;
        stream.answer = integrityAnswer;
        RecordingBackup handler(stream);
        handler.failWith = failTransferWith;
        Request::ExecuteRequest(handler, request);
        Outcome o;
        for (const auto& f : stream.Frames()) {
            if (f.has_log_message()) {
                o.logs.push_back(f.log_message());
            } else if (!f.has_md5_request()) {
                o.data.push_back(f);
            }
        }
        o.integrityRequests = stream.requests;
        o.ran = handler.ran;
        o.sent = handler.sent;
        o.md5Scan = handler.md5Scan;
        return o;
    }

    // The sums of the snapshot's allocated blocks in the asked range, ascending.
    net::MasterMessage SumsOf(const net::Md5Request& q, const std::set<uint64_t>& altered = {}) const {
        net::MasterMessage m;
        net::BlockDataStream* s = m.mutable_block_data_stream();
        for (uint64_t b = q.starting_block(); b < q.starting_block() + q.num_md5s() && b < kBlocks; ++b) {
            if (!host->snapshotFs->used.IsDirty(b)) continue;
            net::BlockData* d = s->add_blocks();
            d->set_block_num(b);
            std::string sum = Md5Of(snapshotImage.substr(b * 4096, 4096));
            if (altered.count(b)) sum[3] ^= 1;
            d->set_md5_bytes(sum);
        }
        return m;
    }

    TempDir dir{"kyt-backup-flow"};
    std::string snapshotImage;
    boost::shared_ptr<FakeHost> host;
    std::function<net::MasterMessage(const net::Md5Request&)> integrityAnswer;
};

const uint64_t BackupFlow::kBlocks;

const std::string kFullRun = "OK S0 S1 S2 S3 R X FIN";

class BackupSelection : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-backup-selection", false); }
};

}  // namespace

TEST_F(BackupSelection, ThreadLimitFollowsTheRequestWithinTheCores) {
    // The request's field, present or not, reaches the encoder thread rule (its own table is
    // in the pipeline's tests); extremes and a platform that cannot count its cores give 1.
    struct Case {
        bool set;
        int32_t limit;
        unsigned cores;
        uint64_t threads;
    } cases[] = {{false, 0, 8, 8}, {true, 3, 8, 3}, {true, -2, 8, 6}, {true, INT32_MIN, 8, 1}, {false, 0, 0, 1}};
    for (const Case& c : cases) {
        net::BackupRequest r;
        if (c.set) r.set_thread_limit(c.limit);
        EXPECT_EQ(BackupRequest::ThreadLimit(r, c.cores), c.threads) << c.limit << " on " << c.cores << " cores";
    }
}

TEST_F(BackupSelection, SendSetOverTheCurrentBlockCount) {
    const MapBitmap alloc = Blocks(300, {{0, 100}, {200, 100}});
    struct Case {
        const char* what;
        MapBitmap alloc;
        bool fresh;
        MapBitmap prev;
        MapBitmap changes;
        std::vector<std::pair<uint64_t, uint64_t>> sent;
    } cases[] = {
        {"fresh: every allocated block", alloc, true, MapBitmap(300), MapBitmap(300), {{0, 100}, {200, 100}}},
        {"changed blocks only where allocated", alloc, false, alloc, Blocks(300, {{150, 1}, {250, 1}}), {{250, 1}}},
        {"newly allocated blocks without a change", alloc, false, Blocks(300, {{0, 100}, {200, 50}}),
         MapBitmap(300), {{250, 50}}},
        {"the volume grew: blocks beyond the old count", alloc, false, Blocks(220, {{0, 100}, {200, 20}}),
         Blocks(220, {{5, 1}}), {{5, 1}, {220, 80}}},
        {"the volume shrank", alloc, false, Blocks(500, {{0, 100}, {200, 300}}), MapBitmap(500), {}},
        {"nothing allocated", MapBitmap(300), false, MapBitmap(300), Blocks(300, {{120, 10}}), {}},
    };
    for (const Case& c : cases) {
        const auto sent = BackupRequest::SelectBlocks(c.alloc, c.fresh ? nullptr : &c.prev,
                                                      c.fresh ? nullptr : &c.changes);
        EXPECT_EQ(Runs(*sent), c.sent) << c.what;
    }
}

TEST_F(BackupSelection, AllocationMapIsReadInChunksAndBrokenMapsThrow) {
    SetFs fs;
    fs.blockCount = 65537 + 300;
    fs.used = Blocks(fs.blockCount, {{0, 100}, {200, 100}, {65530, 20}, {65836, 1}});
    static int checks;
    checks = 0;
    async_backup::pfn_check_shutdown = [] { ++checks; };
    const auto alloc = BackupRequest::ReadFileSystemBitmap(fs);
    async_backup::pfn_check_shutdown = nullptr;
    EXPECT_EQ(Runs(*alloc), Runs(fs.used));
    EXPECT_EQ(alloc->count(), fs.blockCount);
    EXPECT_EQ(checks, 2);  // one per chunk

    // A used-block map that answers chunks the walk cannot continue from: an error, never a
    // loop or an abort.
    struct Broken : SetFs {
        int mode = 0;
        void FetchBlockMap(uint64_t first, uint32_t count, StaticBlockMap& map) override {
            if (mode == 0) map.reset(first, 0);                          // no blocks
            if (mode == 1) map.reset(first + 8, count);                  // skips ahead
            if (mode == 2) map.reset(first, count + 16);                 // past the end
        }
    };
    for (int mode = 0; mode < 3; ++mode) {
        Broken broken;
        broken.blockCount = 1000;
        broken.mode = mode;
        EXPECT_THROW(BackupRequest::ReadFileSystemBitmap(broken), std::logic_error) << mode;
    }
}

TEST_F(BackupSelection, ExtentMessagesHoldAtMost4096Extents) {
    for (uint64_t runs : {uint64_t(0), uint64_t(2), uint64_t(4096), uint64_t(4097), uint64_t(8193)}) {
        MapBitmap alloc(100000);
        for (uint64_t i = 0; i < runs; ++i) alloc.MarkAsDirty(i * 3, 2);
        MemoryAuthStream stream;
        BackupRequest::SendAllocationBitmap(stream, alloc);
        const auto frames = stream.Frames();
        ASSERT_EQ(frames.size(), runs == 0 ? 1u : (runs + 4095) / 4096) << runs;
        uint64_t seen = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& x = frames[i].extent_stream();
            EXPECT_EQ(x.is_end_of_stream(), i + 1 == frames.size());
            for (const auto& e : x.extents()) {
                EXPECT_EQ(e.start(), seen * 3);
                EXPECT_EQ(e.length(), 2u);
                ++seen;
            }
        }
        EXPECT_EQ(seen, runs);
    }
}

TEST_F(BackupFlow, FullThenIncrementalFollowTheSessionRecords) {
    const Outcome first = Backup(Request());
    EXPECT_EQ(first.Trace(), kFullRun);
    const net::BackupResponse& r = first.Response();
    EXPECT_EQ(r.new_session_key().size(), 56u);
    EXPECT_TRUE(r.need_md5s());  // no record: compared by MD5
    EXPECT_EQ(r.device().content_id(), "vol-1");
    EXPECT_EQ(r.device().filesystem().num_blocks(), kBlocks);
    EXPECT_EQ(r.device().filesystem().num_allocated_blocks(), 200u);
    EXPECT_EQ(r.paths_excluded_size(), 0);
    EXPECT_EQ(r.default_paths_excluded_size(), 0);
    EXPECT_TRUE(first.md5Scan);
    EXPECT_EQ(Runs(first.sent), Runs(host->snapshotFs->used));
    const auto& x = first.data[6].extent_stream();
    ASSERT_EQ(x.extents_size(), 2);
    EXPECT_EQ(x.extents(1).start(), 200u);
    EXPECT_TRUE(x.is_end_of_stream());
    EXPECT_TRUE(first.HasLog(net::LogMessage::Info, "Accepting new replication request for (vol-1)"));
    EXPECT_EQ(host->reader->calls, (std::vector<std::string>{"Initialize", "TakeSnapshot", "Commit", "Finish(true)"}));
    EXPECT_TRUE(SessionBackupStore::Instance().AcquireBackupLock());
    SessionBackupStore::Instance().ReleaseBackupLock();

    // Writes: one on the volume before the next backup, one while its snapshot is taken, and
    // one that removing excluded files makes on the snapshot; a block also becomes allocated.
    host->tracker->Write("/dev/fake-volume", 10);
    host->duringSnapshot = [&] { host->tracker->Write("/dev/fake-volume", 20); };
    host->duringCommit = [&] { host->tracker->Write(host->snapshotPath, 30); };
    MapBitmap used = host->snapshotFs->used;
    used.MarkAsDirty(350, 2);
    host->SetFileSystem(kBlocks, used);
    const Outcome second = Backup(Request(first.Key()));
    EXPECT_EQ(second.Trace(), kFullRun);
    EXPECT_FALSE(second.Response().need_md5s());
    EXPECT_FALSE(second.md5Scan);
    EXPECT_EQ(Runs(second.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 1}, {20, 1}, {30, 1}, {350, 2}}));
    EXPECT_NE(second.Key(), first.Key());
    // The snapshot's own session ended with the exclusions; the volume's goes on under the new key.
    EXPECT_EQ(host->tracker->sessions.count(host->snapshotPath), 0u);
    EXPECT_EQ(host->tracker->sessions.at("/dev/fake-volume").key, second.Key());

    // The record is consumed by the backup that names it: the first key has none any more.
    const Outcome again = Backup(Request(first.Key()));
    EXPECT_TRUE(again.Response().need_md5s());
    EXPECT_EQ(Runs(again.sent), Runs(used));
}

TEST_F(BackupFlow, ThePreviousSnapshotsOwnWritesAreSentAgain) {
    // The full backup's removals (or mounting its snapshot) wrote blocks 30 and 250 on the
    // snapshot only: the server holds them as they were before those writes.
    host->duringCommit = [&] {
        host->tracker->Write(host->snapshotPath, 30);
        host->tracker->Write(host->snapshotPath, 250);
        host->tracker->Write(host->snapshotPath, 150);  // not allocated: never sent
    };
    const Outcome first = Backup(Request());
    host->duringCommit = nullptr;
    // Nothing changed on the volume: the next incremental sends those blocks from its own
    // snapshot, and the wire sees an ordinary incremental.
    const Outcome second = Backup(Request(first.Key()));
    EXPECT_EQ(second.Trace(), kFullRun);
    EXPECT_FALSE(second.Response().need_md5s());
    EXPECT_EQ(Runs(second.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{30, 1}, {250, 1}}));
    // One level is enough: the backup after that one sends them no more.
    host->tracker->Write("/dev/fake-volume", 12);
    const Outcome third = Backup(Request(second.Key()));
    EXPECT_EQ(Runs(third.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{12, 1}}));
}

TEST_F(BackupFlow, SeedAndForcedScanRunFresh) {
    const Outcome first = Backup(Request());
    net::BackupRequest seed = Request(first.Key());
    seed.set_is_seed(true);
    const Outcome seeded = Backup(seed);
    EXPECT_FALSE(seeded.Response().need_md5s());
    EXPECT_FALSE(seeded.md5Scan);
    EXPECT_EQ(Runs(seeded.sent), Runs(host->snapshotFs->used));

    net::BackupRequest forced = Request(seeded.Key());
    forced.set_force_md5_check(true);
    const Outcome f = Backup(forced);
    EXPECT_TRUE(f.Response().need_md5s());
    EXPECT_TRUE(f.HasLog(net::LogMessage::Info, "Full block scan forced (KYT replication was available)"));
    EXPECT_FALSE(first.HasLog(net::LogMessage::Info, "Full block scan forced"));
}

TEST_F(BackupFlow, LostOrUnreliableTrackingFallsBackToMd5) {
    struct Case {
        const char* what;
        std::function<void(FakeHost&)> arrange;
        bool nextIncremental;  // the backup after it may trust tracking again
    } cases[] = {
        {"agent restarted: no session", [](FakeHost& h) { h.tracker->sessions.clear(); }, true},
        {"session of another key", [](FakeHost& h) { h.tracker->sessions.begin()->second.key = "other"; }, true},
        {"sessions disabled while the snapshot is taken",
         [](FakeHost& h) { h.duringSnapshot = [&h] { h.tracker->sessions.clear(); }; }, false},
        {"snapshot session lost before the exclusions' changes are read",
         [](FakeHost& h) { h.duringCommit = [&h] { h.tracker->sessions.erase(h.snapshotPath); }; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const Outcome first = Backup(Request());
        c.arrange(*host);
        const Outcome second = Backup(Request(first.Key()));
        EXPECT_EQ(second.Trace(), kFullRun);
        EXPECT_TRUE(second.Response().need_md5s());
        EXPECT_TRUE(second.md5Scan);
        EXPECT_EQ(Runs(second.sent), Runs(host->snapshotFs->used));
        EXPECT_EQ(std::count(host->reader->calls.begin(), host->reader->calls.end(), "TakeSnapshot"), 1);
        if (!c.nextIncremental) {
            EXPECT_EQ(host->tracker->sessions.count("/dev/fake-volume"), 0u);
        }
        host->duringSnapshot = nullptr;
        host->duringCommit = nullptr;
        const Outcome third = Backup(Request(second.Key()));
        EXPECT_EQ(third.Response().need_md5s(), !c.nextIncremental);
    }
}

// The session record keeps the block size its maps count in: a volume made again with another
// block size under the same id is compared by MD5 sums, never sent as an incremental of blocks
// of the old size; so is a record that does not say.
TEST_F(BackupFlow, ARecordOfAnotherBlockSizeIsNotReliedOn) {
    const Outcome first = Backup(Request());
    host->tracker->Write("/dev/fake-volume", 10);
    host->SetFileSystem(kBlocks, Blocks(kBlocks, {{0, 150}}), 1024);
    const Outcome second = Backup(Request(first.Key()));
    EXPECT_EQ(second.Trace(), kFullRun);
    EXPECT_TRUE(second.Response().need_md5s());
    EXPECT_TRUE(second.md5Scan);
    EXPECT_EQ(Runs(second.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 150}}));
    EXPECT_TRUE(second.HasLog(net::LogMessage::Info,
                              "The change tracking of /dev/fake-volume cannot be relied on (the previous replication's "
                              "blocks were of 4096 bytes and the volume's are of 1024 bytes): every block is compared "
                              "by MD5 sum."));
    // The new size is recorded: the backup after it is incremental again.
    host->tracker->Write("/dev/fake-volume", 12);
    const Outcome third = Backup(Request(second.Key()));
    EXPECT_FALSE(third.Response().need_md5s());
    EXPECT_EQ(Runs(third.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{12, 1}}));

    // A record without a block size, its session still tracked.
    SessionBackupInfo old;
    SessionBackupStore::Instance().TryGetSessionInfo(third.Key(), old);
    old.m_blockSize = 0;
    SessionBackupStore::Instance().SetSessionInfo(third.Key(), old);
    host->tracker->Write("/dev/fake-volume", 14);
    const Outcome fourth = Backup(Request(third.Key()));
    EXPECT_TRUE(fourth.Response().need_md5s());
    EXPECT_EQ(Runs(fourth.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 150}}));
    EXPECT_TRUE(fourth.HasLog(net::LogMessage::Info, "The change tracking of /dev/fake-volume cannot be relied on (the "
                                                     "previous replication's record holds no block size)"));
}

// A backup that fails after REQUEST_OK has consumed the record of the key it named; one
// refused before REQUEST_OK leaves it, so the next backup with that key is incremental.
TEST_F(BackupFlow, FailuresReleaseTheLockAndOnlyAnAcceptedBackupConsumesTheRecord) {
    struct Case {
        const char* what;
        std::string readerFailAt;
        std::string transferFails;
        std::string contentId;
        std::string trace;  // what the server sees
        std::string logged;
    } cases[] = {
        {"snapshot reader", "Initialize", "", "vol-1", "", "Backup Failed"},
        {"snapshot", "TakeSnapshot", "", "vol-1", "OK S0 ERR", "Backup Failed"},
        {"committing the exclusions", "Commit", "", "vol-1", "OK S0 S1 S2 ERR", "Backup Failed"},
        {"block transfer", "", "connection reset", "vol-1", "OK S0 S1 S2 S3 R ERR", "connection reset"},
        {"unknown volume", "", "", "no-such-volume", "", "Could not find the volume (no-such-volume)"},
        {"several mounted volumes with the id", "", "", "vol-1", "ERR", "More than one mounted volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const Outcome first = Backup(Request());
        host->tracker->Write("/dev/fake-volume", 10);
        host->readerFailAt = c.readerFailAt;
        host->ambiguous = std::string(c.what) == "several mounted volumes with the id";
        net::BackupRequest r = Request(first.Key());
        r.set_device_content_id(c.contentId);
        const Outcome failed = Backup(r, c.transferFails);
        EXPECT_EQ(failed.Trace(), c.trace);
        EXPECT_TRUE(failed.HasLog(net::LogMessage::Error, "An error occurred while backing up the device.  "));
        EXPECT_TRUE(failed.HasLog(net::LogMessage::Error, "An exception occurred during the request. "));
        EXPECT_TRUE(failed.HasLog(net::LogMessage::Error, c.logged));
        if (c.trace.find("OK") != std::string::npos) {
            EXPECT_EQ(host->reader->calls.back(), "Finish(false)");
        }

        // The lock is free. Accepted, the failed backup consumed the record: the next one is a
        // fresh MD5 one, and says why. Refused, it left the record: the next one is incremental.
        host->readerFailAt.clear();
        host->ambiguous = false;
        const Outcome next = Backup(Request(first.Key()));
        EXPECT_EQ(next.Trace(), kFullRun);
        const bool accepted = c.trace.find("OK") != std::string::npos;
        EXPECT_EQ(next.Response().need_md5s(), accepted);
        EXPECT_EQ(next.HasLog(net::LogMessage::Info, "the agent keeps no record of the previous replication"),
                  accepted);
        if (!accepted) {
            EXPECT_EQ(Runs(next.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 1}}));
        }
    }
}

// Several mounted volumes carry the id (a copy of the volume mounted beside it): the lookup is
// given the disk of the medium that the record of the request's key names, which decides; a
// request whose record does not decide is refused and leaves the record for the next one.
TEST_F(BackupFlow, TheRecordsMediumDecidesAmongMountedCopies) {
    TrackedMedium medium;
    medium.diskSequence = 9;
    host->tracker->media["/dev/fake-volume"] = medium;
    const Outcome first = Backup(Request());
    EXPECT_EQ(host->lookupDisks.back(), boost::none);
    host->ambiguous = true;
    host->decidingDisk = 9;

    for (const std::string& key : {std::string(), std::string("no-such-key")}) {
        SCOPED_TRACE("key " + key);
        const Outcome refused = Backup(Request(key));
        EXPECT_EQ(refused.Trace(), "ERR");
        EXPECT_EQ(host->lookupDisks.back(), boost::none);
    }

    host->tracker->Write("/dev/fake-volume", 10);
    const Outcome second = Backup(Request(first.Key()));
    EXPECT_EQ(host->lookupDisks.back(), boost::optional<uint64_t>(9));
    EXPECT_EQ(second.Trace(), kFullRun);
    EXPECT_FALSE(second.Response().need_md5s());
    EXPECT_EQ(Runs(second.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 1}}));

    // Neither copy is on that disk any more: refused, the record kept.
    host->decidingDisk = 12;
    host->tracker->Write("/dev/fake-volume", 11);
    EXPECT_EQ(Backup(Request(second.Key())).Trace(), "ERR");
    EXPECT_EQ(Backup(Request(second.Key())).Trace(), "ERR");
    // The copy is gone: the next backup with that key is incremental.
    host->ambiguous = false;
    const Outcome third = Backup(Request(second.Key()));
    EXPECT_EQ(third.Trace(), kFullRun);
    EXPECT_FALSE(third.Response().need_md5s());
    EXPECT_EQ(third.CountLogs("cannot be relied on"), 0);
    EXPECT_EQ(Runs(third.sent), (std::vector<std::pair<uint64_t, uint64_t>>{{11, 1}}));
}

TEST_F(BackupFlow, SecondBackupIsRefusedBusy) {
    ASSERT_TRUE(SessionBackupStore::Instance().AcquireBackupLock());
    const Outcome busy = Backup(Request());
    SessionBackupStore::Instance().ReleaseBackupLock();
    EXPECT_EQ(busy.Trace(), "BUSY");
    ASSERT_EQ(busy.logs.size(), 1u);
    EXPECT_EQ(busy.logs[0].message().find("An exception occurred during the request. Replication cannot be started "
                                          "while another replication is in progress. (execute:"),
              0u);
    EXPECT_EQ(Backup(Request()).Trace(), kFullRun);
}

TEST_F(BackupFlow, MySQLTablesAreLockedAroundTheSnapshotAndUnlockedOnce) {
    const fs::path calls = dir / "calls";
    const fs::path program = dir / "mysql-util";
    // Logs its command, port and whether the snapshot exists yet; exits with the status named
    // in exit<command>.
    WriteScript(program, "d=" + dir.path().string() + "\n"
                         "echo \"$1 $7 $( [ -e $d/snapshot-taken ] && echo after || echo before)\" >> " +
                             calls.string() + "\n"
                             "[ -f \"$d/exit$1\" ] && exit $(cat \"$d/exit$1\")\nexit 0\n");
    MySQLUtil::setProgramPathForTests(program);
    host->duringSnapshot = [&] { WriteFile(dir / "snapshot-taken", ""); };
    auto requestWithDb = [&](const std::string& key = std::string()) {
        net::BackupRequest r = Request(key);
        for (int port : {3307, 3308}) {
            net::DatabaseInfo* db = r.add_db_info();
            db->set_type(net::DatabaseInfo::MySQL);
            db->set_port(port);
            db->set_login("backup");
            db->set_pass("s3cret-pw");
            db->add_databases("shop");
        }
        return r;
    };
    auto callLines = [&] {
        std::vector<std::string> lines;
        std::ifstream in(calls.string());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        fs::remove(calls);
        fs::remove(dir / "snapshot-taken");
        return lines;
    };
    const std::vector<std::string> good = {
        "--flush 3307 before", "--flush 3307 before", "--flush 3307 before", "--flock 3307 before",
        "--flush 3308 before", "--flush 3308 before", "--flush 3308 before", "--flock 3308 before",
        "--unlock 3307 after", "--unlock 3308 after"};

    const Outcome ok = Backup(requestWithDb());
    EXPECT_EQ(ok.Trace(), kFullRun);
    EXPECT_EQ(callLines(), good);
    EXPECT_TRUE(ok.HasLog(net::LogMessage::Info, "Readying specified database instances"));
    EXPECT_TRUE(ok.HasLog(net::LogMessage::Info, "Done readying database instances."));
    EXPECT_EQ(ok.CountLogs("Readying MySQL Instance"), 2);

    // The snapshot phase repeats itself when the session is lost: still one unlock each.
    host->tracker->sessions.clear();
    Backup(requestWithDb(ok.Key()));
    EXPECT_EQ(callLines(), good);

    // Failed commands are named with their port; the flow goes on.
    WriteFile(dir / "exit--flush", "1");
    WriteFile(dir / "exit--flock", "1");
    WriteFile(dir / "exit--unlock", "1");
    const Outcome failing = Backup(requestWithDb());
    EXPECT_EQ(failing.Trace(), kFullRun);
    EXPECT_EQ(callLines(), good);
    EXPECT_EQ(failing.CountLogs("The MySQL flush command failed for the server on port 3307 (status 256)"), 3);
    EXPECT_TRUE(failing.HasLog(net::LogMessage::Warn,
                               "The MySQL flush and lock command failed for the server on port 3308 (status 256)"));
    // Nothing was locked: the failed unlock says so.
    EXPECT_TRUE(failing.HasLog(net::LogMessage::Warn,
                               "The MySQL unlock command failed for the server on port 3307 (status 256); its tables "
                               "were not locked for the snapshot."));
    EXPECT_EQ(failing.CountLogs("may stay locked"), 0);
    for (const char* f : {"exit--flush", "exit--flock"}) fs::remove(dir / f);
    const Outcome stuck = Backup(requestWithDb());
    EXPECT_EQ(callLines(), good);
    EXPECT_TRUE(stuck.HasLog(net::LogMessage::Error,
                             "The MySQL unlock command failed for the server on port 3307 (status 256); its tables "
                             "may stay locked."));
    fs::remove(dir / "exit--unlock");

    // An unlock that finds the lock ended already (status 3) says so, not "may stay locked".
    WriteFile(dir / "exit--unlock", "3");
    const Outcome ended = Backup(requestWithDb());
    EXPECT_EQ(ended.Trace(), kFullRun);
    EXPECT_EQ(callLines(), good);
    EXPECT_TRUE(ended.HasLog(net::LogMessage::Warn,
                             "The MySQL unlock command failed for the server on port 3307 (status 768): the read lock "
                             "had ended before the unlock; the snapshot may not be consistent."));
    EXPECT_EQ(ended.CountLogs("may stay locked"), 0);
    fs::remove(dir / "exit--unlock");

    // A failure anywhere after the lock unlocks once, in the failure path.
    for (const std::string failAt : {"Initialize", "TakeSnapshot"}) {
        host->readerFailAt = failAt;
        const Outcome failed = Backup(requestWithDb());
        std::vector<std::string> expected(good.begin(), good.begin() + 8);
        const std::string when = failAt == "TakeSnapshot" ? " after" : " before";
        expected.push_back("--unlock 3307" + when);
        expected.push_back("--unlock 3308" + when);
        EXPECT_EQ(callLines(), expected) << failAt;
    }
    host->readerFailAt.clear();
    EXPECT_EQ(Backup(requestWithDb(), "lost").Trace(), "OK S0 S1 S2 S3 R ERR");
    EXPECT_EQ(callLines(), good);

    // Without databases: no database lines. The password never reaches a log line.
    const Outcome none = Backup(Request());
    EXPECT_FALSE(none.HasLog(net::LogMessage::Info, "database instances"));
    EXPECT_FALSE(fs::exists(calls));
    EXPECT_TRUE(CapturedLines().Has("executing '"));
    EXPECT_FALSE(CapturedLines().Has("s3cret-pw"));
}

TEST_F(BackupFlow, MySQLCommandsPastTheirLimitAreKilledAndAFlushIsNotRepeated) {
    const MySQLUtil::RunLimits saved = MySQLUtil::runLimits;
    const std::chrono::seconds second(1);
    MySQLUtil::runLimits = {second, second, second, second, second, second};
    const fs::path calls = dir / "calls";
    const fs::path program = dir / "mysql-util";
    // Logs its command and port; flush and lock never end; unlock exits with the status in
    // unlock-exit (1 when there is none).
    const fs::path unlockExit = dir / "unlock-exit";
    WriteScript(program, "echo \"$1 $7\" >> " + calls.string() + "\n[ \"$1\" = --unlock ] && exit $(cat " +
                             unlockExit.string() + " 2>/dev/null || echo 1)\nexec sleep 60\n");
    MySQLUtil::setProgramPathForTests(program);
    net::BackupRequest r = Request();
    // The first server twice: what timed out for it holds for both entries.
    for (int port : {3307, 3308, 3307}) {
        net::DatabaseInfo* db = r.add_db_info();
        db->set_type(net::DatabaseInfo::MySQL);
        db->set_port(port);
        db->set_login("backup");
        db->set_pass("pw");
    }
    const Outcome o = Backup(r);
    EXPECT_EQ(o.Trace(), kFullRun);
    std::vector<std::string> lines;
    std::ifstream in(calls.string());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"--flush 3307", "--flock 3307", "--flush 3308", "--flock 3308",
                                               "--flock 3307", "--unlock 3307", "--unlock 3308", "--unlock 3307"}));
    EXPECT_EQ(o.CountLogs("The MySQL utility (--flush) for the server on port 3307 was killed as it did not end "
                          "within its limit (1 seconds)"),
              1);
    // A killed lock may have left its lock holder behind: the unlock follows all the same, and
    // one that fails says that the holder may still lock the tables.
    EXPECT_EQ(o.CountLogs("The MySQL flush and lock command failed for the server on port 3307 (status 9): it was "
                          "killed, and its tables may still be locked by the lock holder for the server on port 3307 "
                          "until the unlock that follows ends it."),
              2);
    EXPECT_EQ(o.CountLogs("The MySQL unlock command failed for the server on port 3307 (status 256); its tables may "
                          "still be locked by the lock holder for the server on port 3307."),
              2);
    EXPECT_EQ(o.CountLogs("not locked for the snapshot"), 0);

    // What the unlock after a killed lock found: the holder's lock let go, a holder stopped
    // before it had the lock, a lock that had ended.
    struct Case {
        int exit;
        net::LogMessage::eSeverity severity;
        std::string line;
    };
    const Case cases[] = {
        {0, net::LogMessage::Info, "The tables of the server on port 3307 are unlocked."},
        {4, net::LogMessage::Warn,
         "The MySQL unlock command failed for the server on port 3307 (status 1024); its tables were not locked for "
         "the snapshot: the lock holder stopped before it had the lock."},
        {3, net::LogMessage::Warn,
         "The MySQL unlock command failed for the server on port 3307 (status 768); its tables were not locked for "
         "the snapshot."},
    };
    net::BackupRequest one = Request();
    *one.add_db_info() = r.db_info(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit);
        WriteFile(unlockExit, std::to_string(c.exit));
        const Outcome after = Backup(one);
        EXPECT_EQ(after.Trace(), kFullRun);
        EXPECT_TRUE(after.HasLog(c.severity, c.line));
        EXPECT_EQ(after.CountLogs("may still be locked"), 1);  // the killed lock's line alone
    }
    MySQLUtil::runLimits = saved;
}

TEST_F(BackupFlow, IntegrityCheckComparesTheServersSums) {
    auto verified = [&](const std::string& key = std::string()) {
        net::BackupRequest r = Request(key);
        r.set_verify_integrity(true);
        return Backup(r);
    };
    integrityAnswer = [&](const net::Md5Request& q) { return SumsOf(q); };
    const Outcome match = verified();
    EXPECT_EQ(match.Trace(), kFullRun);
    EXPECT_TRUE(match.HasLog(net::LogMessage::Info, "Verifying replication consistency..."));
    EXPECT_FALSE(match.HasLog(net::LogMessage::Warn, "Data integrity"));
    ASSERT_EQ(match.integrityRequests.size(), 4u);  // 400 blocks, 100 at a time
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(match.integrityRequests[i].starting_block(), i * 100);
        EXPECT_EQ(match.integrityRequests[i].num_md5s(), 100u);
    }
    EXPECT_FALSE(Backup(Request(match.Key())).Response().need_md5s());

    integrityAnswer = [&](const net::Md5Request& q) { return SumsOf(q, {250}); };
    const Outcome altered = verified();
    EXPECT_EQ(altered.Trace(), kFullRun);
    EXPECT_TRUE(altered.HasLog(net::LogMessage::Warn, "Data integrity may be compromised.  MD5 mismatch on block 250"));
    EXPECT_TRUE(altered.HasLog(net::LogMessage::Warn, "At least one inconsistency was detected in the replication."));
    EXPECT_EQ(altered.CountLogs("Data integrity may be compromised."), 1);
    EXPECT_TRUE(Backup(Request(altered.Key())).Response().need_md5s());

    // Answers that are empty, of another kind, or that run ahead or backwards: the check
    // always moves on and ends at the block count.
    struct Case {
        const char* what;
        std::function<net::MasterMessage(const net::Md5Request&)> answer;
        std::vector<uint64_t> starts;
    } cases[] = {
        {"empty", [](const net::Md5Request&) {
             net::MasterMessage m;
             m.mutable_block_data_stream()->set_is_end_of_stream(true);
             return m;
         }, {0, 100, 200, 300}},
        {"not a block stream", [](const net::Md5Request&) {
             net::MasterMessage m;
             m.mutable_md5_response2()->set_exhausted(true);
             return m;
         }, {0, 100, 200, 300}},
        {"ahead: a block far beyond the asked range", [](const net::Md5Request& q) {
             net::MasterMessage m;
             m.mutable_block_data_stream()->add_blocks()->set_block_num(q.starting_block() + 250);
             return m;
         }, {0, 251}},
        {"backwards: block 0 every time", [](const net::Md5Request&) {
             net::MasterMessage m;
             m.mutable_block_data_stream()->add_blocks()->set_block_num(0);
             return m;
         }, {0, 100, 200, 300}},
        {"the largest block number", [](const net::Md5Request&) {
             net::MasterMessage m;
             m.mutable_block_data_stream()->add_blocks()->set_block_num(UINT64_MAX);
             return m;
         }, {0}},
    };
    for (const Case& c : cases) {
        integrityAnswer = c.answer;
        const Outcome o = verified();
        EXPECT_EQ(o.Trace(), kFullRun) << c.what;
        std::vector<uint64_t> starts;
        for (const auto& q : o.integrityRequests) starts.push_back(q.starting_block());
        EXPECT_EQ(starts, c.starts) << c.what;
    }
}

TEST_F(BackupFlow, IntegrityWarningsStopAfterAHundredAndTheRestAreCounted) {
    // One bogus answer far beyond the volume accounts every allocated block (200) as
    // missing from the server, and itself as one more difference.
    integrityAnswer = [](const net::Md5Request&) {
        net::MasterMessage m;
        m.mutable_block_data_stream()->add_blocks()->set_block_num(UINT64_MAX);
        return m;
    };
    net::BackupRequest r = Request();
    r.set_verify_integrity(true);
    const Outcome o = Backup(r);
    EXPECT_EQ(o.Trace(), kFullRun);
    EXPECT_EQ(o.CountLogs("Data integrity may be compromised.  Block "), 100);
    EXPECT_EQ(o.CountLogs("Data integrity may be compromised.  201 differences were found in all; 101 of them "
                          "beyond the first 100 were not listed."),
              1);
    EXPECT_FALSE(o.HasLog(net::LogMessage::Warn, "Block 100 is allocated"));  // the 101st
    EXPECT_TRUE(o.HasLog(net::LogMessage::Warn, "At least one inconsistency was detected in the replication."));
    EXPECT_TRUE(Backup(Request(o.Key())).Response().need_md5s());

    // Exactly a hundred: listed one by one, no summary.
    integrityAnswer = [&](const net::Md5Request& q) {
        net::MasterMessage m = SumsOf(q);
        if (q.starting_block() == 200) {
            m.clear_block_data_stream();
            net::BlockData* wrong = m.mutable_block_data_stream()->add_blocks();  // 99 skipped, 1 wrong
            wrong->set_block_num(299);
            wrong->set_md5_bytes("wrong");
        }
        return m;
    };
    const Outcome hundred = Backup(r);
    EXPECT_EQ(hundred.CountLogs("Data integrity may be compromised.  "), 100);
    EXPECT_EQ(hundred.CountLogs("were not listed"), 0);
}

TEST_F(BackupFlow, VerifierWarnsAboutEveryKindOfDifference) {
    struct Case {
        const char* what;
        MapBitmap alloc;
        std::vector<uint64_t> answered;  // with the right sums
        std::vector<std::string> warnings;
    } cases[] = {
        {"all match", Blocks(kBlocks, {{2, 3}}), {2, 3, 4}, {}},
        {"a sum for a free block", Blocks(kBlocks, {{2, 1}}), {2, 7},
         {"Block 7 is allocated in the tarnhold, but not on the physical disk"}},
        {"an allocated block skipped", Blocks(kBlocks, {{2, 3}}), {2, 4},
         {"Block 3 is allocated on the physical disk, but not in the tarnhold"}},
        {"after the last allocated block", Blocks(kBlocks, {{2, 1}}), {2, 9},
         {"Block 9 is allocated in the tarnhold, but not on the physical disk"}},
        {"empty allocation map", MapBitmap(kBlocks), {1, 2},
         {"Block 1 is allocated in the tarnhold", "Block 2 is allocated in the tarnhold"}},
        {"allocated blocks after the last answer", Blocks(kBlocks, {{2, 5}}), {2}, {}},
    };
    const boost::shared_ptr<IDeviceInfo> snapshot = host->ManufactureVolumeInfo(FakeHost::Wide(host->snapshotPath));
    for (Case& c : cases) {
        CapturedLines().Clear();
        VerifyIntegrity verify(c.alloc, snapshot);
        for (uint64_t b : c.answered) verify(b, Md5Of(snapshotImage.substr(b * 4096, 4096)));
        std::vector<std::string> warnings;
        for (const auto& l : CapturedLines().Lines())
            if (l.find("Data integrity may be compromised.  ") != std::string::npos) warnings.push_back(l);
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.what;
        for (std::size_t i = 0; i < warnings.size(); ++i)
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << c.what << ": " << warnings[i];
        EXPECT_EQ(verify.errored(), !c.warnings.empty()) << c.what;
    }
    // A sum shorter than 16 bytes never matches; only the first 16 bytes of a longer one count.
    MapBitmap alloc = Blocks(kBlocks, {{5, 2}});
    VerifyIntegrity verify(alloc, snapshot);
    verify(5, Md5Of(snapshotImage.substr(5 * 4096, 4096)) + "extra");
    EXPECT_FALSE(verify.errored());
    verify(6, Md5Of(snapshotImage.substr(6 * 4096, 4096)).substr(0, 15));
    EXPECT_TRUE(verify.errored());
}

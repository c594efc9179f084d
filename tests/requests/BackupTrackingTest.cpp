// The block backup with the real change tracking (front end over the scripted driver) on a
// fake host: two volumes whose snapshots get the same snapshot device, as a driver that
// reuses ids gives them. What the snapshot device's tracking records must reach the backup
// of that snapshot, whatever an earlier backup left behind, and records that could not be
// placed make the backup compare by MD5. Every backup that compares by MD5 where it could
// have been an incremental says why in its own lines, and a medium that changed between two
// backups (as the test sets it) ends the session, as does the end of the volume's file
// system (each volume's root is a directory of the test, removed in place of an unmount).
#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <boost/filesystem.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "engine/FilterInterface.h"
#include "engine/LinuxChangeTracker.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/requests/BackupFakes.h"
#include "tests/requests/RequestRun.h"

using namespace kyt::test;

namespace {

// The volumes are /dev/zero (1,5) and /dev/full (1,7); the snapshot device of both is
// /dev/ptmx (5,2): snapshot id 2.
const char* const kSnapshotNode = "/dev/ptmx";
const unsigned kSnapshotMajor = 5, kSnapshotId = 2;

qvl::change_record_usr Write(unsigned major, unsigned minor, uint64_t block) {
    qvl::change_record_usr r{};
    r.major = static_cast<uint16_t>(major);
    r.minor = static_cast<uint16_t>(minor);
    r.first_sector = block * 8;
    r.sector_count = 8;
    return r;
}

// The process's change tracking, with the media of the devices set by the test, and each
// volume's file system watched on a directory of the test: removing it ends the watch as the
// last unmount of a file system does.
class TrackerWithMedia : public LinuxChangeTracker {
public:
    TrackerWithMedia(std::map<std::string, TrackedMedium>& media, const boost::filesystem::path& root)
        : m_media(media), m_root(root) {}
    TrackedMedium Medium(boost::shared_ptr<IDeviceInfo> device) override { return m_media[PathOf(*device)]; }
    boost::shared_ptr<FileSystemWatch> WatchFileSystem(boost::shared_ptr<IDeviceInfo>, int) override {
        const int fd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const boost::shared_ptr<FileSystemWatch> watch = boost::make_shared<FileSystemWatch>(fd);
        if (fd >= 0) ::close(fd);
        return watch;
    }

private:
    std::map<std::string, TrackedMedium>& m_media;
    boost::filesystem::path m_root;
};

// A host whose backups use the process's change tracking.
class TrackedHost : public FakeHost {
public:
    TrackedHost(const std::string& volumePath, const std::string& snapshotPath, const boost::filesystem::path& root)
        : FakeHost(volumePath, snapshotPath), root(root) {
        boost::filesystem::create_directories(root);
    }
    std::map<std::string, TrackedMedium> media;
    boost::filesystem::path root;  // stands for the volume's root directory
    boost::shared_ptr<IChangeTracker> ManufactureChangeTracker() override {
        return boost::make_shared<TrackerWithMedia>(media, root);
    }
    // Its file system's life in the kernel ends; a new one begins.
    void Unmount() {
        boost::filesystem::remove(root);
        boost::filesystem::create_directories(root);
    }
    // Its root cannot be opened (to watch it) while hidden; a watch on it stays.
    void Hide(bool hidden) {
        const boost::filesystem::path away = root.string() + ".away";
        boost::filesystem::rename(hidden ? root : away, hidden ? away : root);
    }
};

// The front end, finding the snapshot device's file system through the test.
class FrontEnd : public FilterInterface {
public:
    FrontEnd() : FilterInterface({}, Fast()) {}
    std::function<boost::shared_ptr<IDeviceInfo>(unsigned)> snapshotDevice;
    std::atomic<int> failLookups{0};

protected:
    boost::shared_ptr<IDeviceInfo> SnapshotDeviceInfo(unsigned minor) override {
        if (failLookups > 0) {
            --failLookups;
            throw AgentException("the snapshot device is not there yet");
        }
        return snapshotDevice(minor);
    }

private:
    static ChangeTrackingTiming Fast() {
        ChangeTrackingTiming t;
        t.pausedLook = std::chrono::milliseconds(20);
        t.failurePause = std::chrono::milliseconds(20);
        t.retryDevice = std::chrono::milliseconds(0);
        return t;
    }
};

struct Result {
    std::string trace;
    std::string key;
    bool needMd5 = false;
    MapBitmap sent;
    // "<device>: <reason>" of each line saying why every block is compared by MD5 sum.
    std::vector<std::string> fallBacks;
};

class BackupTracking : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-backup-tracking", true); }

    void SetUp() override {
        SessionBackupStore::Reset();
        driver = std::make_shared<qvl::test::ScriptedDriverHost>();
        driver->snapshotMajor = kSnapshotMajor;
        qvl::InstallDriver(driver);
        for (const char* volume : {"/dev/zero", "/dev/full"}) {
            auto host = boost::make_shared<TrackedHost>(volume, kSnapshotNode, roots / (volume + 5));
            MapBitmap used(400);
            used.MarkAsDirty(0, 100);
            used.MarkAsDirty(200, 100);
            host->SetFileSystem(400, used);
            hosts.push_back(host);
        }
        front.reset(new FrontEnd());
        front->snapshotDevice = [this](unsigned) {
            return current->ManufactureVolumeInfo(FakeHost::Wide(kSnapshotNode));
        };
        ASSERT_TRUE(front->init());
        front->StartProcessing();
        m_pChangeFilterInterface = front.get();
    }
    void TearDown() override {
        m_pChangeFilterInterface = nullptr;
        front.reset();
        qvl::InstallDriver(nullptr);
        EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>());
        SessionBackupStore::Reset();
    }

    // A backup of volume `v` (0 or 1), incremental from `key` when given.
    Result Backup(int v, const std::string& key = std::string()) {
        current = hosts[static_cast<size_t>(v)];
        EngineRegistration::Instance().RegisterFactory(current);
        net::BackupRequest r;
        r.set_compression_type(2);
        r.set_device_content_id("vol-1");
        if (!key.empty()) r.set_session_key(key);
        MemoryAuthStream stream;
        RecordingBackup handler(stream);
        Request::ExecuteRequest(handler, r);
        Result out;
        for (const auto& f : stream.Frames()) {
            if (f.has_log_message()) {
                const auto line = Md5FallBack(f.log_message().message());
                if (line && f.log_message().severity() == net::LogMessage::Info)
                    out.fallBacks.push_back(line->first + ": " + line->second);
                continue;
            }
            if (!out.trace.empty()) out.trace += ' ';
            if (f.has_command_response()) {
                out.trace += f.command_response().response() == net::CommandResponse::REQUEST_FINISHED ? "FIN"
                             : f.command_response().response() == net::CommandResponse::REQUEST_ERROR  ? "ERR"
                                                                                                        : "OK";
            } else if (f.has_backup_state_notification()) {
                out.trace += "S" + std::to_string(f.backup_state_notification().backup_state());
            } else if (f.has_backup_response()) {
                out.trace += "R";
                out.key = f.backup_response().new_session_key();
                out.needMd5 = f.backup_response().need_md5s();
            } else {
                out.trace += "X";
            }
        }
        out.sent = handler.sent;
        return out;
    }
    // A write on the snapshot device, as mounting or the removals make it.
    void SnapshotWrite(uint64_t block) { driver->QueueRecords({Write(kSnapshotMajor, kSnapshotId, block)}); }

    TempDir roots{"kyt-tracking-roots"};
    std::shared_ptr<qvl::test::ScriptedDriverHost> driver;
    std::vector<boost::shared_ptr<TrackedHost>> hosts;
    boost::shared_ptr<TrackedHost> current;
    std::unique_ptr<FrontEnd> front;
};

const std::string kFull = "OK S0 S1 S2 S3 R X FIN";

}  // namespace

TEST_F(BackupTracking, AFailedBackupLeavesNoSessionForTheNextSnapshotOfTheSameId) {
    const Result a1 = Backup(0);
    const Result b1 = Backup(1);
    ASSERT_EQ(a1.trace, kFull);
    ASSERT_EQ(b1.trace, kFull);

    // Volume 0's incremental fails in the exclusion phase after its removals wrote on the
    // snapshot (the commit fails, as an unmount that does not happen makes it).
    hosts[0]->readerFailAt = "Commit";
    hosts[0]->duringCommit = [this] { SnapshotWrite(30); };
    EXPECT_EQ(Backup(0, a1.key).trace, "OK S0 S1 S2 ERR");

    // Volume 1's snapshot gets the same device; mounting it writes block 40.
    hosts[1]->duringSnapshot = [this] { SnapshotWrite(40); };
    const Result b2 = Backup(1, b1.key);
    ASSERT_EQ(b2.trace, kFull);
    EXPECT_FALSE(b2.needMd5);
    EXPECT_TRUE(b2.sent.IsDirty(40)) << "the snapshot's own write did not arrive";

    // The next incremental of volume 1 sends it again (the server holds block 40 as it was
    // before that snapshot's write), besides what was written since.
    hosts[1]->duringSnapshot = nullptr;
    driver->QueueRecords({Write(1, 7, 60)});
    const Result b3 = Backup(1, b2.key);
    ASSERT_EQ(b3.trace, kFull);
    EXPECT_FALSE(b3.needMd5);
    EXPECT_TRUE(b3.sent.IsDirty(40));
    EXPECT_TRUE(b3.sent.IsDirty(60));
}

TEST_F(BackupTracking, UnplacedSnapshotRecordsMakeTheBackupCompareByMd5) {
    const Result a1 = Backup(0);
    // Mounting the snapshot writes block 40, but its node cannot be examined yet: the record
    // is dropped, so the snapshot's session misses it.
    hosts[0]->duringSnapshot = [this] {
        front->failLookups = 1;
        SnapshotWrite(40);
        SnapshotWrite(50);
    };
    const Result a2 = Backup(0, a1.key);
    ASSERT_EQ(a2.trace, kFull);
    EXPECT_TRUE(a2.needMd5);
    EXPECT_EQ(a2.sent.CountDirty(), 200u);  // every allocated block, compared by MD5

    // The next backup does not trust tracking either; the one after it does again.
    hosts[0]->duringSnapshot = nullptr;
    const Result a3 = Backup(0, a2.key);
    EXPECT_TRUE(a3.needMd5);
    const Result a4 = Backup(0, a3.key);
    EXPECT_FALSE(a4.needMd5);
}

TEST_F(BackupTracking, InconsistentChangesStillEndTheSnapshotDevicesSession) {
    const Result a1 = Backup(0);
    // Changes are missed while the snapshot is taken; the records of that batch (mounting the
    // snapshot) open the snapshot device's session again.
    hosts[0]->duringSnapshot = [this] {
        driver->ReportLoss();
        SnapshotWrite(40);
    };
    const Result a2 = Backup(0, a1.key);
    ASSERT_EQ(a2.trace, kFull);
    EXPECT_TRUE(a2.needMd5);
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(current->ManufactureVolumeInfo(FakeHost::Wide(kSnapshotNode))).first);
    front->ResumeProcessing();
}

namespace {

// The one reason given for `device`, or what was given instead.
std::string OnlyReason(const Result& r, const std::string& device) {
    if (r.fallBacks.size() != 1 || r.fallBacks[0].compare(0, device.size() + 2, device + ": ") != 0) {
        std::string all;
        for (const auto& f : r.fallBacks) all += "[" + f + "] ";
        return "not one line for " + device + ": " + all;
    }
    return r.fallBacks[0].substr(device.size() + 2);
}

// The backup gave one reason for `device`, which begins with `start`.
void ExpectReason(const Result& r, const std::string& device, const std::string& start) {
    const std::string reason = OnlyReason(r, device);
    EXPECT_EQ(reason.compare(0, start.size(), start), 0) << reason;
}

}  // namespace

// Lost continuity, noticed during the other volume's backup: both volumes' next backups
// compare by MD5, each saying why (the tracking thread's own line reaches no backup).
TEST_F(BackupTracking, MissedChangesAreGivenAsTheReasonByEveryBackupTheyCost) {
    const Result a1 = Backup(0);
    const Result b1 = Backup(1);
    EXPECT_TRUE(a1.fallBacks.empty());  // a first backup falls back from nothing
    driver->ReportLoss();
    const Result a2 = Backup(0, a1.key);
    ASSERT_EQ(a2.trace, kFull);
    EXPECT_TRUE(a2.needMd5);
    ExpectReason(a2, "/dev/zero", "the driver reported missed changes at ");
    const Result b2 = Backup(1, b1.key);
    EXPECT_TRUE(b2.needMd5);
    ExpectReason(b2, "/dev/full", "the driver reported missed changes at ");
    // Tracked again from those backups on: incrementals, silent.
    const Result a3 = Backup(0, a2.key);
    EXPECT_FALSE(a3.needMd5);
    EXPECT_TRUE(a3.fallBacks.empty());

    // An agent that keeps no record of the previous backup (restarted since).
    SessionBackupStore::Reset();
    const Result a4 = Backup(0, a3.key);
    EXPECT_TRUE(a4.needMd5);
    ExpectReason(a4, "/dev/zero", "the agent keeps no record of the previous replication");
}

// Sessions lost while the snapshot is taken (second pause) or records of the snapshot device
// that could not be placed (third pause): this backup and the next compare by MD5, both saying why.
TEST_F(BackupTracking, ChangesLostAroundTheSnapshotAreGivenAsTheReason) {
    struct Case {
        const char* what;
        std::function<void()> duringSnapshot;
        const char* now;   // the start of this backup's reason
        const char* next;  // of the next one's
    };
    const Case cases[] = {
        {"missed changes while the snapshot is taken",
         [this] { driver->ReportLoss(); }, "the driver reported missed changes at ",
         "the previous replication could not rely on it: the driver reported missed changes at "},
        {"a write on the snapshot device that could not be placed",
         [this] {
             front->failLookups = 1;
             SnapshotWrite(40);
         },
         "the changes of its snapshot /dev/ptmx were lost: not all of its writes were tracked since ",
         "the previous replication could not rely on it: changes of its snapshot /dev/ptmx were lost: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result a1 = Backup(0);
        hosts[0]->duringSnapshot = c.duringSnapshot;
        const Result a2 = Backup(0, a1.key);
        hosts[0]->duringSnapshot = nullptr;
        ASSERT_EQ(a2.trace, kFull);
        EXPECT_TRUE(a2.needMd5);
        ExpectReason(a2, "/dev/zero", c.now);
        const Result a3 = Backup(0, a2.key);
        EXPECT_TRUE(a3.needMd5);
        ExpectReason(a3, "/dev/zero", c.next);
        const Result a4 = Backup(0, a3.key);
        EXPECT_FALSE(a4.needMd5);
        EXPECT_TRUE(a4.fallBacks.empty());
    }
}

// The medium and its mounting as the previous backup recorded them: any difference ends the
// session, the same stays incremental, and a record that does not say is not relied on.
TEST_F(BackupTracking, AMediumThatChangedEndsTheSession) {
    TrackedMedium base;
    base.diskSequence = 9;
    base.mountCount = 2;
    base.mountTime = 1700000000;
    struct Case {
        const char* what;
        std::function<void(TrackedMedium&)> change;
        std::function<void(SessionBackupInfo&)> record;
        const char* reason;  // empty: incremental
    };
    const Case cases[] = {
        {"unchanged", [](TrackedMedium&) {}, nullptr, ""},
        {"attached again", [](TrackedMedium& m) { m.diskSequence = 12; }, nullptr,
         "its disk was attached anew since the previous replication: disk sequence number 12, was 9"},
        {"mounted again", [](TrackedMedium& m) { m.mountCount = 3; m.mountTime = *m.mountTime + 60; }, nullptr,
         "its file system was mounted since the previous replication: mount count 3, was 2; last mounted at "},
        {"mount count no longer readable", [](TrackedMedium& m) { m.mountCount = boost::none; }, nullptr,
         "its file system was mounted since the previous replication: mount count unknown, was 2"},
        {"checked offline (e2fsck sets the count to 0)", [](TrackedMedium& m) { m.mountCount = 0; }, nullptr,
         "its file system was checked or repaired since the previous replication: mount count 0, was 2"},
        {"a record without the medium", [](TrackedMedium&) {},
         [](SessionBackupInfo& info) { info.m_medium = boost::none; },
         "the previous replication's record does not identify its medium"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hosts[0]->media["/dev/zero"] = base;
        const Result a1 = Backup(0);
        TrackedMedium now = base;
        c.change(now);
        hosts[0]->media["/dev/zero"] = now;
        if (c.record) {
            SessionBackupInfo info;
            ASSERT_TRUE(SessionBackupStore::Instance().TryGetSessionInfo(a1.key, info));
            c.record(info);
            SessionBackupStore::Instance().SetSessionInfo(a1.key, info);
        }
        driver->QueueRecords({Write(1, 5, 60)});
        const Result a2 = Backup(0, a1.key);
        ASSERT_EQ(a2.trace, kFull);
        EXPECT_EQ(a2.needMd5, *c.reason != 0);
        if (*c.reason) {
            ExpectReason(a2, "/dev/zero", c.reason);
        } else {
            EXPECT_TRUE(a2.fallBacks.empty());
            EXPECT_TRUE(a2.sent.IsDirty(60));
        }
        // The medium as now is recorded: the next backup is incremental again.
        const Result a3 = Backup(0, a2.key);
        EXPECT_FALSE(a3.needMd5);
    }
}

// The end of the volume's file system in the kernel (its last unmount), seen by the watch the
// session keeps: between two backups it costs the next one an MD5 comparison, before the
// snapshot exists this one too and the next; a watch that could not be made likewise; a
// file system that stays alive keeps the session.
TEST_F(BackupTracking, TheEndOfTheFileSystemEndsTheSession) {
    const std::string unmounted = "its file system was unmounted since the previous replication";
    const std::string during = "its file system was unmounted while its snapshot was being taken";
    const std::string notWatched = "its file system could not be watched for an unmount (no inotify watch: ";
    struct Case {
        const char* what;
        std::function<void()> before;          // between the first backup and the second
        std::function<void()> duringSnapshot;  // while the second one's snapshot is taken
        std::string now;                       // the start of the second backup's reason; empty: incremental
        std::string next;                      // of the third one's
    };
    const Case cases[] = {
        {"stayed mounted", nullptr, nullptr, "", ""},
        {"unmounted between the backups", [this] { hosts[0]->Unmount(); }, nullptr, unmounted, ""},
        {"unmounted twice between the backups",
         [this] {
             hosts[0]->Unmount();
             hosts[0]->Unmount();
         },
         nullptr, unmounted, ""},
        {"unmounted before the snapshot existed", nullptr, [this] { hosts[0]->Unmount(); }, during,
         "the previous replication could not rely on it: " + during},
        {"not watchable at the second backup", [this] { hosts[0]->Hide(true); }, [this] { hosts[0]->Hide(false); },
         notWatched, "the previous replication could not rely on it: " + notWatched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result a1 = Backup(0);
        ASSERT_EQ(a1.trace, kFull);
        EXPECT_TRUE(a1.fallBacks.empty());
        if (c.before) c.before();
        hosts[0]->duringSnapshot = c.duringSnapshot;
        driver->QueueRecords({Write(1, 5, 60)});
        const Result a2 = Backup(0, a1.key);
        hosts[0]->duringSnapshot = nullptr;
        ASSERT_EQ(a2.trace, kFull);
        EXPECT_EQ(a2.needMd5, !c.now.empty());
        if (c.now.empty()) {
            EXPECT_TRUE(a2.fallBacks.empty());
            EXPECT_TRUE(a2.sent.IsDirty(60));
        } else {
            ExpectReason(a2, "/dev/zero", c.now);
        }
        const Result a3 = Backup(0, a2.key);
        EXPECT_EQ(a3.needMd5, !c.next.empty());
        if (!c.next.empty()) ExpectReason(a3, "/dev/zero", c.next);
        EXPECT_FALSE(Backup(0, a3.key).needMd5);
    }

    // The other volume's file system is not this one's: its session stays.
    const Result b1 = Backup(1);
    hosts[0]->Unmount();
    const Result b2 = Backup(1, b1.key);
    EXPECT_FALSE(b2.needMd5);
    EXPECT_TRUE(b2.fallBacks.empty());
}

// What the next backup compares with is what the snapshot holds, read before the agent
// mounted it, with the volume's disk: where it differs from the volume's before the snapshot
// (the file system was mounted anew meanwhile), this backup compares by MD5 too.
TEST_F(BackupTracking, TheRecordHoldsTheSnapshotsMedium) {
    TrackedMedium volume;
    volume.diskSequence = 9;
    volume.mountCount = 2;
    volume.mountTime = 1700000000;
    hosts[0]->media["/dev/zero"] = volume;
    TrackedMedium snapshot = volume;
    snapshot.diskSequence = 40;  // the snapshot device's own
    hosts[0]->snapshotMedium = snapshot;
    const Result a1 = Backup(0);
    SessionBackupInfo info;
    ASSERT_TRUE(SessionBackupStore::Instance().TryGetSessionInfo(a1.key, info));
    ASSERT_TRUE(info.m_medium);
    EXPECT_EQ(info.m_medium->diskSequence, boost::optional<uint64_t>(9));
    const Result a2 = Backup(0, a1.key);
    EXPECT_FALSE(a2.needMd5);
    EXPECT_TRUE(a2.fallBacks.empty());

    // Mounted anew before the snapshot was taken, the volume read before it.
    snapshot.mountCount = 3;
    hosts[0]->snapshotMedium = snapshot;
    const Result a3 = Backup(0, a2.key);
    EXPECT_TRUE(a3.needMd5);
    ExpectReason(a3, "/dev/zero",
                 "its file system was mounted while its snapshot was being taken: mount count 3, was 2");
    // The volume as the snapshot had it from then on: the next backup does not rely on the
    // session either, the one after it does.
    volume.mountCount = 3;
    hosts[0]->media["/dev/zero"] = volume;
    const Result a4 = Backup(0, a3.key);
    EXPECT_TRUE(a4.needMd5);
    ExpectReason(a4, "/dev/zero", "the previous replication could not rely on it: its file system was mounted while");
    EXPECT_FALSE(Backup(0, a4.key).needMd5);
}

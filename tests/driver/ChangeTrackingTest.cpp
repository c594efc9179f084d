// Change tracking against the scripted driver: sector records folded into block maps, the
// session rules, the pause drain, lost continuity and failing calls, and the ways a pause
// ends when tracking stops or the agent shuts down.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <sys/sysmacros.h>
#include <limits>
#include <regex>
#include <thread>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "engine/FilterInterface.h"
#include "engine/LinuxChangeTracker.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/driver/FakeVolume.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono;
using kyt::test::kEventWaitMs;
using kyt::test::WaitFor;
using qvl::change_record_usr;
using qvl::test::CountLines;
using qvl::test::ScriptedDriverHost;
using qvl::test::Volume;

namespace {

kyt::test::CapturedLog& Lines() { return kyt::test::WarningAndErrorLines(); }

// /dev/null is 1:3, /dev/zero 1:5, /dev/full 1:7.
change_record_usr Record(uint16_t minor, uint64_t sector, uint64_t count) {
    change_record_usr r{};
    r.major = 1;
    r.minor = minor;
    r.first_sector = sector;
    r.sector_count = count;
    return r;
}

std::string Runs(const MapBitmap& map) {
    std::string s;
    for (const auto& run : map)
        s += (s.empty() ? "" : " ") + std::to_string(run.first) +
             (run.second > 1 ? "-" + std::to_string(run.first + run.second - 1) : "");
    return s;
}

}  // namespace

TEST(ChangeArithmetic, SectorRecordsBecomeBlockRuns) {
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint32_t blockSize;
        uint64_t blocks, sector, count;
        const char* runs;
    };
    const Case cases[] = {
        {4096, 100, 7, 2, "0-1"},          // straddles a block boundary
        {4096, 100, 8, 8, "1"},            // exactly one block
        {4096, 100, 0, 1, "0"},            // part of a block
        {4096, 100, 16, 0, ""},            // a flush: no sectors
        {4096, 100, 799, 1, "99"},         // the last block
        // Beyond the block count the session began with: the file system grew since.
        {4096, 100, 796, 100, "99-111"},
        {4096, 100, 800, 8, "100"},
        {4096, 100, kMax - 1, 5, "2305843009213693951"},  // would wrap around: up to the last sector
        {512, 100, 7, 2, "7-8"},
        {1024, 10, 3, 2, "1-2"},
        {65536, 4, 127, 2, "0-1"},
        {65536, 4, 0, kMax, "0-144115188075855871"},  // every sector there is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockSize) + " " + std::to_string(c.sector) + "+" + std::to_string(c.count));
        VolumeChanges session(Volume(L"/dev/null", c.blockSize, c.blocks), "K");
        const change_record_usr r = Record(3, c.sector, c.count);
        session.ProcessChangeRecord(&r);
        const auto map = session.GetChangeMap();
        EXPECT_EQ(Runs(*map), c.runs);
        EXPECT_EQ(map->smallest(), 0u);
        // Widened to the last marked block, never narrowed below the session's count.
        uint64_t end = c.blocks;
        for (const auto& run : *map) end = std::max(end, run.first + run.second);
        EXPECT_EQ(map->count(), end);
    }
}

TEST(ChangeArithmetic, FileSystemsWithoutUsableBlockSizeGetNoSession) {
    const std::pair<uint32_t, uint64_t> cases[] = {{0, 100}, {256, 100}, {1000, 100}, {4097, 100}, {4096, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        try {
            VolumeChanges session(Volume(L"/dev/null", c.first, c.second), "K");
            ADD_FAILURE() << "a session was made";
        } catch (const AgentException& e) {
            EXPECT_NE(std::string(e.what()).find("/dev/null cannot be tracked"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(VolumeChanges(Volume(L"/dev/null"), "K").GetDev(), MakeDev(1, 3));
}

namespace {

ChangeTrackingTiming Fast() {
    ChangeTrackingTiming t;
    t.pausedLook = milliseconds(50);
    t.failurePause = milliseconds(20);
    t.retryDevice = milliseconds(0);
    t.shutdownLook = milliseconds(20);
    return t;
}

// The front end with the snapshot device's info supplied by the test.
class TestFrontEnd : public FilterInterface {
public:
    explicit TestFrontEnd(std::function<void()> checkShutdown = {}) : FilterInterface(std::move(checkShutdown), Fast()) {}
    std::function<boost::shared_ptr<IDeviceInfo>(unsigned)> snapshotDevice;
    std::atomic<int> snapshotLookups{0};

protected:
    boost::shared_ptr<IDeviceInfo> SnapshotDeviceInfo(unsigned minor) override {
        ++snapshotLookups;
        if (!snapshotDevice) throw AgentException("no such snapshot device");
        return snapshotDevice(minor);
    }
};

class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        Lines().lines.clear();
        host = std::make_shared<ScriptedDriverHost>();
        qvl::InstallDriver(host);
    }
    void TearDown() override {
        front.reset();
        qvl::InstallDriver(nullptr);
    }
    void Start(std::function<void()> checkShutdown = {}) {
        front.reset(new TestFrontEnd(std::move(checkShutdown)));
        ASSERT_TRUE(front->init());
        front->StartProcessing();
    }
    size_t GetRecordsCalls() const { return host->Calls(qvl::SNAP_IOC_GET_RECORDS).size(); }

    std::shared_ptr<ScriptedDriverHost> host;
    std::unique_ptr<TestFrontEnd> front;
    boost::shared_ptr<IDeviceInfo> null = Volume(L"/dev/null"), zero = Volume(L"/dev/zero");
};

}  // namespace

TEST_F(FrontEndTest, SessionOperationsOnlyWhilePaused) {
    Start();
    front->ResetTrackingSession(null, "K1");
    const VolumeChangesResult running = front->GetVolumeChanges(null);
    EXPECT_FALSE(running.first);
    EXPECT_FALSE(running.second);
    EXPECT_EQ(CountLines("Unable to access critical method. Gathering not paused."), 2u);

    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(null).first);  // the reset above did nothing
    front->ResetTrackingSession(null, "K1");
    VolumeChangesResult paused = front->GetVolumeChanges(null);
    ASSERT_TRUE(paused.first);
    EXPECT_EQ(*paused.first, "K1");
    EXPECT_EQ(paused.second->CountDirty(), 0u);

    front->ResumeProcessing();
    host->QueueRecords({Record(3, 16, 8), Record(5, 0, 8), Record(3, 0, 0)});  // /dev/zero has no session
    front->PauseProcessing();
    paused = front->GetVolumeChanges(null);
    EXPECT_EQ(Runs(*paused.second), "2");
    EXPECT_FALSE(front->GetVolumeChanges(zero).first);

    // The copy handed out does not change with later records.
    front->ResumeProcessing();
    host->QueueRecords({Record(3, 80, 8)});
    front->PauseProcessing();
    EXPECT_EQ(Runs(*paused.second), "2");
    EXPECT_EQ(Runs(*front->GetVolumeChanges(null).second), "2 10");
    front->DisableTrackingSession(null);
    EXPECT_FALSE(front->GetVolumeChanges(null).first);

    // A device that cannot have a session: the failure reaches the caller, nothing changes.
    front->ResetTrackingSession(null, "K1");
    EXPECT_THROW(front->ResetTrackingSession(Volume(L"/dev/null", 0, 100), "K2"), AgentException);
    EXPECT_EQ(*front->GetVolumeChanges(null).first, "K1");
}

TEST_F(FrontEndTest, PauseDrainsTheRecordsPendingWhenItBegan) {
    Start();
    front->PauseProcessing();
    front->ResetTrackingSession(null, "K");
    // 300 records queued while paused, each on its own block: the first pausing call
    // returns 120 and announces 180 more.
    std::vector<change_record_usr> records;
    for (uint64_t i = 0; i < 300; ++i) records.push_back(Record(3, i * 16, 8));
    host->QueueRecords(records);
    const size_t callsBefore = GetRecordsCalls();
    front->PauseProcessing();
    EXPECT_EQ(front->GetVolumeChanges(null).second->CountDirty(), 300u);
    EXPECT_EQ(GetRecordsCalls() - callsBefore, 3u);
    // Every pausing call was preceded by an unblock, so none of them waited.
    EXPECT_GE(host->Calls(qvl::SNAP_IOC_UNBLOCK_RECORDS).size(), 3u);
}

TEST_F(FrontEndTest, LostContinuityClearsEverySession) {
    Start();
    front->PauseProcessing();
    front->ResetTrackingSession(null, "A");
    front->ResetTrackingSession(zero, "B");
    front->ResumeProcessing();
    host->ReportLoss();
    host->QueueRecords({Record(3, 0, 8)});
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(null).first);
    EXPECT_FALSE(front->GetVolumeChanges(zero).first);
    EXPECT_EQ(CountLines("Missed changes from driver, disabling change tracking on all sessions."), 1u);
}

TEST_F(FrontEndTest, FailingCallsClearSessionsBackOffAndAreLoggedOnce) {
    Start();
    front->PauseProcessing();
    front->ResetTrackingSession(null, "A");
    for (int i = 0; i < 5; ++i) host->Script(qvl::SNAP_IOC_GET_RECORDS, {-1, EIO, {}});
    const size_t before = GetRecordsCalls();
    const auto started = steady_clock::now();
    front->ResumeProcessing();
    ASSERT_TRUE(WaitFor([&] { return GetRecordsCalls() >= before + 6; }, kEventWaitMs))
        << "the tracking thread did not call again after the failures";
    EXPECT_GE(steady_clock::now() - started, milliseconds(4 * 20));  // one pause after each failure
    host->QueueRecords({Record(3, 0, 8)});
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(null).first);
    EXPECT_EQ(CountLines("Got error while getting records from driver. " + std::string(std::strerror(EIO))), 1u);
    EXPECT_EQ(front->LostSessionReason(null).find("change records could not be read from the driver (" +
                                                  std::string(std::strerror(EIO)) + ") at "),
              0u)
        << front->LostSessionReason(null);

    // A driver that keeps failing: a pause still completes (every session is gone anyway).
    front->ResumeProcessing();
    for (int i = 0; i < 1000; ++i) host->Script(qvl::SNAP_IOC_GET_RECORDS, {-1, EIO, {}});
    host->QueueRecords({Record(3, 0, 8)});  // ends the waiting call
    ASSERT_TRUE(WaitFor([&] { return GetRecordsCalls() >= before + 10; }, kEventWaitMs))
        << "the tracking thread did not meet the new failures";
    const auto pausing = steady_clock::now();
    front->PauseProcessing();
    EXPECT_LT(steady_clock::now() - pausing, seconds(10));  // not after the failures' 20 seconds
    EXPECT_EQ(CountLines("Got error while getting records from driver."), 2u);  // once more: a new run of failures
}

// How a device's last session ended, and when, is kept for the backup that cannot rely on it.
TEST_F(FrontEndTest, EndedSessionsKeepWhyAndWhen) {
    const auto full = Volume(L"/dev/full");
    auto startsWith = [](const std::string& text, const std::string& start) {
        return text.compare(0, start.size(), start) == 0;
    };
    Start();
    front->PauseProcessing();
    EXPECT_EQ(front->LostSessionReason(null), "no session since the agent started");
    front->ResetTrackingSession(null, "A");
    front->ResetTrackingSession(zero, "B");
    front->ResetTrackingSession(full, "C");
    EXPECT_EQ(front->LostSessionReason(null), "its session was started by another replication");
    front->ResumeProcessing();

    // Ended without a pause (a restore): only the devices that had a session are answered.
    const std::vector<dev_t> ended =
        front->EndTrackingSessions({makedev(1, 3), makedev(1, 9)}, "a sector restore onto /dev/x wrote into its range");
    EXPECT_EQ(ended, std::vector<dev_t>{makedev(1, 3)});
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(null).first);
    EXPECT_EQ(*front->GetVolumeChanges(zero).first, "B");
    const std::string why = front->LostSessionReason(null);
    EXPECT_TRUE(std::regex_match(why, std::regex("a sector restore onto /dev/x wrote into its range at "
                                                 "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << why;

    // Ended by a backup: a session that was already gone keeps its first reason.
    front->EndTrackingSession(zero, "first");
    front->EndTrackingSession(zero, "second");
    EXPECT_TRUE(startsWith(front->LostSessionReason(zero), "first at ")) << front->LostSessionReason(zero);

    // Lost continuity ends the rest; a new session starts afresh.
    front->ResumeProcessing();
    host->ReportLoss();
    host->QueueRecords({Record(3, 0, 8)});
    front->PauseProcessing();
    EXPECT_TRUE(startsWith(front->LostSessionReason(full), "the driver reported missed changes at "));
    EXPECT_TRUE(startsWith(front->LostSessionReason(zero), "first at "));
    front->ResetTrackingSession(full, "D");
    EXPECT_EQ(*front->GetVolumeChanges(full).first, "D");
}

TEST_F(FrontEndTest, StopWinsOverAPauseThatCannotComplete) {
    host->reportPending = 5;  // announced, never delivered
    Start();
    auto pause = std::async(std::launch::async, [&] { front->PauseProcessing(); });
    EXPECT_EQ(pause.wait_for(milliseconds(200)), std::future_status::timeout);
    const auto stopping = steady_clock::now();
    front->StopProcessing();
    ASSERT_EQ(pause.wait_for(milliseconds(kEventWaitMs)), std::future_status::ready) << "the pause did not end";
    EXPECT_THROW(pause.get(), AgentException);
    EXPECT_LT(steady_clock::now() - stopping, seconds(10));
    EXPECT_EQ(front->GetState(), FilterInterface::Stopped);
    EXPECT_THROW(front->PauseProcessing(), AgentException);
}

TEST_F(FrontEndTest, ShutdownEndsAWaitingPause) {
    host->reportPending = 5;
    std::atomic<bool> shuttingDown{false};
    Start([&] {
        if (shuttingDown) throw ShutdownException();
    });
    auto pause = std::async(std::launch::async, [&] { front->PauseProcessing(); });
    EXPECT_EQ(pause.wait_for(milliseconds(100)), std::future_status::timeout);
    shuttingDown = true;
    ASSERT_EQ(pause.wait_for(milliseconds(kEventWaitMs)), std::future_status::ready) << "the pause did not end";
    EXPECT_THROW(pause.get(), ShutdownException);
    EXPECT_EQ(front->GetState(), FilterInterface::Running);  // not left paused
}

TEST_F(FrontEndTest, PauseWithoutATrackingThreadFails) {
    front.reset(new TestFrontEnd());
    ASSERT_TRUE(front->init());
    EXPECT_THROW(front->PauseProcessing(), AgentException);
    host->openError = ENOENT;
    TestFrontEnd closed;
    EXPECT_FALSE(closed.init());
    closed.StartProcessing();  // no descriptor: no thread
    EXPECT_EQ(closed.GetState(), FilterInterface::Stopped);
    EXPECT_EQ(FilterInterface::ProcessVolumeChangesThread(&closed), -1);
}

TEST_F(FrontEndTest, SnapshotDeviceSessionsOpenThemselves) {
    host->snapshotMajor = 1;  // records of 1:N come from snapshot devices
    Start();
    front->snapshotDevice = [](unsigned minor) {
        return Volume(minor == 3 ? L"/dev/null" : L"/dev/full");
    };
    host->QueueRecords({Record(3, 16, 8)});
    front->PauseProcessing();
    VolumeChangesResult r = front->GetVolumeChanges(null);
    ASSERT_TRUE(r.first);
    EXPECT_EQ(*r.first, "NOKEY");
    EXPECT_EQ(Runs(*r.second), "2");
    // A reset keeps what was recorded and takes the key; a reset under another key empties it.
    front->ResetTrackingSession(null, "K");
    r = front->GetVolumeChanges(null);
    EXPECT_EQ(*r.first, "K");
    EXPECT_EQ(Runs(*r.second), "2");
    front->ResetTrackingSession(null, "K2");
    EXPECT_EQ(front->GetVolumeChanges(null).second->CountDirty(), 0u);

    // A node whose numbers are not the record's (5 is looked up as /dev/full, 1:7) is not used.
    front->ResumeProcessing();
    host->QueueRecords({Record(5, 0, 8)});
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(zero).first);
    EXPECT_FALSE(front->GetVolumeChanges(Volume(L"/dev/full")).first);
    EXPECT_EQ(CountLines("Changes of snapshot device /dev/qvl5 (1,5) are not tracked: its node has the numbers 1,7"), 1u);
}

TEST_F(FrontEndTest, SnapshotDeviceThatCannotBeExaminedIsReportedOnceAndTrackingGoesOn) {
    host->snapshotMajor = 1;
    Start();
    front->PauseProcessing();
    front->ResetTrackingSession(zero, "Z");
    front->ResumeProcessing();
    for (int batch = 0; batch < 3; ++batch) {
        host->QueueRecords({Record(3, 0, 8)});
        ASSERT_TRUE(WaitFor([&] { return front->snapshotLookups >= batch + 1; }, kEventWaitMs))
            << "the tracking thread did not look the snapshot device up";
    }
    // A file system without a usable block size is dropped the same way.
    front->snapshotDevice = [](unsigned) { return Volume(L"/dev/null", 0, 100); };
    host->QueueRecords({Record(3, 0, 8), Record(5, 8, 8)});
    front->PauseProcessing();
    EXPECT_EQ(front->snapshotLookups, 4);  // each record asks again
    EXPECT_EQ(CountLines("Changes of snapshot device /dev/qvl3 (1,3) are not tracked: no such snapshot device"), 1u);
    EXPECT_EQ(CountLines("/dev/qvl3 (1,3)"), 1u);
    EXPECT_EQ(Runs(*front->GetVolumeChanges(zero).second), "1");  // the thread lives on
    EXPECT_EQ(front->GetState(), FilterInterface::Paused);
}

TEST_F(FrontEndTest, SnapshotSessionsOfAnotherFileSystemOrIdAreNotCarriedOver) {
    host->snapshotMajor = 1;
    Start();
    // The thread opens a session for 1:3 while a file system of 100 blocks is on it.
    front->snapshotDevice = [](unsigned) { return Volume(L"/dev/null", 4096, 100); };
    host->QueueRecords({Record(3, 16, 8)});
    front->PauseProcessing();
    // A reset for a file system of another size does not take it over, and the device's
    // changes are not relied on until its session ends.
    const auto bigger = Volume(L"/dev/null", 4096, 200);
    front->ResetTrackingSession(bigger, "K");
    EXPECT_FALSE(front->GetVolumeChanges(bigger).first);
    EXPECT_EQ(CountLines("were recorded for another file system"), 1u);
    front->DisableTrackingSession(bigger);
    front->ResetTrackingSession(bigger, "K");
    VolumeChangesResult r = front->GetVolumeChanges(bigger);
    ASSERT_TRUE(r.first);
    EXPECT_EQ(r.second->CountDirty(), 0u);
    // Another block size counts as another file system too.
    front->ResumeProcessing();
    front->snapshotDevice = [](unsigned) { return Volume(L"/dev/null", 1024, 800); };
    front->PauseProcessing();
    front->DisableTrackingSession(bigger);
    front->ResumeProcessing();
    host->QueueRecords({Record(3, 16, 8)});
    front->PauseProcessing();
    front->ResetTrackingSession(Volume(L"/dev/null", 4096, 200), "K");
    EXPECT_FALSE(front->GetVolumeChanges(bigger).first);

    // A snapshot that starts or stops with id 3 forgets everything of 1:3, and only of it.
    front->ResetTrackingSession(zero, "Z");
    front->ForgetSnapshotDevice(3);
    front->ResetTrackingSession(null, "K2");
    EXPECT_EQ(*front->GetVolumeChanges(null).first, "K2");
    EXPECT_EQ(*front->GetVolumeChanges(zero).first, "Z");
    front->ForgetSnapshotDevice(3);
    EXPECT_FALSE(front->GetVolumeChanges(null).first);
    EXPECT_EQ(*front->GetVolumeChanges(zero).first, "Z");
    // The forget needs no pause.
    front->ResumeProcessing();
    front->ForgetSnapshotDevice(5);
    front->PauseProcessing();
    EXPECT_FALSE(front->GetVolumeChanges(zero).first);

    // Once a snapshot has stopped the driver may not name its device any more: a device
    // seen as a snapshot device is forgotten all the same, an ordinary one never.
    front->ResetTrackingSession(null, "K3");
    host->snapshotMajor = 99;
    front->ForgetSnapshotDevice(3);
    EXPECT_FALSE(front->GetVolumeChanges(null).first);
    front->ResetTrackingSession(null, "V");
    front->ForgetSnapshotDevice(3);
    ASSERT_TRUE(front->GetVolumeChanges(null).first);
    EXPECT_EQ(*front->GetVolumeChanges(null).first, "V");
}

TEST_F(FrontEndTest, DroppedSnapshotRecordsMakeTheDevicesChangesUntrusted) {
    host->snapshotMajor = 1;
    Start();
    // The first write on the snapshot device 1:3 cannot be placed (its node cannot be
    // examined yet); a later one opens the session.
    host->QueueRecords({Record(3, 0, 8)});
    ASSERT_TRUE(WaitFor([&] { return front->snapshotLookups >= 1; }, kEventWaitMs))
        << "the tracking thread did not look the snapshot device up";
    front->snapshotDevice = [](unsigned) { return Volume(L"/dev/null"); };
    host->QueueRecords({Record(3, 16, 8)});
    front->PauseProcessing();
    front->ResetTrackingSession(null, "K");
    EXPECT_FALSE(front->GetVolumeChanges(null).first);  // block 0 is missing from its map
    EXPECT_EQ(CountLines("Changes of /dev/null were not all tracked; they are not relied on."), 1u);
    // The mark ends with the session, or when the snapshot id is forgotten.
    front->DisableTrackingSession(null);
    front->ResetTrackingSession(null, "K");
    EXPECT_EQ(*front->GetVolumeChanges(null).first, "K");
    front->ResumeProcessing();
    front->snapshotDevice = nullptr;
    host->QueueRecords({Record(3, 0, 8)});
    front->PauseProcessing();
    EXPECT_EQ(*front->GetVolumeChanges(null).first, "K");  // a session existed: nothing dropped
    front->DisableTrackingSession(null);
    front->ResumeProcessing();
    host->QueueRecords({Record(3, 0, 8)});
    front->PauseProcessing();
    front->ResetTrackingSession(null, "K");
    EXPECT_FALSE(front->GetVolumeChanges(null).first);
    front->ForgetSnapshotDevice(3);
    front->ResetTrackingSession(null, "K");
    EXPECT_EQ(*front->GetVolumeChanges(null).first, "K");
}

// A session's watch for the last unmount of its file system is kept while paused and goes
// with the session (a new session, an ended one, lost continuity), so that no watch of an
// earlier session answers for a later one and none outlives its session.
TEST_F(FrontEndTest, AWatchGoesWithItsSession) {
    auto watch = [] { return boost::make_shared<FileSystemWatch>(std::string("test")); };
    Start();
    front->PauseProcessing();
    front->ResetTrackingSession(null, "A");
    boost::shared_ptr<FileSystemWatch> kept = watch();
    const boost::weak_ptr<FileSystemWatch> first = kept;
    front->KeepWatch(null, kept);
    kept.reset();
    ASSERT_FALSE(first.expired()) << "the session did not keep its watch";
    EXPECT_EQ(front->SessionWatch(null), first.lock());
    front->KeepWatch(zero, watch());  // no session: nothing kept
    EXPECT_FALSE(front->SessionWatch(zero));

    front->ResetTrackingSession(null, "B");
    EXPECT_FALSE(front->SessionWatch(null));
    EXPECT_TRUE(first.expired());

    struct End {
        const char* what;
        std::function<void()> end;
    } ends[] = {
        {"ended by a backup", [&] { front->EndTrackingSession(null, "why"); }},
        {"disabled", [&] { front->DisableTrackingSession(null); }},
        {"lost continuity",
         [&] {
             front->ResumeProcessing();
             host->ReportLoss();
             host->QueueRecords({Record(5, 0, 8)});
             front->PauseProcessing();
         }},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.what);
        front->ResetTrackingSession(null, "C");
        kept = watch();
        const boost::weak_ptr<FileSystemWatch> held = kept;
        front->KeepWatch(null, kept);
        kept.reset();
        ASSERT_FALSE(held.expired()) << "the session did not keep its watch";
        e.end();
        EXPECT_TRUE(held.expired());
    }

    // While tracking runs a watch is not kept.
    front->ResetTrackingSession(null, "D");
    front->ResumeProcessing();
    front->KeepWatch(null, watch());
    EXPECT_FALSE(front->SessionWatch(null));
}

TEST(LinuxChangeTracker, ForwardsToTheFrontEndOrDoesNothingWithoutOne) {
    LinuxChangeTracker tracker;
    boost::shared_ptr<IDeviceInfo> device = Volume(L"/dev/null");
    ASSERT_EQ(m_pChangeFilterInterface, nullptr);
    tracker.Pause();
    tracker.ResetTrackingSession(device, "K");
    EXPECT_FALSE(tracker.GetVolumeChanges(device).first);
    EXPECT_FALSE(tracker.GetVolumeChanges(device).second);
    tracker.DisableTrackingSession(device);
    tracker.Resume();

    auto host = std::make_shared<ScriptedDriverHost>();
    qvl::InstallDriver(host);
    {
        FilterInterface front({}, Fast());
        ASSERT_TRUE(front.init());
        front.StartProcessing();
        m_pChangeFilterInterface = &front;
        tracker.Pause();
        EXPECT_TRUE(front.isPasued());
        tracker.ResetTrackingSession(device, "K");
        EXPECT_EQ(*tracker.GetVolumeChanges(device).first, "K");
        tracker.DisableTrackingSession(device);
        EXPECT_FALSE(tracker.GetVolumeChanges(device).first);
        tracker.Resume();
        EXPECT_EQ(front.GetState(), FilterInterface::Running);
        m_pChangeFilterInterface = nullptr;
    }
    qvl::InstallDriver(nullptr);
}

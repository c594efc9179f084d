// Snapshot driver control and the snapshot reader against the scripted driver: the start,
// stop and set-backing-file records byte for byte, the wait for the snapshot device, the
// stop on release, failed stops remembered and retried, path checks, entries others leave at
// the backing files' names, and the reader's "Backup Failed" reports.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "engine/BackingFiles.h"
#include "engine/ChangeTrackingFrontEnd.h"
#include "engine/LinuxQVLControl.h"
#include "engine/LinuxSnapshotReader.h"
#include "tests/channel/MemoryProtoStream.h"
#include "tests/driver/DriverTestSupport.h"
#include "tests/driver/FakeVolume.h"
#include "tests/driver/LittleEndian.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace std::chrono;
using kyt::test::TempDir;
using kyt::test::WriteFile;
using qvl::test::Bytes;
using qvl::test::CountLines;
using kyt::test::ErrorOf;
using qvl::test::RecordedCall;
using qvl::test::ScriptedDriverHost;
using qvl::test::StartsWith;
using qvl::test::Volume;

namespace {

boost::shared_ptr<LinuxDeviceInfoEx> Source(const std::string& node, std::vector<std::string> mounts) {
    // The node name is widened byte by byte, so it has to be plain ASCII.
    return boost::shared_ptr<LinuxDeviceInfoEx>(
        new LinuxDeviceInfoEx(Volume(std::wstring(node.begin(), node.end()), 4096, 1000, std::move(mounts))));
}

// The start record as the offset table gives it, for /dev/null (1,3) with that backing file.
Bytes StartBytes(const std::string& backingFile) {
    // The id at offset 0 and the creation time at 12568 are not set here, because the driver fills
    // them in. Tests add them, as in u32(0, 7), to get the record a stop must carry.
    Bytes b(12616);
    b.u32(4, 1).u32(8, 3).u32(12, 5).text(20, "qvl").text(276, "/dev/null");
    b.text(4372, backingFile).text(8468, "/dev/null").u64(12576, 0);
    return b;
}

// The backing file's name: the stem and a random part of 16 letters and digits.
bool IsBackingFileOf(const std::string& path, const std::string& stem) {
    // 17 is the dot and the 16 random characters, so a longer name, such as one with .cow_qvl
    // behind it, is refused too. Upper-case letters also fail the check below.
    if (path.compare(0, stem.size() + 1, stem + ".") != 0 || path.size() != stem.size() + 17) return false;
    return path.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", stem.size() + 1) == std::string::npos;
}

// Reduces the calls to their request codes, so that the order of a whole exchange can be compared
// at once.
std::vector<unsigned long> Requests(const std::vector<RecordedCall>& calls) {
    std::vector<unsigned long> out;
    for (const auto& c : calls) out.push_back(c.request);
    return out;
}

// Gives each test its own temporary directory, with vol as the mounted volume. The tests provide
// no usable snapshot device, so a start the driver accepts still ends in the "Waited 20 seconds"
// error, and the snapshot then counts as started and has to be stopped.
class SnapshotControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The captured log lines are kept outside the fixture, so lines left by an earlier test
        // would spoil the CountLines checks.
        kyt::test::WarningAndErrorLines().lines.clear();
        fs::create_directories(vol);
    }
    void TearDown() override {
        driver.reset();
        // The list of failed stops is static, so a snapshot that a test leaves unstopped would
        // carry over into the next test.
        EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 0u);
    }
    // Queues n failing answers without a write-back; after them the request answers 0 again. A
    // stop is tried four times before it is given up, so 4 failures use up one round and 8 use up
    // two.
    void ScriptFailures(unsigned long request, int n, int error = EIO) {
        for (int i = 0; i < n; ++i) host->Script(request, {-1, error, {}});
    }

    // The members are initialized in this order: vol and driver need dir, and host needs driver.
    TempDir dir{"kyt-snap"};
    fs::path vol = dir / "vol";
    std::unique_ptr<qvl::test::ScriptedSnapshotDriver> driver{new qvl::test::ScriptedSnapshotDriver(dir.path())};
    std::shared_ptr<ScriptedDriverHost> host = driver->host;
};

}  // namespace

TEST_F(SnapshotControlTest, StartAndStopRecordsByteForByteAndTheStopOnRelease) {
    // Id 7 is also the number in the name of the device file planted below, qvl7. The creation
    // time has eight different bytes, so a swapped or lost byte shows in the comparison.
    host->ScriptStart(7, 0x0102030405060708ULL);
    const auto started = steady_clock::now();
    std::string backing, other;
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        backing = control.BackingFile();
        EXPECT_TRUE(IsBackingFileOf(backing, (vol / ".dravik_qvl_null").string())) << backing;
        // A second control for the same volume, released without a start. It must get another
        // random part, and it must leave the driver alone.
        other = LinuxQVLControl(Source("/dev/null", {vol.string()})).BackingFile();
        EXPECT_NE(backing, other);  // no one can foresee it
        EXPECT_EQ(control.MountPoint(), (dir / "quorvel/kyt/kyt_null").string());
        EXPECT_EQ(control.GetVirtMountPoint(), (dir / "quorvel/kyt/kyt_null").wstring());
        EXPECT_EQ(std::string(control.GetVolumeName()), "");
        EXPECT_EQ(host->OpenCount(), 0);  // nothing is asked of the driver before the start
        // A node that opens but is no snapshot device (a regular file) never becomes ready.
        WriteFile(dir / "qvl7", std::string(4096, 'x'));
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }),
                               "Waited 20 seconds for snapshot device to settle, but it did not."));
        // 30 ms is 10 ms for each pause, although the message speaks of 20 seconds. It is only a
        // lower bound, so a slow machine does not fail it.
        EXPECT_GE(steady_clock::now() - started, milliseconds(30));  // three pauses
        // The creation time the driver wrote is kept even though StartSnapshot threw.
        EXPECT_EQ(control.GetCreateTime(), 0x0102030405060708ULL);
        EXPECT_EQ(Requests(host->Calls()), std::vector<unsigned long>{qvl::SNAP_IOC_START});
    }
    // Read after the control is gone, so that the stop sent on release is in the list.
    const auto calls = host->Calls();
    ASSERT_EQ(Requests(calls), (std::vector<unsigned long>{qvl::SNAP_IOC_START, qvl::SNAP_IOC_STOP}));
    // The host copies a record before it answers, so the id and the creation time are still unset
    // in this one.
    EXPECT_EQ(calls[0].bytes, StartBytes(backing).data);
    // The stop carries the record as the start left it.
    EXPECT_EQ(calls[1].bytes, StartBytes(backing).u32(0, 7).u64(12568, 0x0102030405060708ULL).data);
}

TEST_F(SnapshotControlTest, RefusedStartLeavesNothingToStop) {
    // Start answers are used in order: the first start is refused with EBUSY, the second gets id
    // 9. Mode 5 is spelled out only because the error comes after it in the parameter list.
    host->ScriptStart(0, 0, 5, EBUSY);
    host->ScriptStart(9, 1);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }),
                               "Could not start snapshot: " + std::string(std::strerror(EBUSY)) + " (StartSnapshot:"));
        // Without a running snapshot a stop must not reach the driver, so the log still holds just
        // the start.
        control.StopSnapshot();
        EXPECT_EQ(Requests(host->Calls()), std::vector<unsigned long>{qvl::SNAP_IOC_START});
        // Not started: the next start asks the driver again, and the control is then started.
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }), "Waited 20 seconds"));
        // A start that failed after the driver started the snapshot is not repeated.
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }), "snapshot already started"));
        // Two requests for three calls: the third call was turned away before the driver was
        // asked.
        EXPECT_EQ(host->Calls(qvl::SNAP_IOC_START).size(), 2u);
    }
    // The one stop belongs to snapshot 9; the refused start owes none.
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 1u);
}

TEST_F(SnapshotControlTest, CopyOnWriteFileWhenTheDriverAsks) {
    std::string cow;
    WriteFile(dir / "victim", "keep");
    // The driver answers with mode 7, that is 5 with bit 2 added, and this bit makes the control
    // create the copy-on-write file.
    host->ScriptStart(7, 1, 5 | 2);
    int fd = -1;
    std::string seen;
    qvl::test::ScriptedAnswer answer;
    // Captures by reference, since cow gets its value only once the control exists. The answer is
    // used up by the first start, while these locals are still alive.
    answer.writeBack = [&](void* record) {
        const auto* r = static_cast<const qvl::backing_file_request*>(record);
        fd = r->fd;
        struct stat byFd, byPath;
        // lstat does not follow links, so a link at the name fails S_ISREG even if it leads to the
        // open file. Equal inode numbers then show that the name and the descriptor mean the same
        // file.
        if (::fstat(fd, &byFd) == 0 && ::lstat(cow.c_str(), &byPath) == 0 && S_ISREG(byPath.st_mode) &&
            byFd.st_ino == byPath.st_ino)
            seen += "same-file ";
        if ((byFd.st_mode & 0777) == 0600) seen += "0600 ";
        // With this flag the descriptor is closed in programs the process executes.
        if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) seen += "cloexec";
    };
    host->Script(qvl::SNAP_IOC_SET_BACKING_FILE, answer);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        // The random part is drawn when the control is constructed, so the name is known before
        // the start and something can be planted there.
        cow = control.BackingFile() + ".cow_qvl";
        // Whatever is at the name is replaced, never followed.
        ASSERT_EQ(::symlink((dir / "victim").c_str(), cow.c_str()), 0);
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }), "Waited 20 seconds"));
        // symlink_status looks at the entry itself, so this fails if the planted link is still
        // there.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cow)));
    }
    EXPECT_EQ(seen, "same-file 0600 cloexec");
    EXPECT_EQ(kyt::test::ReadFile(dir / "victim"), "keep");
    // fcntl gives -1 for a number that is not open. The check relies on nothing else having opened
    // a file under the same number since.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the agent's descriptor is closed
    EXPECT_FALSE(fs::exists(fs::symlink_status(cow)));  // removed once the snapshot was stopped
    const auto set = host->Calls(qvl::SNAP_IOC_SET_BACKING_FILE);
    ASSERT_EQ(set.size(), 1u);
    // The record is the id at 0, the descriptor at 4 and the path at 8, in a field of 4096 bytes:
    // 8 + 4096 = 4104.
    EXPECT_EQ(set[0].bytes, Bytes(4104).u32(0, 7).u32(4, static_cast<uint32_t>(fd)).text(8, cow).data);
    EXPECT_EQ(Requests(host->Calls()),
              (std::vector<unsigned long>{qvl::SNAP_IOC_START, qvl::SNAP_IOC_SET_BACKING_FILE, qvl::SNAP_IOC_STOP}));

    // The driver refuses the file: reported, and the snapshot is still stopped on release.
    host->ScriptStart(8, 1, 5 | 2);
    ScriptFailures(qvl::SNAP_IOC_SET_BACKING_FILE, 1);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }), "Could not set backing file!"));
    }
    // The counts run from the beginning of the test: one stop from the first control and one from
    // this one.
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 2u);
    // Without the bit no file is made.
    host->ScriptStart(9, 1, 5);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        cow = control.BackingFile() + ".cow_qvl";
        // ErrorOf only catches the expected settle error here.
        ErrorOf([&] { control.StartSnapshot(); });
        // Checked before the release, which would remove the file and so hide that it had been
        // made.
        EXPECT_FALSE(fs::exists(fs::symlink_status(cow)));
    }
    // Still the two requests from the starts with the bit: one accepted, one refused.
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_SET_BACKING_FILE).size(), 2u);
}

// What the agent did not make at the copy-on-write file's name (a directory, a link, another
// owner's file, root's file with a second link, a node) is moved aside with a warning, and
// the backup goes on; root's file with one link is the agent's own and is replaced.
TEST_F(SnapshotControlTest, EntriesTheAgentDidNotMakeAreMovedAsideFromItsFilesNames) {
    // Giving a file to another user and making a device node take root, and the expected texts
    // count on the test's own entries belonging to uid 0.
    KYT_REQUIRE_ROOT();
    WriteFile(dir / "victim", "keep");
    // One entry to plant at the copy-on-write file's name. plant gets the full path, because the
    // name is not known until the control exists.
    struct Case {
        std::string what;
        std::function<void(const std::string& at)> plant;
        std::string held;  // the warning's description; "" for root's file with one link
    };
    const std::vector<Case> cases = {
        {"a directory",
         [&](const std::string& at) {
             fs::create_directories(at);
             WriteFile(fs::path(at) / "inside", "kept");
         },
         "a directory owned by uid 0"},
        {"a link to a file elsewhere", [&](const std::string& at) { fs::create_symlink(dir / "victim", at); },
         "a symbolic link owned by uid 0"},
        {"a dangling link", [&](const std::string& at) { fs::create_symlink(dir / "gone", at); },
         "a symbolic link owned by uid 0"},
        {"another user's file",
         [&](const std::string& at) {
             WriteFile(at, "theirs");
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         },
         "a regular file owned by uid 65534"},
        {"root's file with a second link",
         [&](const std::string& at) {
             // The other name lies in the same volume because a hard link cannot cross file
             // systems. It is cleared away with the volume before the next case.
             WriteFile(vol / "other-name", "linked");
             ASSERT_EQ(::link((vol / "other-name").c_str(), at.c_str()), 0);
         },
         "a regular file owned by uid 0 with 2 links"},
        {"a FIFO", [&](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO owned by uid 0"},
        {"a device node",
         [&](const std::string& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         "a character device owned by uid 0"},
        {"root's file with one link", [&](const std::string& at) { WriteFile(at, "old"); }, ""},
    };
    // Raised before use, so the first case runs as snapshot 21 and each case has an id of its own.
    int32_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, moved entries included, so that the count of moved
        // entries below covers this case alone.
        fs::remove_all(vol);
        fs::create_directories(vol);
        kyt::test::WarningAndErrorLines().lines.clear();
        host->ScriptStart(++id, 1, 5 | 2);
        std::string cow;
        std::string handed;  // what the driver was given
        qvl::test::ScriptedAnswer answer;
        answer.writeBack = [&](void* record) {
            struct stat byFd, byPath;
            const int fd = static_cast<const qvl::backing_file_request*>(record)->fd;
            // The size tells a new file from a reused one: root's planted file holds "old", so
            // keeping it would show 3 bytes instead of 0.
            if (::fstat(fd, &byFd) == 0 && ::lstat(cow.c_str(), &byPath) == 0 && S_ISREG(byPath.st_mode) &&
                byFd.st_ino == byPath.st_ino && byFd.st_size == 0)
                handed = "a fresh file at the name";
        };
        host->Script(qvl::SNAP_IOC_SET_BACKING_FILE, answer);
        struct stat planted;
        {
            LinuxQVLControl control(Source("/dev/null", {vol.string()}));
            cow = control.BackingFile() + ".cow_qvl";
            c.plant(cow);
            // A failed ASSERT inside plant leaves only the lambda. This one ends the test if
            // nothing was planted, and it keeps the entry's inode and mode for the comparison
            // below.
            ASSERT_EQ(::lstat(cow.c_str(), &planted), 0);
            // Reaching the wait for the device shows that the planted entry did not stop the
            // start.
            EXPECT_TRUE(StartsWith(ErrorOf([&] { control.StartSnapshot(); }), "Waited 20 seconds"));
        }
        EXPECT_EQ(handed, "a fresh file at the name");

        std::vector<fs::path> moved;
        // rfind with position 0 matches only at the beginning of the name, so this collects the
        // entries called after the copy-on-write file with .moved- behind it.
        for (fs::directory_iterator it(vol), end; it != end; ++it)
            if (it->path().filename().string().rfind(fs::path(cow).filename().string() + ".moved-", 0) == 0)
                moved.push_back(it->path());
        struct stat now;
        // Root's file with one link is replaced without a trace: no moved entry and no warning.
        if (c.held.empty()) {
            EXPECT_TRUE(moved.empty());
            EXPECT_EQ(CountLines("moved aside"), 0u);
            continue;
        }
        EXPECT_EQ(moved.size(), 1u) << "nothing moved aside";
        // EXPECT does not stop the test, so this keeps moved[0] from being read when nothing was
        // moved, and the remaining cases still run.
        if (moved.size() != 1 || ::lstat(moved[0].c_str(), &now) != 0) continue;
        // A rename keeps the inode number, while a copy would get a new one.
        EXPECT_EQ(now.st_ino, planted.st_ino);  // the entry itself, untouched
        EXPECT_EQ(now.st_mode, planted.st_mode);
        EXPECT_EQ(CountLines(cow + " held " + c.held + ", which the agent did not make; it was moved aside to " +
                             moved[0].string() + "."),
                  1u);
    }
    // One case planted a link to this file; writing through that link would have changed it.
    EXPECT_EQ(kyt::test::ReadFile(dir / "victim"), "keep");
}

// The agent's files of earlier snapshots in the volume's root (root's regular files with one
// link under its names, old fixed names included) are removed when a snapshot starts;
// everything else stays, whatever its name.
TEST_F(SnapshotControlTest, FilesOfEarlierSnapshotsAreRemovedAndNothingElse) {
    KYT_REQUIRE_ROOT();
    // Sixteen lower-case letters and digits, the form of a real random part, but fixed so that
    // every run tests the same names.
    const std::string random = "0123456789abcdef";
    struct Case {
        std::string name;
        std::function<void(const fs::path& at)> plant;
        bool removed;
    };
    const auto rootsFile = [](const fs::path& at) { WriteFile(at, "old"); };
    const auto usersFile = [](const fs::path& at) {
        WriteFile(at, "theirs");
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    };
    // The second link's name begins with "second-of", so it does not look like one of the agent's
    // files itself. It only raises the link count to 2.
    const auto linkedFile = [&](const fs::path& at) {
        WriteFile(at, "linked");
        ASSERT_EQ(::link(at.c_str(), (vol / ("second-of" + at.filename().string())).c_str()), 0);
    };
    const auto directory = [](const fs::path& at) { fs::create_directories(at); };
    // The names that go are the bare stem or the stem with a 16-character random part, either of
    // them alone or followed by .cow_qvl and optional digits. A 17th character, upper-case
    // letters, another device's stem or a .moved- ending keeps a file. The last three names have
    // the right form and stay because of their owner, their second link or their type.
    const Case cases[] = {
        {".dravik_qvl_null", rootsFile, true},
        {".dravik_qvl_null.cow_qvl", rootsFile, true},
        {".dravik_qvl_null.cow_qvl12", rootsFile, true},
        {".dravik_qvl_null." + random, rootsFile, true},
        {".dravik_qvl_null." + random + ".cow_qvl", rootsFile, true},
        {".dravik_qvl_null." + random + ".cow_qvl7", rootsFile, true},
        {".dravik_qvl_null." + random + "x", rootsFile, false},
        {".dravik_qvl_null.cow_qvl.moved-abcdefgh", rootsFile, false},
        {".dravik_qvl_nullx", rootsFile, false},
        {".dravik_qvl_other." + random, rootsFile, false},
        {".dravik_qvl_null.0123456789ABCDEF", rootsFile, false},
        {".dravik_qvl_null." + random + ".cow", usersFile, false},
        {".dravik_qvl_null.cow_qvl1", usersFile, false},
        {".dravik_qvl_null.cow_qvl2", linkedFile, false},
        {".dravik_qvl_null.cow_qvl3", directory, false},
    };
    // All entries lie in the volume together, so one start has to tell them apart.
    for (const Case& c : cases) c.plant(vol / c.name);
    host->ScriptStart(7, 1);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        ErrorOf([&] { control.StartSnapshot(); });
    }
    // Checked after the release, so neither the start nor the stop may have touched an entry that
    // stays. symlink_status looks at the entry itself.
    for (const Case& c : cases)
        EXPECT_EQ(!fs::exists(fs::symlink_status(vol / c.name)), c.removed) << c.name;
}

// Another entry that takes the name between its freeing and the create is moved aside in
// turn; the third time the creation fails with the reason.
TEST(CopyOnWriteFile, AnEntryThatKeepsTakingTheNameEndsTheCreationAfterThreeAttempts) {
    TempDir dir{"kyt-cow"};
    const std::string cow = (dir / ".dravik_qvl_null.cow_qvl").string();
    WriteFile(dir / "victim", "keep");
    // With 2 entries the third create finds the name free and succeeds; with 3 it finds the name
    // taken once more and gives up.
    for (int planted : {2, 3}) {
        SCOPED_TRACE(std::to_string(planted) + " entries planted");
        int creates = 0;
        int fd = -1;
        const std::string error = ErrorOf([&] {
            // The callback runs before each create, once the name has been freed. It counts the
            // attempts and puts a link at the name for the first `planted` of them.
            fd = CreateCopyOnWriteFile(cow, [&] {
                if (++creates <= planted) fs::create_symlink(dir / "victim", cow);
            });
        });
        int moved = 0;
        for (fs::directory_iterator it(dir.path()), end; it != end; ++it)
            if (it->path().filename().string().rfind(".dravik_qvl_null.cow_qvl.moved-", 0) == 0) {
                ++moved;
                // Removed once counted, so that the second round begins without moved entries.
                fs::remove(it->path());
            }
        // The planted links lead to this file, so a create that followed one could have changed
        // it.
        EXPECT_EQ(kyt::test::ReadFile(dir / "victim"), "keep");
        if (planted == 2) {
            EXPECT_EQ(error, "(nothing thrown)");
            EXPECT_EQ(creates, 3);
            EXPECT_EQ(moved, 2);
            struct stat byFd, byPath;
            // fd stays -1 if the creation threw, and the checks below need an open descriptor.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fstat(fd, &byFd), 0);
            ASSERT_EQ(::lstat(cow.c_str(), &byPath), 0);
            EXPECT_TRUE(S_ISREG(byPath.st_mode));
            EXPECT_EQ(byFd.st_ino, byPath.st_ino);
            ::close(fd);
        } else {
            EXPECT_TRUE(StartsWith(error, "Could not opne backing file: " + cow +
                                              ": another entry took its name each time it was freed (3 times)"))
                << error;
            EXPECT_EQ(creates, 3);
            // Three attempts but two moves: what the last attempt runs into is reported and left
            // alone.
            EXPECT_EQ(moved, 2);
            EXPECT_TRUE(fs::is_symlink(cow));  // the third stays where it was put
        }
        // Frees the name for the next round. For a link this removes the link and not the file it
        // leads to.
        fs::remove(cow);
    }
}

TEST_F(SnapshotControlTest, FailedStopIsRememberedAndRetriedBeforeTheNextStartAndAtShutdown) {
    host->ScriptStart(7, 1);
    // Eight failures cover two rounds of four attempts: the explicit stop and the one on release.
    ScriptFailures(qvl::SNAP_IOC_STOP, 8);
    std::string backing;
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        backing = control.BackingFile();
        ErrorOf([&] { control.StartSnapshot(); });
        // Called without ErrorOf, so a stop that threw instead of logging would fail the test.
        control.StopSnapshot();  // four attempts
        EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 4u);
        // One line for the whole round, not one for each of the four attempts.
        EXPECT_EQ(CountLines("Could not stop snapshot."), 1u);
        EXPECT_EQ(CountLines("Snapshot 7 of /dev/null is still running; its stop is tried again before the next "
                        "snapshot and at shutdown."),
                  1u);
        EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 1u);
    }  // the release tries four more times
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 8u);
    // Still 1 and not 2: the second failed round does not list the same snapshot again.
    EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 1u);

    // The next start stops it first.
    host->ScriptStart(8, 1);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        ErrorOf([&] { control.StartSnapshot(); });
        // Snapshot 8 is running at this point but is not counted, because the list holds only
        // snapshots whose stop has failed.
        EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 0u);
    }
    const auto calls = host->Calls();
    // Index 0 is the start of snapshot 7, 1 to 8 are its failed stops, 9 is the retry that works,
    // 10 is the start of snapshot 8 and 11 is its stop on release.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[9].request, qvl::SNAP_IOC_STOP);
    // The retry sends snapshot 7's own record, with its backing file and creation time, although
    // the control that started it is gone.
    EXPECT_EQ(calls[9].bytes, StartBytes(backing).u32(0, 7).u64(12568, 1).data);
    EXPECT_EQ(calls[10].request, qvl::SNAP_IOC_START);

    // A retry that fails keeps it listed; a later one (as at shutdown) stops it.
    host->ScriptStart(9, 1);
    // Four failures for the release and one for the first retry below, which makes a single
    // attempt. The second retry then gets the default answer 0.
    ScriptFailures(qvl::SNAP_IOC_STOP, 5);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        ErrorOf([&] { control.StartSnapshot(); });
    }
    LinuxQVLControl::RetryFailedStops();
    EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 1u);
    EXPECT_EQ(CountLines("Snapshot 9 of /dev/null could still not be stopped: " + std::string(std::strerror(EIO))), 1u);
    LinuxQVLControl::RetryFailedStops();
    EXPECT_EQ(LinuxQVLControl::FailedStopCount(), 0u);
}

TEST_F(SnapshotControlTest, ChangeTrackingForgetsTheSnapshotDeviceWhenItStartsAndStops) {
    // Notes the ids it is told to forget, in order. The other calls do nothing, since the
    // control's starts and stops are all that matters here.
    struct Tracking : IChangeTrackingFrontEnd {
        std::vector<unsigned> forgotten;
        bool init() override { return true; }
        void StartProcessing() override {}
        void StopProcessing() override {}
        void PauseProcessing() override {}
        void ResumeProcessing() override {}
        VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo>) override { return {}; }
        void ResetTrackingSession(boost::shared_ptr<IDeviceInfo>, const std::string&) override {}
        void DisableTrackingSession(boost::shared_ptr<IDeviceInfo>) override {}
        void ForgetSnapshotDevice(unsigned id) override { forgotten.push_back(id); }
    } tracking;
    m_pChangeFilterInterface = &tracking;
    host->ScriptStart(0, 0, 5, EBUSY);  // refused: no snapshot, nothing to forget
    host->ScriptStart(7, 1);
    // Four failures for the explicit stop and four for the release, so the snapshot is still
    // running when the control is gone.
    ScriptFailures(qvl::SNAP_IOC_STOP, 8);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        ErrorOf([&] { control.StartSnapshot(); });
        EXPECT_TRUE(tracking.forgotten.empty());
        ErrorOf([&] { control.StartSnapshot(); });
        // Told once the driver has accepted the start, even though the wait for the device then
        // failed.
        EXPECT_EQ(tracking.forgotten, std::vector<unsigned>{7});
        control.StopSnapshot();  // fails: the snapshot still runs
        EXPECT_EQ(tracking.forgotten, std::vector<unsigned>{7});
    }
    LinuxQVLControl::RetryFailedStops();  // stopped now
    // The second 7 comes from the stop that worked. The eight failed attempts added nothing.
    EXPECT_EQ(tracking.forgotten, (std::vector<unsigned>{7, 7}));
    host->ScriptStart(8, 1);
    {
        LinuxQVLControl control(Source("/dev/null", {vol.string()}));
        ErrorOf([&] { control.StartSnapshot(); });
    }
    // Snapshot 8 is named twice, for its start and for the stop on release.
    EXPECT_EQ(tracking.forgotten, (std::vector<unsigned>{7, 7, 8, 8}));
    // The pointer leads to a local object, so it has to be cleared before the test returns, or
    // later tests would call into a dead object.
    m_pChangeFilterInterface = nullptr;
}

TEST_F(SnapshotControlTest, NamesAndPathChecks) {
    // Mounted on /: the slash is doubled. Named through a link: the link's name counts.
    fs::create_directories(dir / "mapper");
    fs::create_symlink("/dev/null", dir / "mapper" / "vg0-root");
    {
        LinuxQVLControl control(Source((dir / "mapper/vg0-root").string(), {"/"}));
        EXPECT_TRUE(IsBackingFileOf(control.BackingFile(), "//.dravik_qvl_vg0-root")) << control.BackingFile();
        EXPECT_EQ(control.MountPoint(), (dir / "quorvel/kyt/kyt_vg0-root").string());
        // The numbers come from /dev/null behind the link, while the names and device_path keep
        // the link's own path.
        EXPECT_EQ(control.StartRecord().major, 1);
        EXPECT_EQ(control.StartRecord().minor, 3);
        EXPECT_EQ(std::string(control.StartRecord().device_path), (dir / "mapper/vg0-root").string());
    }
    // An empty mount list is refused by the constructor, before there is anything to start.
    EXPECT_TRUE(StartsWith(ErrorOf([&] { LinuxQVLControl control(Source("/dev/null", {})); }),
                           "Device is not mounted."));

    // Every path must fit its record field with its terminator; nothing is cut.
    const std::string suffix = "/.dravik_qvl_null." + std::string(16, 'r');
    struct Case {
        const char* what;
        std::string device, mount;
        bool fits;
    };
    // A path field has 4096 bytes, so 4095 characters fit. The device path has 5 + 4091 = 4096,
    // one too many. The suffix has 34 characters, so the second mount has 1 + 4060 and the backing
    // file 4095, which .cow_qvl would raise to 4103. The third mount is 8 characters shorter: 4087
    // + 8 = 4095 just fits.
    const Case cases[] = {
        {"device path", "/dev/" + std::string(4091, 'd'), "/", false},
        {"backing file of 4095 characters but no room for .cow_qvl",
         "/dev/null", "/" + std::string(4095 - suffix.size() - 1, 'm'), false},
        {"backing file and .cow_qvl just fit", "/dev/null", "/" + std::string(4095 - 8 - suffix.size() - 1, 'm'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The control is constructed but not started, so the long mount paths need not exist.
        const std::string error = ErrorOf([&] { LinuxQVLControl control(Source(c.device, {c.mount})); });
        if (c.fits)
            EXPECT_EQ(error, "(nothing thrown)");
        else
            EXPECT_TRUE(StartsWith(error, "path too long for driver record")) << error;
    }
    EXPECT_EQ(host->OpenCount(), 0);
    EXPECT_TRUE(host->Calls().empty());
}

TEST_F(SnapshotControlTest, ReaderReportsBackupFailedAndLogsTheCause) {
    MemoryProtoStream stream;
    // A volume that is not mounted.
    {
        LinuxSnapshotReader reader(stream);
        EXPECT_FALSE(reader.getSkipAllVSSWriters());
        reader.setSkipAllVSSWriters(true);
        EXPECT_TRUE(reader.getSkipAllVSSWriters());
        // The caller gets the general "Backup Failed" text; the cause, a volume without mounts,
        // goes to the log.
        const std::string error = ErrorOf([&] { reader.Initialize(Volume(L"/dev/null")); });
        EXPECT_TRUE(StartsWith(error, "Backup Failed (Initialize:")) << error;
        EXPECT_EQ(CountLines("Device is not mounted."), 1u);
        // After a failed Initialize, TakeSnapshot gives the same kind of report, even with null
        // properties.
        EXPECT_TRUE(StartsWith(ErrorOf([&] { reader.TakeSnapshot(nullptr); }), "Backup Failed (TakeSnapshot:"));
        // Finishing must also work when nothing was started; an exception here would fail the
        // test.
        reader.FinishBackup(true);
    }
    EXPECT_EQ(host->OpenCount(), 0);

    // A snapshot device that never settles; the release stops the snapshot.
    host->ScriptStart(7, 1);
    // Exactly one round of attempts: FinishBackup uses up all four failures, and the release then
    // gets the answer 0.
    ScriptFailures(qvl::SNAP_IOC_STOP, 4);
    {
        LinuxSnapshotReader reader(stream);
        reader.Initialize(Volume(L"/dev/null", 4096, 1000, {vol.string()}));
        SnapCreateProps props;
        EXPECT_TRUE(StartsWith(ErrorOf([&] { reader.TakeSnapshot(&props); }), "Backup Failed (TakeSnapshot:"));
        EXPECT_EQ(CountLines("Waited 20 seconds for snapshot device to settle, but it did not."), 1u);
        // A failed TakeSnapshot leaves the properties empty, so the caller is not handed a path to
        // a snapshot it cannot read.
        EXPECT_TRUE(props.snapshot_path.empty());
        EXPECT_FALSE(props.exclusion_handler);
        // Nothing was mounted: committing unmounts nothing.
        reader.CommitFileExclusions();
        // A stop that fails does not escape; the release tries again.
        reader.FinishBackup(false);
        EXPECT_EQ(CountLines("Could not stop snapshot."), 1u);
        EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 4u);
    }
    // The fifth stop is the one on release. It succeeds, which also empties the list of failed
    // stops that TearDown checks.
    EXPECT_EQ(host->Calls(qvl::SNAP_IOC_STOP).size(), 5u);
}

// The driver emulation for real, on loop-backed ext4 images: point-in-time copies, strict
// record checks, change records for exactly the written sectors, lost continuity, unblock.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/emu/EmuTestUtil.h"
#include "tests/support/TestSupport.h"
#include "tools/emu/EmulatedDriverHost.h"

using namespace qvl;
using namespace qvl::emu;
using namespace kyt::test;
namespace fs = boost::filesystem;

namespace {

// Exercises an emulated snapshot driver through its control port, with records passed to Ioctl and
// answers judged by return value, errno and what appears in /dev, sysfs and the work directory.
// Most tests call Init first, since Call needs an open port, then attach a sparse image as a loop
// device and use it as the source. Snapshot tests keep the record that a start filled in and hand
// the same record to the stop. Change-record tests empty the queue with Drain before they write,
// so that what they read next comes from their own writes or from other devices, which Of filters
// out.
class EmulatedDriverTest : public ::testing::Test {
protected:
    void Init(size_t capacity = 65536, bool askForBackingFile = false) {
        EmulationSettings s;
        s.workDir = (dir / "work").string();
        s.requireControlNode = false;
        s.queueCapacity = capacity;
        s.askForBackingFile = askForBackingFile;
        host = std::make_shared<EmulatedDriverHost>(s);
        port = host->Open();
        ASSERT_NE(port, nullptr);
    }
    // The port is let go before the host stops its snapshots. The host is still null when a test
    // ended before Init or kept hosts of its own, hence the check.
    void TearDown() override {
        port.reset();
        if (host) host->StopAll();
    }
    // Makes a 64 MiB sparse image with 4096-byte blocks (16384 of them), attaches it and mounts it
    // at mountDir. The caller owns the returned device and has to keep it for as long as the mount
    // is used.
    std::unique_ptr<LoopDevice> Ext4Image(const std::string& name, const std::string& mountDir) {
        MakeSparseFile(dir / name, 64ull << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", (dir / name).string()});
        auto loop = std::make_unique<LoopDevice>(dir / name);
        fs::create_directories(dir / mountDir);
        RunOk({"mount", loop->path(), (dir / mountDir).string()});
        return loop;
    }
    // Clears errno first, so that a successful call reports 0 and not an older failure, and copies
    // it out before another library call can change it.
    int Call(unsigned long request, void* record, int* error = nullptr) {
        errno = 0;
        const int r = port->Ioctl(request, record);
        if (error) *error = errno;
        return r;
    }

    // Declared before host and port so that it is destroyed after them: the emulator's work
    // directory lies inside it.
    TempDir dir{"kyt-emu"};
    std::shared_ptr<EmulatedDriverHost> host;
    std::unique_ptr<ControlPort> port;
};

}  // namespace

TEST_F(EmulatedDriverTest, SnapshotIsAPointInTimeCopy) {
    KYT_REQUIRE_LOOP();
    Init();
    auto loop = Ext4Image("src.img", "src");
    const fs::path mnt = dir / "src";
    WriteFile(mnt / "a", "before");
    RunOk({"sync"});

    snapshot_start_request r = StartRecord(loop->path(), mnt.string());
    ASSERT_EQ(Call(SNAP_IOC_START, &r), 0) << std::strerror(errno);
    EXPECT_GE(r.snapshot_id, 64);
    EXPECT_GT(r.create_time, 0u);
    EXPECT_EQ(r.mode, SnapshotStartMode);
    // One number serves as snapshot id, node suffix and device minor: id 64 means /dev/qvl64 with
    // minor 64.
    const std::string node = "/dev/qvl" + std::to_string(r.snapshot_id);
    struct stat st;
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(minor(st.st_rdev), static_cast<unsigned>(r.snapshot_id));
    EXPECT_TRUE(host->IsSnapshotDevice(major(st.st_rdev), minor(st.st_rdev)));

    // The source is thawed and goes on changing; the copy does not.
    WriteFile(mnt / "a", "after");
    WriteFile(mnt / "b", "new");
    // Forces the changes onto the source device. Left in the page cache they would be missing from
    // the snapshot even if it shared blocks with the source.
    RunOk({"sync"});
    fs::create_directories(dir / "snap");
    RunOk({"mount", "-o", "ro", node, (dir / "snap").string()});
    EXPECT_EQ(ReadFile(dir / "snap" / "a"), "before");
    EXPECT_FALSE(fs::exists(dir / "snap" / "b"));

    // A second start on a source that already has a snapshot is refused. It uses a fresh record
    // because r holds the answer that the stop needs.
    snapshot_start_request again = StartRecord(loop->path(), mnt.string());
    int error = 0;
    EXPECT_EQ(Call(SNAP_IOC_START, &again, &error), -1);
    EXPECT_EQ(error, EBUSY);

    EXPECT_EQ(Call(SNAP_IOC_STOP, &r, &error), -1);  // still mounted
    EXPECT_EQ(error, EBUSY);
    int32_t zero = 0;
    // Unload is refused for as long as a snapshot exists, so the successful unload further down
    // has to follow the stop.
    EXPECT_EQ(Call(SNAP_IOC_UNLOAD, &zero, &error), -1);
    EXPECT_EQ(error, EBUSY);
    RunOk({"umount", (dir / "snap").string()});
    // A stop has to present the record as the start answered it: the right id with another mode is
    // refused. The change is made on a copy, which leaves r valid for the real stop.
    snapshot_start_request changed = r;
    changed.mode = 7;
    EXPECT_EQ(Call(SNAP_IOC_STOP, &changed, &error), -1);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(Call(SNAP_IOC_STOP, &r), 0);
    EXPECT_NE(::stat(node.c_str(), &st), 0);
    // 7 is the major number of Linux loop devices. After the stop the same numbers no longer count
    // as a snapshot, although they did while it ran.
    EXPECT_FALSE(host->IsSnapshotDevice(7, static_cast<unsigned>(r.snapshot_id)));
    EXPECT_TRUE(fs::is_empty(dir / "work"));

    driver_version_request v;
    std::memset(&v, 0, sizeof v);
    EXPECT_EQ(Call(SNAP_IOC_GET_VERSION, &v), 0);
    EXPECT_EQ(v.major, 4u);
    EXPECT_EQ(v.minor, 1u);
    // With no snapshot left the unload succeeds, and from then on both the port already open and a
    // new Open fail with ENXIO.
    EXPECT_EQ(Call(SNAP_IOC_UNLOAD, &zero), 0);
    EXPECT_EQ(Call(SNAP_IOC_GET_VERSION, &v, &error), -1);
    EXPECT_EQ(error, ENXIO);
    // The call before also ended in ENXIO, so without this reset the last check could pass on the
    // old value.
    errno = 0;
    EXPECT_EQ(host->Open(), nullptr);
    EXPECT_EQ(errno, ENXIO);
}

// A valid record is spoiled in one respect per case, so the expected error can be traced to that
// respect. The cases share one host and one source, so a refusal that left something behind would
// show up in the cases after it.
TEST_F(EmulatedDriverTest, StartRecordsAreCheckedStrictly) {
    KYT_REQUIRE_LOOP();
    Init();
    auto loop = Ext4Image("src.img", "src");
    const std::string mnt = (dir / "src").string();
    // A block node of another device (never opened): refused before anything is touched.
    const fs::path disk = dir / "disk";
    // Major 8 belongs to SCSI disks, not to loop devices. Making the node needs no such disk to be
    // present, because mknod only records the numbers.
    ASSERT_EQ(::mknod(disk.c_str(), S_IFBLK | 0600, makedev(8, 0)), 0);

    struct Case {
        const char* what;
        std::function<void(snapshot_start_request&)> spoil;
        int error;
    };
    // Malformed or contradictory records give EINVAL; a consistent one for a device that may not
    // be used gives EPERM. In the numbers case, for example, a source at 7:3 is described as 7:4
    // while its path still leads to the node of 7:3. The unterminated path fills its whole field
    // and leaves no room for the closing zero.
    const std::vector<Case> cases = {
        {"mode other than 5", [](snapshot_start_request& r) { r.mode = 4; }, EINVAL},
        {"device name", [](snapshot_start_request& r) { std::strcpy(r.device_name, "qv"); }, EINVAL},
        {"reserved byte", [](snapshot_start_request& r) { r.reserved2[31] = 1; }, EINVAL},
        {"bfree", [](snapshot_start_request& r) { r.bfree = 1; }, EINVAL},
        {"snapshot id preset", [](snapshot_start_request& r) { r.snapshot_id = 3; }, EINVAL},
        {"paths differ", [](snapshot_start_request& r) { std::strcpy(r.source_device_path, "/dev/loop99"); }, EINVAL},
        {"unterminated path", [](snapshot_start_request& r) { std::memset(r.device_path, 'a', sizeof r.device_path); }, EINVAL},
        {"numbers differ from the node", [](snapshot_start_request& r) { r.minor += 1; }, EINVAL},
        {"backing file outside the mount point", [](snapshot_start_request& r) { std::strcpy(r.backing_file, "/tmp/.dravik_qvl_x"); }, EINVAL},
        {"not a loop device",
         [&](snapshot_start_request& r) {
             // The record is built anew from the other node, so its path and numbers agree and the
             // kind of device is what remains to be refused.
             r = StartRecord(disk.string(), mnt);
         },
         EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built again in each round, so that one case's damage does not carry over into the next.
        snapshot_start_request r = StartRecord(loop->path(), mnt);
        c.spoil(r);
        int error = 0;
        EXPECT_EQ(Call(SNAP_IOC_START, &r, &error), -1);
        EXPECT_EQ(error, c.error);
    }
    // Refused starts may leave the work directory unmade or empty, but no copy in it.
    EXPECT_TRUE(!fs::exists(dir / "work") || fs::is_empty(dir / "work"));
    snapshot_start_request unknown;
    std::memset(&unknown, 0, sizeof unknown);
    // An id that no start has given out: the stop answers EINVAL.
    unknown.snapshot_id = 12345;
    int error = 0;
    EXPECT_EQ(Call(SNAP_IOC_STOP, &unknown, &error), -1);
    EXPECT_EQ(error, EINVAL);
}

// The source is frozen through the mount that holds the backing file (the agent's own), not
// through its first mount, which another mount may cover; a backing file in a covered mount
// point is refused.
TEST_F(EmulatedDriverTest, TheSourceIsFrozenThroughTheMountThatHoldsTheBackingFile) {
    KYT_REQUIRE_LOOP();
    Init();
    auto loop = Ext4Image("src.img", "src");
    const std::string first = (dir / "src").string(), second = (dir / "second").string();
    WriteFile(dir / "src" / "a", "a");
    fs::create_directories(second);
    RunOk({"mount", loop->path(), second});
    // From here on the first path leads to the tmpfs, while the ext4 mount beneath it still exists
    // and the second path still reaches the same file system.
    RunOk({"mount", "-t", "tmpfs", "cover", first});
    // Takes the cover off even when an assertion ends the test early. It is declared after the
    // loop device and so runs before that is released, while the ext4 mount is still underneath.
    struct Uncover {
        std::string at;
        ~Uncover() { kyt::test::Run({"umount", at}); }
    } uncover{first};

    // The backing file named here would lie in the tmpfs and not on the source, although the
    // source is mounted at that very path.
    snapshot_start_request covered = StartRecord(loop->path(), first);
    int error = 0;
    EXPECT_EQ(Call(SNAP_IOC_START, &covered, &error), -1);
    EXPECT_EQ(error, EINVAL);

    snapshot_start_request r = StartRecord(loop->path(), second);
    ASSERT_EQ(Call(SNAP_IOC_START, &r), 0) << std::strerror(errno);
    // ext4 keeps its needs_recovery flag set while it is mounted for writing and clears it during
    // a freeze. A copy without the flag therefore shows that the source was frozen when it was
    // read.
    const std::string node = "/dev/qvl" + std::to_string(r.snapshot_id);
    // Copied while frozen: its journal holds nothing to recover.
    EXPECT_EQ(RunOk({"dumpe2fs", "-h", node}).find("needs_recovery"), std::string::npos);
    EXPECT_EQ(Call(SNAP_IOC_STOP, &r), 0);
}

// The start happens in two steps here: the first answer asks for a copy-on-write file through a
// bit in mode, and the node appears once that file has been handed over.
TEST_F(EmulatedDriverTest, CopyOnWriteFileRequestedWhenAsked) {
    KYT_REQUIRE_LOOP();
    Init(65536, true);
    auto loop = Ext4Image("src.img", "src");
    const std::string mnt = (dir / "src").string();
    snapshot_start_request r = StartRecord(loop->path(), mnt);
    ASSERT_EQ(Call(SNAP_IOC_START, &r), 0) << std::strerror(errno);
    EXPECT_EQ(r.mode & ModeWantsBackingFile, ModeWantsBackingFile);
    const std::string node = "/dev/qvl" + std::to_string(r.snapshot_id);
    struct stat st;
    EXPECT_NE(::stat(node.c_str(), &st), 0);  // not until the cow file is handed over

    // The expected path is the backing file of the start record plus a fixed suffix; the driver
    // compares the path in the request with it.
    const std::string cow = std::string(r.backing_file) + ".cow_qvl";
    const int fd = ::open(cow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    backing_file_request b;
    std::memset(&b, 0, sizeof b);
    b.snapshot_id = r.snapshot_id;
    b.fd = fd;
    // A wrong path is refused even with a good descriptor, and the snapshot goes on waiting, so
    // the corrected request below still completes it.
    std::strcpy(b.path, (mnt + "/elsewhere").c_str());
    int error = 0;
    EXPECT_EQ(Call(SNAP_IOC_SET_BACKING_FILE, &b, &error), -1);
    EXPECT_EQ(error, EINVAL);
    std::strcpy(b.path, cow.c_str());
    EXPECT_EQ(Call(SNAP_IOC_SET_BACKING_FILE, &b), 0);
    ::close(fd);
    // The node is there although the test has already closed its own descriptor of the file.
    EXPECT_EQ(::stat(node.c_str(), &st), 0);
    EXPECT_EQ(Call(SNAP_IOC_STOP, &r), 0);
}

namespace {
// O_DIRECT sends the write to the device before pwrite returns, so a record can be expected at
// once; a buffered write would reach the device at some later write-back. Offset and length have
// to be multiples of the device's logical block size, and so must the buffer's alignment, which
// 4096 satisfies.
void WriteAt(const std::string& device, off_t offset, size_t bytes) {
    const int fd = ::open(device.c_str(), O_WRONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* buffer = nullptr;
    ASSERT_EQ(::posix_memalign(&buffer, 4096, bytes), 0);
    std::memset(buffer, 0x5a, bytes);
    EXPECT_EQ(::pwrite(fd, buffer, bytes, offset), static_cast<ssize_t>(bytes));
    std::free(buffer);
    ::close(fd);
}

// One answer of the driver: the ioctl's return value, the request with the fields the driver
// filled in, and a copy of the records that outlives the buffer.
struct Batch {
    int result;
    change_recrod_request request;
    std::vector<change_record_usr> records;
};

// Waits inside the driver when nothing is queued and no unblock is outstanding. The buffer has
// full size whatever capacity is passed, so capacity may be smaller than RecordBatchCapacity but
// must not exceed it.
Batch GetRecords(ControlPort& port, uint32_t capacity = RecordBatchCapacity) {
    Batch b;
    std::vector<change_record_usr> buffer(RecordBatchCapacity);
    std::memset(&b.request, 0, sizeof b.request);
    b.request.capacity = capacity;
    b.request.buffer = reinterpret_cast<uintptr_t>(buffer.data());
    b.result = port.Ioctl(SNAP_IOC_GET_RECORDS, &b.request);
    // The return value is the number of records. With 0, a call released without records, or -1, a
    // failure, the list stays empty.
    if (b.result > 0) b.records.assign(buffer.begin(), buffer.begin() + b.result);
    return b;
}

// Turns records into text, so that two lists can be compared as strings and a mismatch is
// readable: a write of 4 KiB at 1 MiB on device 7:3 gives "(7,3 2048+8)".
std::string Describe(const std::vector<change_record_usr>& records) {
    std::string s;
    for (const auto& r : records)
        s += "(" + std::to_string(r.major) + "," + std::to_string(r.minor) + " " + std::to_string(r.first_sector) +
             "+" + std::to_string(r.sector_count) + ")";
    return s;
}

// Only the records of one device: other tests may write to loop devices meanwhile.
std::vector<change_record_usr> Of(const std::vector<change_record_usr>& records, const struct stat& st) {
    std::vector<change_record_usr> out;
    for (const auto& r : records)
        if (r.major == major(st.st_rdev) && r.minor == minor(st.st_rdev)) out.push_back(r);
    return out;
}

// Adjacent runs joined (records of other devices may split a run into two records).
std::vector<change_record_usr> Merged(std::vector<change_record_usr> records) {
    std::vector<change_record_usr> out;
    // Joins a record to the one directly before it and does not compare devices, so the list
    // should first go through Of. For example, 6144+16 followed by 6160+8 becomes 6144+24, while
    // the same two in reverse order stay apart.
    for (const auto& r : records) {
        if (!out.empty() && out.back().first_sector + out.back().sector_count == r.first_sector)
            out.back().sector_count += r.sector_count;
        else
            out.push_back(r);
    }
    return out;
}

// Settles the tracer: sets it up and empties what is queued.
void Drain(ControlPort& port) {
    int32_t zero = 0;
    // Sent before the read, so that the read returns even when the queue is empty.
    port.Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
    GetRecords(port);
}
}  // namespace

TEST_F(EmulatedDriverTest, RecordsCoverExactlyTheWrittenSectors) {
    KYT_REQUIRE_LOOP();
    REQUIRE_TRACEFS();
    Init();
    MakeSparseFile(dir / "raw.img", 16ull << 20);
    LoopDevice loop(dir / "raw.img");
    struct stat st;
    ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
    Drain(*port);

    // Records count 512-byte sectors: 1 MiB is sector 2048 and 4 KiB are 8 sectors. The two writes
    // from 3 MiB cover 16 and 8 sectors, together 6144+24.
    WriteAt(loop.path(), 1 << 20, 4096);
    WriteAt(loop.path(), 3 << 20, 8192);
    WriteAt(loop.path(), (3 << 20) + 8192, 4096);  // adjacent: merged
    Batch b = GetRecords(*port);
    // Two or more, because the adjacent writes may arrive as one record or two and other devices
    // may add theirs.
    EXPECT_GE(b.result, 2);
    EXPECT_EQ(b.request.continuity, 1u);
    const unsigned ma = major(st.st_rdev), mi = minor(st.st_rdev);
    EXPECT_EQ(Describe(Merged(Of(b.records, st))),
              Describe({{static_cast<uint16_t>(ma), static_cast<uint16_t>(mi), {}, 2048, 8},
                        {static_cast<uint16_t>(ma), static_cast<uint16_t>(mi), {}, 6144, 24}}));

    // A batch smaller than what is queued leaves the rest pending.
    WriteAt(loop.path(), 5 << 20, 4096);
    WriteAt(loop.path(), 7 << 20, 4096);
    b = GetRecords(*port, 1);
    EXPECT_EQ(b.result, 1);
    EXPECT_GE(b.request.pending, 1u);
    std::vector<change_record_usr> ours = Of(b.records, st);
    // Reads on only while the last answer reported pending records, so it does not end up waiting
    // on an empty queue.
    while (b.request.pending > 0) {
        b = GetRecords(*port);
        for (const auto& r : Of(b.records, st)) ours.push_back(r);
    }
    EXPECT_EQ(Describe(ours), Describe({{static_cast<uint16_t>(ma), static_cast<uint16_t>(mi), {}, (5 << 20) / 512, 8},
                                        {static_cast<uint16_t>(ma), static_cast<uint16_t>(mi), {}, (7 << 20) / 512, 8}}));
}

TEST_F(EmulatedDriverTest, PartitionWritesAreReportedForThePartition) {
    KYT_REQUIRE_LOOP();
    REQUIRE_TRACEFS();
    Init();
    MakeSparseFile(dir / "disk.img", 32ull << 20);
    // The line gives start, size and type: 8192 sectors from sector 2048, type 83 for Linux.
    RunOk({"sfdisk", "-q", (dir / "disk.img").string()}, "2048,8192,83\n");
    LoopDevice loop(dir / "disk.img");
    loop.AddPartitions();
    const std::string part = loop.partition(1);
    struct stat st;
    ASSERT_EQ(::stat(part.c_str(), &st), 0);
    Drain(*port);
    // Sectors 8 to 15 counted from the start of the partition. On the whole disk they would be
    // 2056 to 2063, so the check below fails if the numbers are not relative to the partition.
    WriteAt(part, 4096, 4096);
    // Other tests' writes may fill a batch or split the run: every queued batch is taken.
    Batch b = GetRecords(*port);
    std::vector<change_record_usr> ours = Of(b.records, st);
    while (b.request.pending > 0) {
        b = GetRecords(*port);
        for (const auto& r : Of(b.records, st)) ours.push_back(r);
    }
    // The run has to cover sectors 8 up to 16 but may be longer.
    bool found = false;
    for (const auto& r : Merged(ours))
        if (r.first_sector <= 8 && r.first_sector + r.sector_count >= 16) found = true;
    EXPECT_TRUE(found) << Describe(ours);
}

TEST_F(EmulatedDriverTest, OverflowDropsContinuityOnce) {
    KYT_REQUIRE_LOOP();
    REQUIRE_TRACEFS();
    Init(3);
    MakeSparseFile(dir / "raw.img", 16ull << 20);
    LoopDevice loop(dir / "raw.img");
    Drain(*port);
    // Writes at 1, 3, 5, 7, 9 and 11 MiB. The gaps keep them from merging, so six records meet a
    // queue of three.
    for (int i = 0; i < 6; ++i) WriteAt(loop.path(), (i * 2 + 1) << 20, 4096);
    Batch b = GetRecords(*port);
    EXPECT_EQ(b.result, 3);
    EXPECT_EQ(b.request.continuity, 0u);
    // The loss is reported once: a later batch is continuous again (other tests' writes may
    // take a few batches to drain).
    int32_t zero = 0;
    bool continuous = false;
    // Each round unblocks first, so a read of an empty queue returns and can report continuity.
    for (int i = 0; i < 20 && !continuous; ++i) {
        port->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
        continuous = GetRecords(*port).request.continuity == 1;
    }
    EXPECT_TRUE(continuous);
}

TEST_F(EmulatedDriverTest, UnblockReleasesAWaitingCall) {
    KYT_REQUIRE_LOOP();
    REQUIRE_TRACEFS();
    Init();
    Drain(*port);
    // Other tests' writes may end calls with records, before or after the unblock: the
    // waiting call the unblock releases is the first to return once it was sent.
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> done{false}, sent{false};
    // Plain variables, as is b: the waiter writes them and the test reads them after join, which
    // orders the accesses.
    Clock::time_point returned;
    Batch b;
    std::thread waiter([&] {
        do {
            b = GetRecords(*port);
        } while (!sent.load());
        returned = Clock::now();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done.load());
    auto other = host->Open();
    int32_t zero = 0;
    const Clock::time_point unblocked = Clock::now();
    // Set before the unblock. The other way round, the waiter could be released, still see false
    // and start another wait that no unblock would end, and join would hang.
    sent = true;
    EXPECT_EQ(other->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero), 0);
    waiter.join();
    EXPECT_GE(b.result, 0);
    EXPECT_GE(returned, unblocked);
    // A released call still reads the trace pipe up to its marker; one left waiting waits for
    // the next write.
    EXPECT_LT(returned - unblocked, std::chrono::seconds(30));

    // With no call waiting, the unblock releases the next one at once.
    other->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
    const Clock::time_point before = Clock::now();
    b = GetRecords(*port);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
}

TEST_F(EmulatedDriverTest, FileSystemIsThawedWhenTheCopyFails) {
    KYT_REQUIRE_LOOP();
    // A work directory too small for the copy.
    fs::create_directories(dir / "work");
    // One MiB cannot hold the copy of a 64 MiB file system, so the start fails after copying has
    // begun to need space. Mounted before Init so that the emulator works inside it.
    RunOk({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", (dir / "work").string()});
    struct Unmount {
        fs::path p;
        ~Unmount() { kyt::test::Run({"umount", "-l", p.string()}); }
    } unmount{dir / "work"};
    Init();
    auto loop = Ext4Image("src.img", "src");
    const fs::path mnt = dir / "src";
    snapshot_start_request r = StartRecord(loop->path(), mnt.string());
    int error = 0;
    EXPECT_EQ(Call(SNAP_IOC_START, &r, &error), -1);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(r.snapshot_id, 0);
    // Writable again at once (a frozen file system would block the write: the time-out ends it).
    EXPECT_EQ(kyt::test::Run({"timeout", "10", "sh", "-c", "echo x > \"$0\" && sync", (mnt / "after").string()}).status, 0);
    EXPECT_TRUE(fs::is_empty(dir / "work"));
    // And the source is free for the next start.
    kyt::test::Run({"umount", "-l", (dir / "work").string()});
    // The failed start must not leave the source marked as in use, or this start would get EBUSY.
    r = StartRecord(loop->path(), mnt.string());
    EXPECT_EQ(Call(SNAP_IOC_START, &r), 0) << std::strerror(errno);
    EXPECT_EQ(Call(SNAP_IOC_STOP, &r), 0);
}

TEST_F(EmulatedDriverTest, CopyMayNotLandOnTheSource) {
    KYT_REQUIRE_LOOP();
    auto loop = Ext4Image("src.img", "src");
    EmulationSettings s;
    // The copy would have to be written to the file system being frozen and would wait for a thaw
    // that comes after it. The source is mounted first so that this path lies on it.
    s.workDir = (dir / "src" / "work").string();  // on the file system it would freeze
    s.requireControlNode = false;
    host = std::make_shared<EmulatedDriverHost>(s);
    port = host->Open();
    snapshot_start_request r = StartRecord(loop->path(), (dir / "src").string());
    int error = 0;
    EXPECT_EQ(Call(SNAP_IOC_START, &r, &error), -1);
    EXPECT_EQ(error, EXDEV);
}

TEST_F(EmulatedDriverTest, PartitionOfALoopDeviceCanBeSnapshotted) {
    KYT_REQUIRE_LOOP();
    Init();
    MakeSparseFile(dir / "disk.img", 32ull << 20);
    RunOk({"sfdisk", "-q", (dir / "disk.img").string()}, "2048,16384,83\n");
    LoopDevice loop(dir / "disk.img");
    loop.AddPartitions();
    const std::string part = loop.partition(1);
    WriteAt(part, 0, 4096);
    // The partition is not mounted and carries no file system; the start accepts it all the same.
    snapshot_start_request r = StartRecord(part, "/unused");
    ASSERT_EQ(Call(SNAP_IOC_START, &r), 0) << std::strerror(errno);
    const std::string node = "/dev/qvl" + std::to_string(r.snapshot_id);
    // The snapshot has the partition's size, 16384 sectors or 8 MiB, and not the 32 MiB of the
    // disk.
    EXPECT_EQ(ReadFile(node).size(), 16384u * 512);
    EXPECT_EQ(ReadFile(node).substr(0, 4096), std::string(4096, '\x5a'));
    EXPECT_EQ(Call(SNAP_IOC_STOP, &r), 0);
}

TEST_F(EmulatedDriverTest, StaleStateOfAnEndedEmulatorIsRemovedAndALiveOneIsKept) {
    KYT_REQUIRE_LOOP();
    fs::create_directories(dir / "work");
    // An ended emulator's copy (no process 4194304+ exists) and a running one's (pid 1).
    const fs::path stale = dir / "work" / "copy-4194305-1.img";
    const fs::path live = dir / "work" / "copy-1-1.img";
    MakeSparseFile(stale, 1 << 20);
    MakeSparseFile(live, 1 << 20);
    // The emulator removes the stale loop device itself: detach it here only if it still
    // holds the file, never a device another test has since taken.
    struct StaleLoop {
        std::string dev, file;
        ~StaleLoop() {
            std::string backing = ReadFile("/sys/block/" + dev.substr(5) + "/loop/backing_file");
            // Compares the beginning only, since sysfs ends the path with a newline and may append
            // a note that the file was deleted.
            if (backing.rfind(file, 0) == 0) kyt::test::Run({"losetup", "-d", dev});
        }
    } staleLoop{"", stale.string()};
    staleLoop.dev = RunOk({"losetup", "-f", "--show", stale.string()});
    staleLoop.dev.erase(staleLoop.dev.find_last_not_of("\n") + 1);
    LoopDevice liveLoop(live);
    struct stat staleSt, liveSt;
    ASSERT_EQ(::stat(staleLoop.dev.c_str(), &staleSt), 0);
    ASSERT_EQ(::stat(liveLoop.path().c_str(), &liveSt), 0);
    // Each node gets the name and numbers an emulator would give it: the loop device's minor is
    // also the suffix after /dev/qvl.
    const std::string staleNode = "/dev/qvl" + std::to_string(minor(staleSt.st_rdev));
    const std::string liveNode = "/dev/qvl" + std::to_string(minor(liveSt.st_rdev));
    ::unlink(staleNode.c_str());
    ::unlink(liveNode.c_str());
    ASSERT_EQ(::mknod(staleNode.c_str(), S_IFBLK | 0600, staleSt.st_rdev), 0);
    ASSERT_EQ(::mknod(liveNode.c_str(), S_IFBLK | 0600, liveSt.st_rdev), 0);
    // Removes both nodes however the test ends; for a node already gone the unlink just fails.
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            ::unlink(a.c_str());
            ::unlink(b.c_str());
        }
    } cleanup{staleNode, liveNode};

    Init();  // the first open cleans up
    struct stat st;
    EXPECT_NE(::stat(staleNode.c_str(), &st), 0);
    EXPECT_FALSE(fs::exists(stale));
    // A detach completes when the last opener lets go (other tests may be probing every device).
    const std::string staleBacking = "/sys/dev/block/7:" + std::to_string(minor(staleSt.st_rdev)) + "/loop/backing_file";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(staleBacking).find(stale.string()) != 0u; }, kEventWaitMs))
        << "the stale snapshot's loop device still shows its copy";
    EXPECT_EQ(::stat(liveNode.c_str(), &st), 0);
    EXPECT_TRUE(fs::exists(live));
    // The running emulator's snapshot keeps the driver loaded.
    int32_t zero = 0;
    int error = 0;
    // Refused although this host started no snapshot itself: the one kept from the other process
    // counts.
    EXPECT_EQ(Call(SNAP_IOC_UNLOAD, &zero, &error), -1);
    EXPECT_EQ(error, EBUSY);
}

TEST_F(EmulatedDriverTest, EveryAnswerCarriesContinuityAndPendingAndAnUnblockServesOneCall) {
    KYT_REQUIRE_LOOP();
    REQUIRE_TRACEFS();
    Init();
    Drain(*port);
    int32_t zero = 0;
    std::vector<change_record_usr> buffer(RecordBatchCapacity);
    // Calls until one answers without records (records of other tests' loop devices may
    // end a call early), unblocking again after each early answer when asked to.
    auto call = [&](bool unblockAgain) {
        change_recrod_request r;
        std::memset(&r, 0, sizeof r);
        r.capacity = RecordBatchCapacity;
        r.buffer = reinterpret_cast<uintptr_t>(buffer.data());
        // An answer with records does not end the loop. With unblockAgain each such answer is
        // followed by a new unblock, since the earlier one may be spent; without it the caller
        // depends on unblocks from another thread.
        for (;;) {
            r.continuity = 0;  // stale values the answer must overwrite
            r.pending = 99;
            const int n = port->Ioctl(SNAP_IOC_GET_RECORDS, &r);
            if (n <= 0) {
                EXPECT_EQ(n, 0);
                break;
            }
            if (unblockAgain) port->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
        }
        EXPECT_EQ(r.continuity, 1u);
        EXPECT_EQ(r.pending, 0u);
    };
    port->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
    port->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);  // two unblocks before a call release one call
    call(true);
    std::atomic<bool> done{false};
    // If unblocks were counted, the second of the two above would release this call at once and
    // done would be set after the pause.
    std::thread second([&] {
        call(false);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done.load());  // this one waits
    // Repeated because an answer with foreign records may use up an unblock without ending the
    // loop in call.
    for (int i = 0; i < 20 && !done; ++i) {
        port->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
        WaitFor([&] { return done.load(); }, 500);
    }
    second.join();
}

TEST_F(EmulatedDriverTest, TwoEmulatorsTakeDistinctLoopIndexesAndSkipABusyOne) {
    KYT_REQUIRE_LOOP();
    // A loop device of someone else, at the first index both emulators try.
    MakeSparseFile(dir / "other.img", 1 << 20);
    LoopDevice other(dir / "other.img");
    // "/dev/loop" has nine characters, so "/dev/loop12" gives 12.
    const unsigned busy = static_cast<unsigned>(std::stoul(other.path().substr(9)));
    const std::string otherBacking = ReadFile("/sys/block/loop" + std::to_string(busy) + "/loop/backing_file");
    std::vector<std::shared_ptr<EmulatedDriverHost>> hosts;
    std::vector<std::unique_ptr<ControlPort>> ports;
    for (int i = 0; i < 2; ++i) {
        EmulationSettings s;
        s.workDir = (dir / ("work" + std::to_string(i))).string();
        s.requireControlNode = false;
        // Both emulators begin their search at the occupied index, so each has to pass over it,
        // and the second also over the one the first has taken.
        s.firstId = busy;
        hosts.push_back(std::make_shared<EmulatedDriverHost>(s));
        ports.push_back(hosts.back()->Open());
        ASSERT_NE(ports.back(), nullptr);
    }
    std::vector<std::unique_ptr<LoopDevice>> sources;
    std::vector<snapshot_start_request> records;
    for (int i = 0; i < 2; ++i) {
        MakeSparseFile(dir / ("src" + std::to_string(i) + ".img"), 4 << 20);
        sources.push_back(std::make_unique<LoopDevice>(dir / ("src" + std::to_string(i) + ".img")));
        records.push_back(StartRecord(sources.back()->path(), "/unused"));
        // The answer is written into the stored record, which the stop below hands back through
        // the same emulator's port.
        ASSERT_EQ(ports[i]->Ioctl(SNAP_IOC_START, &records.back()), 0) << std::strerror(errno);
    }
    EXPECT_NE(records[0].snapshot_id, static_cast<int32_t>(busy));
    EXPECT_NE(records[1].snapshot_id, static_cast<int32_t>(busy));
    EXPECT_NE(records[0].snapshot_id, records[1].snapshot_id);
    EXPECT_EQ(ReadFile("/sys/block/loop" + std::to_string(busy) + "/loop/backing_file"), otherBacking);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ports[i]->Ioctl(SNAP_IOC_STOP, &records[i]), 0);
    // Checked again after the stops, which must detach the emulators' own loop devices and leave
    // the foreign one attached.
    EXPECT_EQ(ReadFile("/sys/block/loop" + std::to_string(busy) + "/loop/backing_file"), otherBacking);
}

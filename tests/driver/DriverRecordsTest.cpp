// The driver's records byte for byte, and the seam's scripted host.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <gtest/gtest.h>

#include "tests/driver/LittleEndian.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "engine/QvlDriver.h"
#include "engine/QvlDriverHost.h"
#include "tests/support/TestSupport.h"

using namespace qvl;
using qvl::test::Bytes;
using qvl::test::BytesOf;

// Pins the binary interface to the snapshot driver and checks both hosts that can stand behind it.
// The record tests zero a struct, set fields to distinct values and compare its whole memory with
// a buffer filled by offset, so a moved field, a changed width or a different total size shows up.
// The host tests then open a control port and send requests through it, first on real file nodes
// and then on the scripted host, whose queue and scripted answers are shared by its ports.
TEST(DriverRecords, RequestNumbersCarryTypeNumberAndSize) {
    struct Case {
        unsigned long request;
        unsigned nr;
        unsigned size;
    };
    const Case cases[] = {
        {SNAP_IOC_START, 0x15, 12616},         {SNAP_IOC_STOP, 0x16, 12616},
        {SNAP_IOC_GET_RECORDS, 0x1D, 24},      {SNAP_IOC_UNBLOCK_RECORDS, 0x1E, 4},
        {SNAP_IOC_GET_VERSION, 0x20, 8},       {SNAP_IOC_UNLOAD, 0x23, 4},
        {SNAP_IOC_SET_BACKING_FILE, 0x25, 4104},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(RequestName(c.request));
        EXPECT_EQ((c.request >> 8) & 0xFF, 0x2Au);
        EXPECT_EQ(c.request & 0xFF, c.nr);
        EXPECT_EQ(RequestSize(c.request), c.size);
        // The shift keeps everything from bit 30 up, so equality with 1 also proves that no higher
        // bit of the unsigned long is set. For example, SNAP_IOC_GET_VERSION is 0x40082A20:
        // direction 1, size 8, type 0x2A, number 0x20.
        EXPECT_EQ(c.request >> 30, 1u);  // write direction
    }
    // The size inside the request number is 8, yet the record passed is 32 bytes, so buffers must
    // be sized by ArgumentSize and not by RequestSize.
    EXPECT_EQ(ArgumentSize(SNAP_IOC_GET_VERSION), 32u);
}

TEST(DriverRecords, VersionRecord) {
    driver_version_request v;
    std::memset(&v, 0, sizeof v);
    v.major = 4;
    v.minor = 1;
    EXPECT_EQ(BytesOf(v), Bytes(32).u64(0, 4).u64(8, 1).data);
}

TEST(DriverRecords, IntRecordsOfUnloadAndUnblock) {
    int32_t zero = 0;
    EXPECT_EQ(BytesOf(zero), Bytes(4).data);
    EXPECT_EQ(ArgumentSize(SNAP_IOC_UNLOAD), 4u);
    EXPECT_EQ(ArgumentSize(SNAP_IOC_UNBLOCK_RECORDS), 4u);
}

TEST(DriverRecords, StartAndStopRecord) {
    snapshot_start_request r;
    // Zeroing covers padding too; without it the comparison of all bytes would read leftover stack
    // contents.
    std::memset(&r, 0, sizeof r);
    r.snapshot_id = 7;
    r.major = 8;
    r.minor = 1;
    r.mode = SnapshotStartMode;
    std::strcpy(r.device_name, "qvl");
    std::strcpy(r.device_path, "/dev/sda1");
    std::strcpy(r.backing_file, "/home/.dravik_qvl_sda1");
    std::strcpy(r.source_device_path, "/dev/sda1");
    r.create_time = 0x0102030405060708ULL;
    r.bfree = 0;
    // The offsets follow from the field widths: the name takes 256 bytes (20 to 276) and each path
    // 4096 (276, 4372, 8468). The last path ends at 12564, and the 64-bit time is aligned up to
    // 12568. Bytes not set here are expected to be zero.
    const Bytes golden = Bytes(12616)
                             .u32(0, 7)
                             .u32(4, 8)
                             .u32(8, 1)
                             .u32(12, 5)
                             .text(20, "qvl")
                             .text(276, "/dev/sda1")
                             .text(4372, "/home/.dravik_qvl_sda1")
                             .text(8468, "/dev/sda1")
                             .u64(12568, 0x0102030405060708ULL)
                             .u64(12576, 0);
    EXPECT_EQ(BytesOf(r), golden.data);
}

TEST(DriverRecords, BackingFileRecord) {
    backing_file_request b;
    std::memset(&b, 0, sizeof b);
    b.snapshot_id = 3;
    b.fd = 11;
    std::strcpy(b.path, "/home/.dravik_qvl_sda1.cow_qvl");
    EXPECT_EQ(BytesOf(b), Bytes(4104).u32(0, 3).u32(4, 11).text(8, "/home/.dravik_qvl_sda1.cow_qvl").data);
}

TEST(DriverRecords, ChangeRecordAndRecordsRequest) {
    change_record_usr c;
    std::memset(&c, 0, sizeof c);
    // 259 does not fit in one byte and the sector below does not fit in 32 bits, so a field that
    // became too narrow would fail the comparison.
    c.major = 259;
    c.minor = 3;
    c.first_sector = 0x1122334455ULL;
    c.sector_count = 8;
    EXPECT_EQ(BytesOf(c), Bytes(24).u16(0, 259).u16(2, 3).u64(8, 0x1122334455ULL).u64(16, 8).data);

    change_record_usr buffer[RecordBatchCapacity];
    change_recrod_request q;
    std::memset(&q, 0, sizeof q);
    q.capacity = RecordBatchCapacity;
    q.continuity = 1;
    q.pending = 9;
    q.buffer = reinterpret_cast<uintptr_t>(buffer);
    // Three 32-bit values end at 12, and the buffer address starts at 16 to keep its 8-byte
    // alignment.
    EXPECT_EQ(BytesOf(q),
              Bytes(24).u32(0, 120).u32(4, 1).u32(8, 9).u64(16, reinterpret_cast<uintptr_t>(buffer)).data);
    EXPECT_EQ(sizeof buffer, 2880u);
}

TEST(KernelDriverHost, OpenFailsOnMissingNodeAndRequestsFailOnARegularFile) {
    kyt::test::TempDir dir;
    KernelDriverHost missing((dir / "qvl").string());
    // Cleared first so that ENOENT can only come from this Open, which must leave errno intact for
    // its caller.
    errno = 0;
    EXPECT_EQ(missing.Open(), nullptr);
    EXPECT_EQ(errno, ENOENT);

    kyt::test::WriteFile(dir / "qvl", "");
    KernelDriverHost regular((dir / "qvl").string());
    auto port = regular.Open();
    ASSERT_NE(port, nullptr);
    // Not inherited by the programs the agent starts.
    const int fd = static_cast<KernelControlPort&>(*port).fd();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    driver_version_request v;
    std::memset(&v, 0, sizeof v);
    errno = 0;
    // A regular file opens like a device node but does not know the request, so the failure
    // appears at the first Ioctl and not at Open.
    EXPECT_LT(port->Ioctl(SNAP_IOC_GET_VERSION, &v), 0);
    EXPECT_EQ(errno, ENOTTY);
    // Only the major number differs between these two calls, so it is what decides the answer.
    EXPECT_TRUE(regular.IsSnapshotDevice(121, 4));
    EXPECT_FALSE(regular.IsSnapshotDevice(7, 4));
}

TEST(ScriptedDriverHost, GetRecordsWaitsForRecordsOrUnblock) {
    auto host = std::make_shared<test::ScriptedDriverHost>();
    auto port = host->Open();
    ASSERT_NE(port, nullptr);
    change_record_usr buffer[RecordBatchCapacity];
    change_recrod_request q;
    std::memset(&q, 0, sizeof q);
    q.capacity = 2;
    q.buffer = reinterpret_cast<uintptr_t>(buffer);

    // No answer of the request is expected to be -2, so this value means that the call has not
    // returned yet.
    int result = -2;
    std::thread waiter([&] { result = port->Ioctl(SNAP_IOC_GET_RECORDS, &q); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result, -2);  // still waiting
    int32_t zero = 0;
    // The waiter is still inside its call on the first port, so the wake-up goes through a second
    // port of the same host. It must come before the join, which would otherwise never end.
    auto other = host->Open();
    other->Ioctl(SNAP_IOC_UNBLOCK_RECORDS, &zero);
    waiter.join();
    EXPECT_EQ(result, 0);

    change_record_usr r{};
    r.major = 121;
    // Three records against a capacity of 2 take two calls: the first returns 2 with 1 pending,
    // the second returns 1 with 0 pending. The loss reported after them is flagged only with the
    // batch that empties the queue.
    host->QueueRecords({r, r, r});
    host->ReportLoss();
    EXPECT_EQ(port->Ioctl(SNAP_IOC_GET_RECORDS, &q), 2);
    EXPECT_EQ(q.continuity, 0u);
    EXPECT_EQ(q.pending, 1u);
    EXPECT_EQ(port->Ioctl(SNAP_IOC_GET_RECORDS, &q), 1);
    EXPECT_EQ(q.continuity, 1u);
    EXPECT_EQ(q.pending, 0u);
}

TEST(ScriptedDriverHost, RecordsCallsAndAnswersInOrder) {
    auto host = std::make_shared<test::ScriptedDriverHost>();
    // Scripted starts are used up in order: the first fills in the id, time and mode, the second
    // fails with the given errno.
    host->ScriptStart(7, 1234, SnapshotStartMode | ModeWantsBackingFile);
    host->ScriptStart(0, 0, SnapshotStartMode, EBUSY);
    auto port = host->Open();
    snapshot_start_request r;
    std::memset(&r, 0, sizeof r);
    r.mode = SnapshotStartMode;
    EXPECT_EQ(port->Ioctl(SNAP_IOC_START, &r), 0);
    EXPECT_EQ(r.snapshot_id, 7);
    EXPECT_EQ(r.create_time, 1234u);
    // The answer replaces the mode handed in: 5 combined with the backing file flag gives 7.
    EXPECT_EQ(r.mode, 7);
    errno = 0;
    EXPECT_EQ(port->Ioctl(SNAP_IOC_START, &r), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(port->Ioctl(SNAP_IOC_STOP, &r), 0);  // unscripted: 0
    const auto calls = host->Calls();
    // The failed start is logged as well, so the stop is the third call, at index 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, Bytes(12616).u32(12, 5).data);  // as handed in, before the write-back
    EXPECT_EQ(calls[2].request, SNAP_IOC_STOP);
    EXPECT_EQ(calls[2].bytes, BytesOf(r));
}

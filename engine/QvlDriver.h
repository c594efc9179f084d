// The QVL snapshot driver as the agent sees it: its request numbers, the records each
// request carries (byte for byte), and the seam through which every request reaches
// whichever host stands for the driver (the kernel module, a test script, the emulation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qvl {

// ioctl request encoding: direction (2 bits), size (14 bits), type (8 bits), number (8 bits).
constexpr unsigned long IocWrite = 1UL;
constexpr unsigned long IocRead = 2UL;
constexpr unsigned long MakeRequest(unsigned long dir, unsigned long type, unsigned long nr,
                                    unsigned long size) {
    return (dir << 30) | (size << 16) | (type << 8) | nr;
}
constexpr unsigned long RequestType = 0x2A;

constexpr unsigned long SNAP_IOC_START = 0x71482A15UL;
constexpr unsigned long SNAP_IOC_STOP = 0x71482A16UL;
constexpr unsigned long SNAP_IOC_GET_RECORDS = 0x40182A1DUL;
constexpr unsigned long SNAP_IOC_UNBLOCK_RECORDS = 0x40042A1EUL;
constexpr unsigned long SNAP_IOC_GET_VERSION = 0x40082A20UL;
constexpr unsigned long SNAP_IOC_UNLOAD = 0x40042A23UL;
constexpr unsigned long SNAP_IOC_SET_BACKING_FILE = 0x50082A25UL;

constexpr int RequiredMajorVersion = 4;
constexpr int RequiredMinorVersion = 1;

// Control device and snapshot devices.
constexpr const char* ControlDevicePath = "/dev/qvl";
constexpr unsigned ControlDeviceMajor = 120;
constexpr unsigned ControlDeviceMinor = 0;
constexpr unsigned SnapshotDeviceMajor = 121;
constexpr const char* SnapshotDevicePrefix = "/dev/qvl";  // followed by the id in decimal

// The version request: the driver fills the first two fields although the request's
// size field says 8.
struct driver_version_request {
    uint64_t major;
    uint64_t minor;
    unsigned char reserved[16];
};

// Start and stop of a snapshot. The same record the start left is handed to the stop.
struct snapshot_start_request {
    int32_t snapshot_id;  // written by the driver; also the snapshot device's minor
    int32_t major;        // source device node
    int32_t minor;
    int32_t mode;         // the agent writes 5; bit 2 set by the driver asks for a cow file
    unsigned char reserved0[4];
    char device_name[256];
    char device_path[4096];
    char backing_file[4096];
    char source_device_path[4096];
    unsigned char reserved1[4];
    uint64_t create_time;  // written by the driver
    uint64_t bfree;
    unsigned char reserved2[32];
};

constexpr int32_t SnapshotStartMode = 5;
constexpr int32_t ModeWantsBackingFile = 2;

struct backing_file_request {
    int32_t snapshot_id;
    int32_t fd;
    char path[4096];
};

// One change record as the driver fills it.
struct change_record_usr {
    uint16_t major;
    uint16_t minor;
    unsigned char unused[4];
    uint64_t first_sector;  // 512-byte sectors
    uint64_t sector_count;
};

// The get-records request. `buffer` holds the address of `capacity` change records.
struct change_recrod_request {
    uint32_t capacity;
    uint32_t continuity;  // 0: records were lost since the previous call
    uint32_t pending;     // records still queued after this call
    uint32_t reserved;
    uint64_t buffer;
};

constexpr uint32_t RecordBatchCapacity = 120;

// Every request number, with the record size its size field carries.
static_assert(SNAP_IOC_START == MakeRequest(IocWrite, RequestType, 0x15, sizeof(snapshot_start_request)), "start");
static_assert(SNAP_IOC_STOP == MakeRequest(IocWrite, RequestType, 0x16, sizeof(snapshot_start_request)), "stop");
static_assert(SNAP_IOC_GET_RECORDS == MakeRequest(IocWrite, RequestType, 0x1D, sizeof(change_recrod_request)), "records");
static_assert(SNAP_IOC_UNBLOCK_RECORDS == MakeRequest(IocWrite, RequestType, 0x1E, sizeof(int32_t)), "unblock");
static_assert(SNAP_IOC_GET_VERSION == MakeRequest(IocWrite, RequestType, 0x20, 8), "version");
static_assert(SNAP_IOC_UNLOAD == MakeRequest(IocWrite, RequestType, 0x23, sizeof(int32_t)), "unload");
static_assert(SNAP_IOC_SET_BACKING_FILE == MakeRequest(IocWrite, RequestType, 0x25, sizeof(backing_file_request)), "backing file");

// Record layouts.
static_assert(sizeof(driver_version_request) == 32, "version record");
static_assert(offsetof(driver_version_request, minor) == 8, "version minor");
static_assert(sizeof(snapshot_start_request) == 12616, "start record");
static_assert(offsetof(snapshot_start_request, mode) == 12, "mode");
static_assert(offsetof(snapshot_start_request, device_name) == 20, "device_name");
static_assert(offsetof(snapshot_start_request, device_path) == 276, "device_path");
static_assert(offsetof(snapshot_start_request, backing_file) == 4372, "backing_file");
static_assert(offsetof(snapshot_start_request, source_device_path) == 8468, "source_device_path");
static_assert(offsetof(snapshot_start_request, create_time) == 12568, "create_time");
static_assert(offsetof(snapshot_start_request, bfree) == 12576, "bfree");
static_assert(sizeof(backing_file_request) == 4104, "backing file record");
static_assert(offsetof(backing_file_request, path) == 8, "backing file path");
static_assert(sizeof(change_record_usr) == 24, "change record");
static_assert(offsetof(change_record_usr, first_sector) == 8, "first sector");
static_assert(offsetof(change_record_usr, sector_count) == 16, "sector count");
static_assert(sizeof(change_recrod_request) == 24, "records request");
static_assert(offsetof(change_recrod_request, buffer) == 16, "records buffer");

// The record size a request carries in its size field.
constexpr unsigned long RequestSize(unsigned long request) { return (request >> 16) & 0x3FFF; }
// The number of bytes a request's argument really spans (the version record is larger than
// its size field says).
std::size_t ArgumentSize(unsigned long request);
// The request's name, for messages and test output ("unknown" for any other number).
const char* RequestName(unsigned long request);

// One open descriptor of the control device; closed by the destructor.
struct ControlPort {
    virtual ~ControlPort() = default;
    // The ioctl(2) contract: the result, and errno set when it is negative.
    virtual int Ioctl(unsigned long request, void* record) = 0;
};

// Whatever stands in the driver's place.
struct DriverHost {
    virtual ~DriverHost() = default;
    // Opens the control device for reading and writing: null with errno set when it fails.
    virtual std::unique_ptr<ControlPort> Open() = 0;
    // Whether a block device with these numbers is one of the driver's snapshot devices.
    virtual bool IsSnapshotDevice(unsigned major, unsigned minor) const = 0;
};

// The installed host; the kernel driver unless another one was installed.
DriverHost& Driver();
// Installs a host for the whole process: once in main before any thread starts, or in tests.
// A null pointer puts the kernel driver back.
void InstallDriver(std::shared_ptr<DriverHost> host);

}  // namespace qvl

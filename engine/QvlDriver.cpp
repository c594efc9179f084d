/*
 * Maps driver request numbers to argument sizes and names, and keeps the one process-wide host
 * that requests go to. The host is created on first use unless one was installed before, and a
 * mutex guards the pointer.
 */
#include "engine/QvlDriver.h"

#include <mutex>

#include "engine/QvlDriverHost.h"

namespace qvl {

std::size_t ArgumentSize(unsigned long request) {
    switch (request) {
    case SNAP_IOC_GET_VERSION:
        return sizeof(driver_version_request);
    case SNAP_IOC_START:
    case SNAP_IOC_STOP:
        return sizeof(snapshot_start_request);
    case SNAP_IOC_SET_BACKING_FILE:
        return sizeof(backing_file_request);
    case SNAP_IOC_GET_RECORDS:
        return sizeof(change_recrod_request);
    case SNAP_IOC_UNLOAD:
    case SNAP_IOC_UNBLOCK_RECORDS:
        return sizeof(int32_t);
    default:
        // Any other number is sized by its own bits 16 to 29: 0x40042A1E gives 4.
        return RequestSize(request);
    }
}

const char* RequestName(unsigned long request) {
    switch (request) {
    case SNAP_IOC_GET_VERSION: return "SNAP_IOC_GET_VERSION";
    case SNAP_IOC_UNLOAD: return "SNAP_IOC_UNLOAD";
    case SNAP_IOC_START: return "SNAP_IOC_START";
    case SNAP_IOC_STOP: return "SNAP_IOC_STOP";
    case SNAP_IOC_SET_BACKING_FILE: return "SNAP_IOC_SET_BACKING_FILE";
    case SNAP_IOC_GET_RECORDS: return "SNAP_IOC_GET_RECORDS";
    case SNAP_IOC_UNBLOCK_RECORDS: return "SNAP_IOC_UNBLOCK_RECORDS";
    default: return "unknown";
    }
}

namespace {
std::mutex g_hostMutex;
std::shared_ptr<DriverHost> g_host;
}  // namespace

DriverHost& Driver() {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    // Also reached after InstallDriver was given null, which is how the kernel driver comes back.
    if (!g_host) g_host = std::make_shared<KernelDriverHost>();
    // The lock ends here, but the reference is good only while something still owns the host;
    // InstallDriver drops this owner.
    return *g_host;
}

void InstallDriver(std::shared_ptr<DriverHost> host) {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_host = std::move(host);
}

}  // namespace qvl

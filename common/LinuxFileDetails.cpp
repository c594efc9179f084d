/*
 * Copies ownership, mode and times from a stat result into a protobuf message, dropping the
 * nanoseconds of each time.
 */
#include "common/LinuxFileDetails.h"

void FillLinuxFileDetails(const struct stat& st, net::LinuxFileDetails& details) {
    details.set_mode(st.st_mode);
    details.set_uid(st.st_uid);
    details.set_gid(st.st_gid);
    details.set_access_time(static_cast<uint64_t>(st.st_atim.tv_sec));
    details.set_modify_time(static_cast<uint64_t>(st.st_mtim.tv_sec));
    details.set_change_time(static_cast<uint64_t>(st.st_ctim.tv_sec));
}

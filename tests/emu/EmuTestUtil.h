// Helpers of the emulation tests: whether the block tracepoints can be used, and a start
// record exactly as the agent fills it.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <gtest/gtest.h>

#include "engine/QvlDriver.h"

namespace kyt { namespace test {

// Searches the file system types the kernel has registered, so true does not mean tracefs is
// mounted. An unreadable list gives false.
inline bool HaveTracefs() {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.find("tracefs") != std::string::npos) return true;
    return false;
}

inline qvl::snapshot_start_request StartRecord(const std::string& device, const std::string& mountPoint) {
    qvl::snapshot_start_request r;
    // Fields not set below reach the driver as zero.
    std::memset(&r, 0, sizeof r);
    struct stat st;
    EXPECT_EQ(::stat(device.c_str(), &st), 0);
    r.major = static_cast<int32_t>(major(st.st_rdev));
    r.minor = static_cast<int32_t>(minor(st.st_rdev));
    r.mode = qvl::SnapshotStartMode;
    std::strcpy(r.device_name, "qvl");
    std::strcpy(r.device_path, device.c_str());
    std::strcpy(r.source_device_path, device.c_str());
    // "/dev/loop3" gives "loop3"; with no slash, npos + 1 wraps to 0 and the whole name is kept.
    const std::string base = device.substr(device.rfind('/') + 1);
    std::snprintf(r.backing_file, 4095, "%s/.dravik_qvl_%s", mountPoint.c_str(), base.c_str());
    return r;
}

}}  // namespace kyt::test

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body or
// another function returning void.
#define REQUIRE_TRACEFS() \
    do { if (!::kyt::test::HaveTracefs()) GTEST_SKIP() << "skipped: needs tracefs for change records"; } while (0)

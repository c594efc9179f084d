// Restore items built from FileInfo messages: categories, origins and times, and what is
// refused before anything touches the host.
#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "requests/filerestore/FileRestoreItem.h"

using namespace larkspan::common::filerestore;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

namespace {

// Builds the message the tests start from. It sets no symlink target and no device numbers, so a
// test that needs those adds them itself.
net::FileInfo LinuxInfo(net::FileInfo::FileType type) {
    net::FileInfo info;
    info.set_file_id(7);
    info.set_file_size(42);
    info.set_file_path("/etc/hosts");
    info.set_file_type(type);
    net::LinuxFileDetails* d = info.mutable_linux_details();
    // These type bits say regular file whatever type is passed in, so an expected category can
    // only come out right if it follows the file_type field.
    d->set_mode(0100644);
    d->set_uid(1000);
    d->set_gid(100);
    // The three times lie one second apart, so an item that mixed up two of them would fail the
    // comparison.
    d->set_access_time(1000000000);  // 2001-09-09 01:46:40
    d->set_modify_time(1000000001);
    d->set_change_time(1000000002);
    return info;
}

// Leaves any Linux details in place, so a message from LinuxInfo then carries both kinds.
void AddWindowsDetails(net::FileInfo& info) {
    net::WindowsFileDetails* w = info.mutable_windows_details();
    w->set_file_attributes(0x20);
    // NT times count 100 ns ticks from 1601; this number of ticks is the distance to 1970.
    w->set_access_time_nt(116444736000000000ull);      // 1970-01-01 00:00:00
    w->set_modify_time_nt(116444736000000019ull);      // + 1.9 us: the last digit is dropped
    w->set_create_time_nt(116444736000000000ull + 10000000ull * 86400);  // a day later
    // The two flags get opposite values so that swapping them would show.
    w->set_restore_sacl(true);
    w->set_restore_dacl(false);
    // The length is given because the second byte is zero; without it the string would end after
    // one byte.
    w->set_security_descriptor(std::string("\x01\x00\x04\x80", 4));
}

}  // namespace

TEST(FileRestoreItem, CategoriesByFileType) {
    struct Case {
        net::FileInfo::FileType type;
        // Zero-based position in the variant's type list, so reordering that list breaks the
        // numbers below.
        int which;  // alternative of fri_categories_type
    };
    const Case cases[] = {
        {net::FileInfo::FT_SYMLINK, 0}, {net::FileInfo::FT_FILE, 1},     {net::FileInfo::FT_DIRECTORY, 2},
        {net::FileInfo::FT_SOCKET, 3},  {net::FileInfo::FT_FIFO, 3},     {net::FileInfo::FT_CHAR_DEV, 4},
        {net::FileInfo::FT_BLOCK_DEV, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(net::FileInfo_FileType_Name(c.type));
        net::FileInfo info = LinuxInfo(c.type);
        // Set for every type, which also shows that a target on a non-link leaves its category
        // unchanged.
        info.set_symlink_path("../target");
        const file_restore_item item(info);
        EXPECT_EQ(c.which, item.category().which());
        EXPECT_EQ("/etc/hosts", item.common().path().string());
    }
    net::FileInfo link = LinuxInfo(net::FileInfo::FT_SYMLINK);
    link.set_symlink_path("../target");
    // boost::get on a reference throws bad_get if another alternative is held, so this checks the
    // category as well as the target.
    EXPECT_EQ("../target", boost::get<fri_symlink_cat>(file_restore_item(link).category()).points_to().string());
    EXPECT_EQ(42u, boost::get<fri_file_cat>(file_restore_item(LinuxInfo(net::FileInfo::FT_FILE)).category()).size());
}

TEST(FileRestoreItem, LinuxOriginAndTimes) {
    net::FileInfo device = LinuxInfo(net::FileInfo::FT_CHAR_DEV);
    const file_restore_item plain(device);
    // The reference points into the variant it was taken from, so plain has to outlive it.
    const fri_linux_origin& o = boost::get<fri_linux_origin>(plain.origin());
    EXPECT_EQ(0u, o.major_number());  // absent numbers are 0
    EXPECT_EQ(0u, o.minor_number());
    EXPECT_EQ(0100644u, o.mode());
    EXPECT_EQ(1000u, o.uid());
    EXPECT_EQ(100u, o.gid());
    EXPECT_EQ(time_from_string("2001-09-09 01:46:40"), plain.common().timestamp().access());
    EXPECT_EQ(time_from_string("2001-09-09 01:46:41"), plain.common().timestamp().modify());
    EXPECT_EQ(time_from_string("2001-09-09 01:46:42"), plain.common().timestamp().change());

    device.set_dev_major(8);
    device.set_dev_minor(17);
    // A time before 1970 arrives as its two's complement.
    device.mutable_linux_details()->set_modify_time(static_cast<uint64_t>(int64_t(-1)));
    const file_restore_item numbered(device);
    EXPECT_EQ(8u, boost::get<fri_linux_origin>(numbered.origin()).major_number());
    EXPECT_EQ(17u, boost::get<fri_linux_origin>(numbered.origin()).minor_number());
    // The stored value reads as -1 when taken as signed, one second before 1970.
    EXPECT_EQ(time_from_string("1969-12-31 23:59:59"), numbered.common().timestamp().modify());
}

// The message holds both kinds of details. Had the Linux ones been used, the times below would
// fall in 2001 and the origin would be another alternative, making boost::get throw.
TEST(FileRestoreItem, WindowsDetailsWin) {
    net::FileInfo info = LinuxInfo(net::FileInfo::FT_FILE);
    AddWindowsDetails(info);
    const file_restore_item item(info);
    const fri_windows_origin& w = boost::get<fri_windows_origin>(item.origin());
    EXPECT_EQ(0x20u, w.attributes());
    EXPECT_TRUE(w.restore_sacl());
    EXPECT_FALSE(w.restore_dacl());
    EXPECT_EQ(4u, w.security_descriptor().size());
    EXPECT_FALSE(w.reparse_buffer());
    EXPECT_EQ(time_from_string("1970-01-01 00:00:00"), item.common().timestamp().access());
    // 19 ticks are 1.9 microseconds, cut to 1, not rounded to 2.
    EXPECT_EQ(time_from_string("1970-01-01 00:00:00.000001"), item.common().timestamp().modify());
    // Windows details have no change time here; the creation time fills that place, 86400 seconds
    // after the epoch.
    EXPECT_EQ(time_from_string("1970-01-02 00:00:00"), item.common().timestamp().change());

    info.mutable_windows_details()->set_reparse_buffer("reparse");
    const file_restore_item reparse(info);
    EXPECT_EQ(std::string("reparse"), *boost::get<fri_windows_origin>(reparse.origin()).reparse_buffer());
}

TEST(FileRestoreItem, RefusedItems) {
    struct Case {
        std::string name;
        net::FileInfo info;
        std::string error;
    };
    net::FileInfo bare = LinuxInfo(net::FileInfo::FT_FILE);
    // With the Linux details cleared and no Windows ones added, the item has no source for origin
    // or times.
    bare.clear_linux_details();
    net::FileInfo farFuture = LinuxInfo(net::FileInfo::FT_FILE);
    // 2^41 seconds is roughly 69,700 years, far past the year 9999 where ptime ends.
    farFuture.mutable_linux_details()->set_access_time(uint64_t(1) << 41);
    net::FileInfo farPast = LinuxInfo(net::FileInfo::FT_FILE);
    // As a signed number this is the lowest 64-bit value. It sits in the change time, while the
    // case above uses the access time, so two fields are covered.
    farPast.mutable_linux_details()->set_change_time(uint64_t(1) << 63);
    const Case cases[] = {
        {"no details", bare, "FileInfo message carries neither Linux nor Windows file details!"},
        {"time beyond range", farFuture, "Time value out of range in FileInfo message!"},
        {"time before range", farPast, "Time value out of range in FileInfo message!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            file_restore_item item(c.info);
            // Non-fatal, so the remaining cases still run when one item is wrongly accepted.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.error, e.what());
        }
    }
}

/*
 * Turns one received FileInfo message into a typed item, working from the message alone. The
 * file_restore_item constructor builds the common part first, then the category, then the origin,
 * so a time out of range is reported ahead of an unknown file type, and that ahead of missing
 * details. A refusal is thrown out of the constructor, so a caller never holds a partly built
 * item.
 */
#include "requests/filerestore/FileRestoreItem.h"

#include <stdexcept>

#include "common/PathConvert.h"

namespace larkspan { namespace common { namespace filerestore {

namespace {

using boost::posix_time::ptime;

// Seconds since 1970 as the wire carries them (a time before 1970 arrives as its 64-bit
// two's complement). Beyond about 34,000 years either way the value is refused, so the
// conversion to microseconds cannot overflow.
ptime unixTime(uint64_t wire) {
    const int64_t seconds = static_cast<int64_t>(wire);
    // 2^40 seconds is about 1.1e12, or 1.1e18 microseconds, against a signed 64-bit maximum of
    // about 9.2e18.
    const int64_t limit = int64_t(1) << 40;
    if (seconds > limit || seconds < -limit) throw std::runtime_error("Time value out of range in FileInfo message!");
    return ptime(oslib::time::unix_epoch_base) + boost::posix_time::seconds(static_cast<long>(seconds));
}

// 100-nanosecond intervals since 1601; the last digit is dropped (microsecond times).
ptime windowsTime(uint64_t intervals) {
    // Dividing before the cast keeps even the largest wire value, about 1.8e19, within the signed
    // range: it becomes 1.8e18.
    return ptime(oslib::time::windows_epoch_base) +
           boost::posix_time::microseconds(static_cast<int64_t>(intervals / 10));
}

}  // namespace

// create_timestamp runs while m_timestamp is still unbuilt, so it must read only its argument and
// no member.
fri_common::fri_common(const net::FileInfo& info)
    : m_path(larkspan::framework::ConvertToPath(info.file_path())), m_timestamp(create_timestamp(info)) {}

oslib::file::timestamp fri_common::create_timestamp(const net::FileInfo& info) const {
    if (info.has_windows_details()) {
        const net::WindowsFileDetails& w = info.windows_details();
        return oslib::file::timestamp(windowsTime(w.create_time_nt()), windowsTime(w.modify_time_nt()),
                                      windowsTime(w.access_time_nt()));
    }
    // With neither kind of details this reads protobuf's default message with zero times; the item
    // is refused later, by fri_manufacture_origin.
    const net::LinuxFileDetails& l = info.linux_details();
    return oslib::file::timestamp(unixTime(l.change_time()), unixTime(l.modify_time()), unixTime(l.access_time()));
}

fri_windows_origin::fri_windows_origin(uint32_t attributes, bool restoreDacl, bool restoreSacl,
                                       const std::string& securityDescriptor)
    : m_attributes(attributes),
      m_restoreDacl(restoreDacl),
      m_restoreSacl(restoreSacl),
      m_securityDescriptor(securityDescriptor) {}

fri_windows_origin::fri_windows_origin(uint32_t attributes, bool restoreDacl, bool restoreSacl,
                                       const std::string& securityDescriptor, const std::string& reparseBuffer)
    : fri_windows_origin(attributes, restoreDacl, restoreSacl, securityDescriptor) {
    // The optional stays empty with the shorter constructor, which keeps an absent buffer apart
    // from an empty one.
    m_reparseBuffer = reparseBuffer;
}

fri_categories_type fri_manufacture_category(const net::FileInfo& info) {
    switch (info.file_type()) {
    case net::FileInfo::FT_SYMLINK: return fri_symlink_cat(larkspan::framework::ConvertToPath(info.symlink_path()));
    case net::FileInfo::FT_FILE: return fri_file_cat(info.file_size());
    case net::FileInfo::FT_DIRECTORY: return fri_directory_cat();
    case net::FileInfo::FT_SOCKET:
    case net::FileInfo::FT_FIFO: return fri_node_cat();
    case net::FileInfo::FT_CHAR_DEV:
    case net::FileInfo::FT_BLOCK_DEV: return fri_device_cat();
    }
    // The switch has no default label, so a compiler can warn about a new enumerator left out of
    // it.
    throw std::runtime_error("Unknown file type enumeration value in FileInfo message!");
}

fri_origin_type fri_manufacture_origin(const net::FileInfo& info) {
    // Windows details win when both are present, the same precedence as in create_timestamp, so
    // times and origin describe the same system.
    if (info.has_windows_details()) {
        const net::WindowsFileDetails& w = info.windows_details();
        if (w.has_reparse_buffer()) {
            return fri_windows_origin(w.file_attributes(), w.restore_dacl(), w.restore_sacl(), w.security_descriptor(),
                                      w.reparse_buffer());
        }
        return fri_windows_origin(w.file_attributes(), w.restore_dacl(), w.restore_sacl(), w.security_descriptor());
    }
    if (info.has_linux_details()) {
        const net::LinuxFileDetails& l = info.linux_details();
        return fri_linux_origin(info.dev_major(), info.dev_minor(), l.mode(), l.uid(), l.gid());
    }
    throw std::runtime_error("FileInfo message carries neither Linux nor Windows file details!");
}

file_restore_item::file_restore_item(const net::FileInfo& info)
    : m_common(info), m_category(fri_manufacture_category(info)), m_origin(fri_manufacture_origin(info)) {}

}}}  // namespace larkspan::common::filerestore

// Types of the portable file layer: open options, the object description variant,
// file timestamps, the removal policy contract and the path types the layer accepts.
#pragma once

#include <string>
#include <type_traits>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/variant.hpp>

#include "common/UtfConverter.h"

namespace oslib {

namespace time {
// Bases of the time conversions (Gregorian dates).
inline const boost::gregorian::date unix_epoch_base(1970, 1, 1);
inline const boost::gregorian::date windows_epoch_base(1601, 1, 1);
}  // namespace time

namespace file {

namespace enums {
// 1: must be a directory; 2: must not be a directory; anything else (4): any kind.
enum open_type : unsigned int { open_directory = 1, open_non_directory = 2, open_any = 4 };
// Bit 1 read, bit 2 write: 1 read-only, 2 write-only, 3 read-write, 0 read-only.
enum create_access : unsigned int { access_none = 0, access_read = 1, access_write = 2, access_read_write = 3 };
// Accepted for portability; no effect here.
enum create_share_level : unsigned int { share_none = 0, share_read = 1, share_write = 2, share_delete = 4 };
// Bit 4: direct I/O (O_DIRECT); other bits have no effect here.
enum create_flags : unsigned int { flags_none = 0, flag_direct_io = 4 };
// 0: a final symbolic link is examined (and removed) itself; 1: it is followed.
enum link_behavior : unsigned int { link_no_follow = 0, link_follow = 1 };
}  // namespace enums

// How a path type reaches the system: its narrow (UTF-8) string and back.
template <class Path>
struct path_traits {
    static constexpr bool supported = false;
};

template <>
struct path_traits<boost::filesystem::path> {
    static constexpr bool supported = true;
    static std::string native(const boost::filesystem::path& p) { return p.string(); }
    static boost::filesystem::path from_native(const std::string& s) { return boost::filesystem::path(s); }
    static boost::filesystem::path join(const boost::filesystem::path& dir, const std::string& name) {
        return dir / name;
    }
};

template <>
struct path_traits<std::string> {
    static constexpr bool supported = true;
    static std::string native(const std::string& p) { return p; }
    static std::string from_native(const std::string& s) { return s; }
    static std::string join(const std::string& dir, const std::string& name) {
        if (dir.empty() || dir.back() == '/') return dir + name;
        return dir + "/" + name;
    }
};

// Wide paths are UTF-8 on the system side; conversion failures throw std::runtime_error.
template <>
struct path_traits<std::wstring> {
    static constexpr bool supported = true;
    static std::string native(const std::wstring& p) { return UtfConverter::ToUtf8(p); }
    static std::wstring from_native(const std::string& s) { return UtfConverter::FromUtf8(s); }
    static std::wstring join(const std::wstring& dir, const std::string& name) {
        std::wstring out = dir;
        if (!out.empty() && out.back() != L'/') out += L'/';
        return out + UtfConverter::FromUtf8(name);
    }
};

template <class Path, class R>
using if_path_t = typename std::enable_if<path_traits<Path>::supported, R>::type;

namespace posix {

struct file_tag {};
struct directory_tag {};
struct symlink_tag {};
struct device_tag {};
struct node_tag {};
struct unknown_tag {};

// What every description holds. For a symbolic link the link count and inode are the
// link's own (links are described, never followed, unless following was asked for).
template <class Path>
struct object_info_base {
    Path path;
    int link_count = 0;
    unsigned long inode = 0;
};

template <class Path, class Tag>
struct object_info : object_info_base<Path> {};

template <class Path>
struct object_info<Path, symlink_tag> : object_info_base<Path> {
    Path target;  // the link's text as stored
};

template <class Path>
struct object_info<Path, device_tag> : object_info_base<Path> {
    int major_number = 0;
    int minor_number = 0;
    bool block_device = false;  // false: character device
};

template <class Path>
struct object_info<Path, node_tag> : object_info_base<Path> {
    bool fifo = false;  // false: socket
};

template <class Path>
struct object {
    typedef boost::variant<object_info<Path, file_tag>, object_info<Path, unknown_tag>,
                           object_info<Path, directory_tag>, object_info<Path, symlink_tag>,
                           object_info<Path, device_tag>, object_info<Path, node_tag>>
        type;
};

}  // namespace posix

// Change (or, for items of Windows origin, creation) time, modification time, access time.
// The change time is carried only; it is never applied.
class timestamp {
public:
    timestamp(const boost::posix_time::ptime& change, const boost::posix_time::ptime& modify,
              const boost::posix_time::ptime& access)
        : m_change(change), m_modify(modify), m_access(access) {}
    const boost::posix_time::ptime& change() const { return m_change; }
    const boost::posix_time::ptime& modify() const { return m_modify; }
    const boost::posix_time::ptime& access() const { return m_access; }

private:
    boost::posix_time::ptime m_change;
    boost::posix_time::ptime m_modify;
    boost::posix_time::ptime m_access;
};

namespace detail {

// The contract of a removal policy (remove_object may also be given a boost::ref to one):
//  - snapshot_device_path: the device node every removed object must lie on; empty: no check;
//  - should_remove(path) const, asked about the top object only when the test flag is set;
//  - success(path) after each removal;
//  - error(path, operation, error_code) and error(path, operation, message) for each failure.
// This one removes everything and hears nothing.
template <class Path>
struct default_remove_policy {
    std::string snapshot_device_path;
    bool should_remove(const Path&) const { return true; }
    void success(const Path&) {}
    void error(const Path&, const std::string&, boost::system::error_code) {}
    void error(const Path&, const std::string&, std::string) {}
};

// The open flags folded from the portable options; the system gets their union.
class create_options {
public:
    int flags() const { return m_access | m_other; }
    int access_flags() const { return m_access; }
    int other_flags() const { return m_other; }
    bool wants_directory() const { return m_wantDirectory; }
    bool refuses_directory() const { return m_refuseDirectory; }
    bool follows_links() const { return m_follow; }

    friend void translate_open_type(create_options& o, enums::open_type t);
    friend void translate_access(create_options& o, enums::create_access a);
    friend void translate_share(create_options& o, enums::create_share_level s);
    friend void translate_flags(create_options& o, enums::create_flags f);
    friend void translate_link_behavior(create_options& o, enums::link_behavior l);

private:
    int m_access = 0;
    int m_other = 0;
    bool m_wantDirectory = false;
    bool m_refuseDirectory = false;
    bool m_follow = false;
};

void translate_open_type(create_options& o, enums::open_type t);
void translate_access(create_options& o, enums::create_access a);
void translate_share(create_options& o, enums::create_share_level s);
void translate_flags(create_options& o, enums::create_flags f);
void translate_link_behavior(create_options& o, enums::link_behavior l);

}  // namespace detail

// A string as a path of the given type.
template <class Path>
struct StringToPath {
    static Path Convert(const std::string& s) { return path_traits<Path>::from_native(s); }
};

}  // namespace file
}  // namespace oslib

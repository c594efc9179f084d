// The portable file layer: open and classify objects, recursive removal under a policy,
// file times and small queries. Templates over the path type (boost::filesystem::path,
// std::string, std::wstring). Header-only where it logs, so users link kyt_logging.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <boost/core/ref.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include "common/OslibFileApi.h"
#include "common/OslibFileTypes.h"
#include "logging/LogStreams.h"

namespace oslib {
namespace file {

namespace detail {

// lstat (or stat when following links): false when nothing is there (ENOENT, ENOTDIR);
// any other failure throws boost::system::system_error.
bool examine(const std::string& path, bool follow, struct stat* st);
// Opens the examined object for the options: never for writing when it is a directory,
// without following a final link unless asked, and without blocking on FIFOs and devices
// (the descriptor is made blocking again afterwards). An object that changed since it was
// examined is refused with EAGAIN. Answers the descriptor or -1 with errno set.
int open_examined(const std::string& path, const create_options& options, const struct stat& st);
void device_numbers(dev_t dev, int& major_number, int& minor_number);
[[noreturn]] void throw_system_error(int err, const std::string& what);
[[noreturn]] void throw_listing_error(const std::string& path, int err);

// The device number that the node at the path stands for (links followed); false with errno
// set when it cannot be read or is not a block device (ENOTBLK).
bool snapshot_device_number(const std::string& device_path, dev_t* dev);
// Opens the directory entry `name` of dirfd (or the path itself with AT_FDCWD) for listing,
// without following links, and checks it is the directory that was examined. Throws
// boost::filesystem::filesystem_error naming `path` on failure.
DIR* open_directory_at(int dirfd, const std::string& name, const struct stat& st, const std::string& path);
// The next entry name other than "." and ".."; false at the end; a read failure throws.
bool next_entry(DIR* dir, std::string& name, const std::string& path);
// The link's target as a path usable from the current directory (relative targets are
// taken relative to the link's directory); -1 with errno set on failure.
long read_link_at(int dirfd, const std::string& name, const std::string& link_path, std::string& resolved);

template <class Path>
typename posix::object<Path>::type describe(const Path& path, const std::string& native, const struct stat& st) {
    using namespace posix;
    auto fill = [&](object_info_base<Path>& o) {
        o.path = path;
        o.link_count = static_cast<int>(st.st_nlink);
        o.inode = static_cast<unsigned long>(st.st_ino);
    };
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: {
        object_info<Path, file_tag> o;
        fill(o);
        return o;
    }
    case S_IFDIR: {
        object_info<Path, directory_tag> o;
        fill(o);
        return o;
    }
    case S_IFLNK: {
        object_info<Path, symlink_tag> o;
        fill(o);
        if (api::read_symbolic_link(native, o.target) < 0) throw_system_error(errno, "readlink " + native);
        return o;
    }
    case S_IFCHR:
    case S_IFBLK: {
        object_info<Path, device_tag> o;
        fill(o);
        device_numbers(st.st_rdev, o.major_number, o.minor_number);
        o.block_device = S_ISBLK(st.st_mode);
        return o;
    }
    case S_IFIFO:
    case S_IFSOCK: {
        object_info<Path, node_tag> o;
        fill(o);
        o.fifo = S_ISFIFO(st.st_mode);
        return o;
    }
    default: {
        object_info<Path, unknown_tag> o;
        fill(o);
        return o;
    }
    }
}

// What bounds one removal walk: the snapshot device, when the policy names one, and the
// root directory of the host, which is never removed (nor emptied).
struct device_check {
    bool enabled = false;
    dev_t device = 0;
    bool have_root = false;
    struct stat root {};
    bool is_root(const struct stat& st) const {
        return have_root && st.st_dev == root.st_dev && st.st_ino == root.st_ino;
    }
};

template <class Path, class Policy>
void remove_examined(int dirfd, const std::string& name, const Path& path, const struct stat& st,
                     enums::link_behavior link, Policy& policy, const device_check& check);

template <class Path, class Policy>
bool check_device(const Path& path, const struct stat& st, Policy& policy, const device_check& check) {
    if (!check.enabled || st.st_dev == check.device) return true;
    policy.error(path, "removing object", std::string("about to unlink a file that is NOT on the KYT snapshot device!"));
    return false;
}

// Removes everything in the open directory; closes it.
template <class Path, class Policy>
void remove_contents(DIR* dir, const Path& path, const std::string& native, enums::link_behavior link,
                     Policy& policy, const device_check& check) {
    struct closer {
        DIR* d;
        ~closer() { ::closedir(d); }
    } guard{dir};
    const int fd = ::dirfd(dir);
    std::string name;
    while (next_entry(dir, name, native)) {
        Path child;
        try {
            child = path_traits<Path>::join(path, name);
        } catch (const std::runtime_error&) {
            // A name that the wide path type cannot hold: left in place.
            policy.error(path, "converting directory entry name",
                         boost::system::error_code(EILSEQ, boost::system::system_category()));
            continue;
        }
        struct stat cst;
        if (::fstatat(fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
            policy.error(child, "getting file status", error::get_last_error());
            continue;
        }
        if (!check_device(child, cst, policy, check)) continue;
        remove_examined(fd, name, child, cst, link, policy, check);
    }
}

template <class Path, class Policy>
void remove_examined(int dirfd, const std::string& name, const Path& path, const struct stat& st,
                     enums::link_behavior link, Policy& policy, const device_check& check) {
    if (S_ISDIR(st.st_mode)) {
        if (check.is_root(st)) {
            policy.error(path, "removing object", std::string("refusing to remove the root directory"));
            return;
        }
        const std::string native = dirfd == AT_FDCWD ? name : path_traits<Path>::native(path);
        remove_contents(open_directory_at(dirfd, name, st, native), path, native, link, policy, check);
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)
            policy.error(path, "Removing directory", error::get_last_error());
        else
            policy.success(path);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        if (link == enums::link_follow) {
            std::string target;
            if (read_link_at(dirfd, name, path_traits<Path>::native(path), target) < 0) {
                policy.error(path, "Reading symbolic link", error::get_last_error());
                return;
            }
            // The target is removed without following further links, so link chains and
            // links back into the tree being removed always end.
            struct stat tst;
            if (::lstat(target.c_str(), &tst) != 0) {
                policy.error(path_traits<Path>::from_native(target), "getting file status", error::get_last_error());
            } else if (check_device(path_traits<Path>::from_native(target), tst, policy, check)) {
                remove_examined(AT_FDCWD, target, path_traits<Path>::from_native(target), tst, enums::link_no_follow,
                                policy, check);
            }
        }
        if (::unlinkat(dirfd, name.c_str(), 0) != 0)
            policy.error(path, "Unlinking symbolic link", error::get_last_error());
        else
            policy.success(path);
        return;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) != 0)
        policy.error(path, "Unlinking regular file", error::get_last_error());
    else
        policy.success(path);
}

}  // namespace detail

// Examines the object at the path (without following a final symbolic link unless link is
// link_follow) and, when `descriptor` is given, opens it. Answers false when nothing is there,
// when the kind does not suit the open type (errno ENOTDIR or EISDIR), or when the open fails
// (errno set). Other failures of the examination throw boost::system::system_error.
// `info`, when given, receives the object's description.
template <class Path>
bool open_object(const Path& path, enums::open_type type, enums::create_access access,
                 enums::create_share_level share, enums::create_flags flags, enums::link_behavior link,
                 boost::iostreams::file_descriptor* descriptor, typename posix::object<Path>::type* info) {
    detail::create_options options;
    detail::translate_open_type(options, type);
    detail::translate_access(options, access);
    detail::translate_share(options, share);
    detail::translate_flags(options, flags);
    detail::translate_link_behavior(options, link);

    const std::string native = path_traits<Path>::native(path);
    struct stat st;
    if (!detail::examine(native, options.follows_links(), &st)) return false;

    if (options.wants_directory() && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (options.refuses_directory() && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }

    boost::iostreams::file_descriptor opened;
    if (descriptor) {
        const int fd = detail::open_examined(native, options, st);
        if (fd < 0) return false;
        opened = boost::iostreams::file_descriptor(fd, boost::iostreams::close_handle);
    }
    if (info) *info = detail::describe(path, native, st);
    if (descriptor) *descriptor = opened;
    return true;
}

// True when the description is that of a symbolic link.
template <class Path>
bool is_redirected_path(const boost::variant<posix::object_info<Path, posix::file_tag>,
                                             posix::object_info<Path, posix::unknown_tag>,
                                             posix::object_info<Path, posix::directory_tag>,
                                             posix::object_info<Path, posix::symlink_tag>,
                                             posix::object_info<Path, posix::device_tag>,
                                             posix::object_info<Path, posix::node_tag>>& object) {
    return boost::get<posix::object_info<Path, posix::symlink_tag>>(&object) != nullptr;
}

// Removes the object at the path, and everything under it when it is a directory, as the
// policy allows (see detail::default_remove_policy for the contract; a boost::ref to a policy
// is accepted). With `test` set the policy's should_remove decides about the top object; the
// objects below are removed without asking. Every failure goes to the policy's error and the
// walk goes on; a directory that cannot be listed throws boost::filesystem::filesystem_error.
// Directories are walked through open descriptors, never through links, so an object swapped
// for a link during the walk cannot lead it elsewhere. With link_follow a symbolic link's target
// is removed first (without following further links), then the link. The root directory "/" is
// never removed or emptied ("removing object" error).
template <class Path, class Policy>
void remove_object(const Path& path, enums::link_behavior link, Policy policy, bool test) {
    auto& p = boost::unwrap_ref(policy);
    if (test && !p.should_remove(path)) return;

    const std::string native = path_traits<Path>::native(path);
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) {
        p.error(path, "getting file status", error::get_last_error());
        return;
    }
    detail::device_check check;
    check.have_root = ::stat("/", &check.root) == 0;
    const std::string device_path = p.snapshot_device_path;
    if (!device_path.empty()) {
        if (!detail::snapshot_device_number(device_path, &check.device)) {
            const boost::system::error_code ec = error::get_last_error();
            p.error(path_traits<Path>::from_native(device_path), "getting device ID from snapshot device", ec);
            return;
        }
        check.enabled = true;
        if (!detail::check_device(path, st, p, check)) return;
    }
    detail::remove_examined(AT_FDCWD, native, path, st, link, p, check);
}

template <class Path>
void remove_object(const Path& path, enums::link_behavior link) {
    remove_object(path, link, detail::default_remove_policy<Path>(), true);
}

// Link count and inode number of an open object; false when fstat fails.
bool query_inode(const boost::iostreams::file_descriptor& fd, unsigned int& links, unsigned long& inode);

// A close-on-exec duplicate of the descriptor's handle, owned by the caller; -1 on failure.
int duplicate_handle(const boost::iostreams::file_descriptor& fd);

namespace detail {
bool block_device_size(int fd, unsigned long* size);
}

// The size in bytes of the block device open on the descriptor; nothing when size is null.
// Failure logs an error line and throws boost::system::system_error with errno.
inline void query_device_size(const boost::iostreams::file_descriptor& fd, unsigned long* size) {
    if (!size) return;
    if (detail::block_device_size(fd.handle(), size)) return;
    const int err = errno;
    LOG_ERROR << "Unable to fetch size of device in bytes (BLKGETSIZE64)";
    throw boost::system::system_error(err, boost::system::system_category(), "BLKGETSIZE64");
}

inline unsigned long query_device_size(const boost::iostreams::file_descriptor& fd) {
    unsigned long size = 0;
    query_device_size(fd, &size);
    return size;
}

// True when the object at the path can be examined without following a final link
// (a dangling symbolic link exists). Never throws.
bool exists(const std::string& path);
template <class Path>
if_path_t<Path, bool> exists(const Path& path) {
    try {
        return exists(path_traits<Path>::native(path));
    } catch (const std::exception&) {
        return false;
    }
}

// Creates the directory and its missing parents; true when the last one was created.
// Throws boost::filesystem::filesystem_error on failure.
template <class Path>
bool create_directories(const Path& path) {
    return boost::filesystem::create_directories(boost::filesystem::path(path_traits<Path>::native(path)));
}

// Access and modification times through the descriptor; failures are not reported (the
// answer says whether they were set). A special time leaves that time as it is.
bool set_filetimes(const boost::iostreams::file_descriptor& fd, const timestamp& times);

// Access and modification times of the object the path names (links followed), to the
// microsecond. A directory is opened and set through its descriptor; a failure there throws
// boost::system::system_error. For anything else a failure is not reported. The directory test
// throws boost::filesystem::filesystem_error when the status cannot be read for a reason other
// than absence.
bool set_filetimes(const std::string& path, const timestamp& times);
template <class Path>
if_path_t<Path, bool> set_filetimes(const Path& path, const timestamp& times) {
    return set_filetimes(path_traits<Path>::native(path), times);
}

}  // namespace file
}  // namespace oslib

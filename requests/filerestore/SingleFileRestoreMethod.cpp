#include "requests/filerestore/SingleFileRestoreMethod.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <boost/system/system_error.hpp>

#include "common/OslibFile.h"
#include "common/PathConvert.h"
#include "logging/LogStreams.h"

namespace larkspan { namespace common { namespace filerestore {

namespace {

[[noreturn]] void throwSystemError(int err) {
    throw boost::system::system_error(err, boost::system::system_category());
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// A created object, reached through a descriptor of its own: an open file or directory,
// or a node opened with O_PATH (which fchmod and futimens do not take).
struct object_handle {
    int fd = -1;
    bool pathOnly = false;
    const boost::filesystem::path* path = nullptr;  // for messages

    object_handle(int fd, const boost::filesystem::path& path, bool pathOnly = false)
        : fd(fd), pathOnly(pathOnly), path(&path) {}
};

std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The owner a file system gives the agent's new objects in the directory: that of a file
// made there for the question and removed at once (while it is still the one made). None
// when no such file can be made.
boost::optional<uid_t> ownerOfNewObjects(int dirfd) {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return boost::none;
    std::string name = ".kyt-owner-";
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return boost::none;
    struct stat st, now;
    const bool known = ::fstat(fd, &st) == 0;
    // Closed first: some file systems only hide a file still open when it is removed.
    ::close(fd);
    if (!known || (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                   now.st_ino == st.st_ino)) {
        ::unlinkat(dirfd, name.c_str(), 0);
    }
    if (!known) return boost::none;
    return st.st_uid;
}

int changeMode(const object_handle& target, mode_t permissions) {
    if (!target.pathOnly) return ::fchmod(target.fd, permissions);
    if (::syscall(SYS_fchmodat2, target.fd, "", permissions, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return -1;
    // Kernels before fchmodat2: the descriptor's own entry in /proc names the node itself.
    return ::chmod(procFdPath(target.fd).c_str(), permissions);
}

int changeOwner(int fd, uid_t uid, gid_t gid, const restore_seams& seams) {
    return seams.change_owner ? seams.change_owner(fd, uid, gid) : ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
}

int changeTimes(const object_handle& target, const struct timespec ts[2]) {
    if (!target.pathOnly) return ::futimens(target.fd, ts);
    if (::utimensat(target.fd, "", ts, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL) return -1;
    return ::utimensat(AT_FDCWD, procFdPath(target.fd).c_str(), ts, 0);
}

struct is_directory_visitor : boost::static_visitor<bool> {
    bool operator()(const fri_directory_cat&) const { return true; }
    template <class C>
    bool operator()(const C&) const {
        return false;
    }
};

// A directory item needs an existing directory; any other item an existing non-directory.
struct are_source_target_compatible : boost::static_visitor<bool> {
    explicit are_source_target_compatible(bool targetIsDirectory) : targetIsDirectory(targetIsDirectory) {}
    bool operator()(const fri_directory_cat&) const { return targetIsDirectory; }
    template <class C>
    bool operator()(const C&) const {
        return !targetIsDirectory;
    }
    bool targetIsDirectory;
};

struct calculate_effective_mode : boost::static_visitor<mode_t> {
    // A regular file, read, write and execute for the owner only.
    mode_t operator()(const fri_windows_origin&) const { return 0100700; }
    mode_t operator()(const fri_linux_origin& o) const { return static_cast<mode_t>(o.mode()); }
};

struct calculate_major_minor : boost::static_visitor<void> {
    calculate_major_minor(unsigned& majorOut, unsigned& minorOut) : majorOut(majorOut), minorOut(minorOut) {}
    void operator()(const fri_windows_origin&) const {
        throw std::runtime_error("Attempting to get major/minor for windows file item!");
    }
    void operator()(const fri_linux_origin& o) const {
        majorOut = o.major_number();
        minorOut = o.minor_number();
    }
    unsigned& majorOut;
    unsigned& minorOut;
};

// Owner first, then the mode: changing the owner clears the setuid and setgid bits, which
// the mode then sets again, unless the owner change failed: those bits are then left off
// (a set-id object must not run as someone it does not belong to) and a warning names the
// object. Other failures of either change are not reported.
struct set_fs_object_permissions : boost::static_visitor<void> {
    set_fs_object_permissions(const object_handle& target, const restore_seams& seams)
        : target(target), seams(seams) {}
    void operator()(const fri_windows_origin&) const {}
    void operator()(const fri_linux_origin& o) const {
        mode_t permissions = static_cast<mode_t>(o.mode()) & 07777;
        const int rc = changeOwner(target.fd, o.uid(), o.gid(), seams);
        if (rc != 0 && (permissions & 06000)) {
            const int err = errno;
            permissions &= ~static_cast<mode_t>(06000);
            LOG_WARN << "Could not give '" << target.path->string() << "' the owner " << o.uid() << ":" << o.gid()
                     << " (" << std::strerror(err) << "); its set-user-ID and set-group-ID bits are not restored.";
        }
        (void)changeMode(target, permissions);
    }
    object_handle target;
    const restore_seams& seams;
};

// The owner a link is given: its author's, for a link of Linux origin.
struct link_owner_visitor : boost::static_visitor<boost::optional<std::pair<uid_t, gid_t>>> {
    boost::optional<std::pair<uid_t, gid_t>> operator()(const fri_windows_origin&) const { return boost::none; }
    boost::optional<std::pair<uid_t, gid_t>> operator()(const fri_linux_origin& o) const {
        return std::make_pair(uid_t(o.uid()), gid_t(o.gid()));
    }
};

// Security descriptors and access lists have no meaning on this system.
struct set_security_descriptor_visitor : boost::static_visitor<void> {
    template <class O>
    void operator()(const O&) const {}
};

// Access then modify time, to the microsecond; a special time leaves that time unchanged.
void toTimespecs(const oslib::file::timestamp& times, struct timespec ts[2]) {
    const boost::posix_time::ptime* values[2] = {&times.access(), &times.modify()};
    for (int i = 0; i < 2; ++i) {
        timeval tv;
        if (oslib::file::api::set_timeval_struct(tv, *values[i])) {
            ts[i].tv_sec = tv.tv_sec;
            ts[i].tv_nsec = tv.tv_usec * 1000L;
        } else {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        }
    }
}

void finalize_fs_object(const object_handle& target, const fri_origin_type& origin, const restore_seams& seams) {
    boost::apply_visitor(set_fs_object_permissions(target, seams), origin);
}

bool setTimes(const object_handle& target, const oslib::file::timestamp& times) {
    struct timespec ts[2];
    toTimespecs(times, ts);
    return changeTimes(target, ts) == 0;
}

}  // namespace

single_file_restore_method::single_file_restore_method(const boost::filesystem::path& base, bool overwrite)
    : m_base(translate_base_path(base)), m_overwrite(overwrite), m_location(new restore_location(m_base)) {}

single_file_restore_method::~single_file_restore_method() = default;

void single_file_restore_method::set_seams(restore_seams seams) {
    m_seams = std::move(seams);
    m_location->set_seams(m_seams.walk);
}

single_file_restore_method::prepared_target single_file_restore_method::prepare_for_restore(
    const fri_common& common, const fri_categories_type& category) {
    if (m_active) {
        throw std::runtime_error("Not restoring item; the file '" + m_active->path.string() +
                                 "' is still being written.");
    }
    prepared_target prepared;
    prepared.target = m_location->open_parent(common.path().string());
    const restore_target& t = prepared.target;
    struct stat st;
    if (::fstatat(t.parent_fd(), t.at_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            throw std::runtime_error(std::string("Unable to lstat item; ") + std::strerror(errno) + "\n");
        }
        return prepared;
    }
    prepared.existed = true;
    // A symbolic link counts as a non-directory, whatever it points to.
    const bool isDirectory = S_ISDIR(st.st_mode);
    if (!m_overwrite && !boost::apply_visitor(is_directory_visitor(), category)) {
        throw std::runtime_error(
            "Not restoring item; the target already exists and Overwrite Existing Files was not selected.");
    }
    if (!boost::apply_visitor(are_source_target_compatible(isDirectory), category)) {
        throw std::runtime_error(
            "Not restoring item the target already exists and is of different fundamental type than the item.");
    }
    // The object itself goes (a link, never what it points to); a directory stays.
    if (!isDirectory && ::unlinkat(t.parent_fd(), t.at_name(), 0) != 0) throwSystemError(errno);
    return prepared;
}

const single_file_restore_method::prepared_target& single_file_restore_method::current() const {
    if (!m_current) throw std::logic_error("restore item processed without a prepared target");
    return *m_current;
}

void single_file_restore_method::begin(uint64_t, const file_restore_item& item) {
    m_current = prepare_for_restore(item.common(), item.category());
    try {
        boost::apply_visitor(process_item_visitor(*this, item.common(), item.origin()), item.category());
    } catch (...) {
        m_current.reset();
        throw;
    }
    m_current.reset();
}

void single_file_restore_method::process_item(const fri_file_cat& category, const fri_common& common,
                                              const fri_origin_type& origin) {
    const restore_target& t = current().target;
    const mode_t mode = boost::apply_visitor(calculate_effective_mode(), origin) & 07777;
    const int fd = ::openat(t.parent_fd(), t.at_name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throwSystemError(errno);
    std::unique_ptr<active_restore_item> active(
        new active_restore_item(category.size(), common, origin, wrap_fd(fd), t.path));
    finalize_fs_object(object_handle(fd, t.path), origin, m_seams);
    // Times wait for the end of the content.
    m_active = std::move(active);
}

void single_file_restore_method::process_item(const fri_directory_cat&, const fri_common& common,
                                              const fri_origin_type& origin) {
    const prepared_target& p = current();
    const restore_target& t = p.target;
    bool made = false;
    if (!p.existed) {
        if (::mkdirat(t.parent_fd(), t.at_name(), 0777) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            throwSystemError(errno);
        }
    }
    // O_NOFOLLOW: a link put in its place meanwhile is refused, not followed.
    const int fd = ::openat(t.parent_fd(), t.at_name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    const fd_holder directory = wrap_fd(fd);
    if (made) ::fchmod(fd, kMadeDirectoryMode);
    finalize_fs_object(object_handle(fd, t.path), origin, m_seams);
    set_security_descriptor_permissions(common, origin);
    if (!setTimes(object_handle(fd, t.path), common.timestamp())) throwSystemError(errno);
}

fd_holder single_file_restore_method::make_node(const restore_target& t, mode_t mode, dev_t device) {
    if (::mknodat(t.parent_fd(), t.at_name(), mode, device) != 0) throwSystemError(errno);
    if (m_seams.after_node_made) m_seams.after_node_made(t.parent_fd(), t.at_name());
    return open_made(t, mode, device);
}

fd_holder single_file_restore_method::open_made(const restore_target& t, mode_t mode, dev_t device) {
    // Whoever can write the parent may have put another object (a hard link to some file,
    // a node renamed over it) in the place of the one made: only the object made is taken:
    // of its type, with its one link, its device number, and still the agent's.
    const int fd = ::openat(t.parent_fd(), t.at_name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    const fd_holder made = wrap_fd(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) throwSystemError(errno);
    const bool isDevice = S_ISCHR(mode) || S_ISBLK(mode);
    const bool ofItsKind =
        (st.st_mode & S_IFMT) == (mode & S_IFMT) && st.st_nlink == 1 && (!isDevice || st.st_rdev == device);
    if (ofItsKind && st.st_uid != ::geteuid()) {
        // Not the agent's, as any new object where the file system gives them to another
        // owner (root squashed on NFS, CIFS mounted with uid=).
        const boost::optional<uid_t> given = ownerOfNewObjects(t.parent_fd());
        if (given && *given != ::geteuid() && *given == st.st_uid) {
            throw std::runtime_error("Not restoring item; '" + t.path.string() +
                                     "' cannot be made as the agent's: new objects on this file system do not "
                                     "belong to the agent (owner " +
                                     std::to_string(*given) + ").");
        }
    }
    if (!ofItsKind || st.st_uid != ::geteuid()) {
        throw std::runtime_error("Not restoring item; '" + t.path.string() +
                                 "' was replaced by another object while it was being made.");
    }
    return made;
}

void single_file_restore_method::process_item(const fri_device_cat&, const fri_common& common,
                                              const fri_origin_type& origin) {
    const restore_target& t = current().target;
    unsigned devMajor = 0, devMinor = 0;
    boost::apply_visitor(calculate_major_minor(devMajor, devMinor), origin);
    // The mode's file-type bits choose a character or a block device.
    const mode_t mode = boost::apply_visitor(calculate_effective_mode(), origin);
    const fd_holder node = make_node(t, mode, ::makedev(devMajor, devMinor));
    const object_handle handle(*node, t.path, true);
    finalize_fs_object(handle, origin, m_seams);
    set_security_descriptor_permissions(common, origin);
    setTimes(handle, common.timestamp());
}

void single_file_restore_method::process_item(const fri_node_cat&, const fri_common& common,
                                              const fri_origin_type& origin) {
    const restore_target& t = current().target;
    // The mode's file-type bits choose a socket or a fifo (a regular file for Windows items).
    const mode_t mode = boost::apply_visitor(calculate_effective_mode(), origin);
    const fd_holder node = make_node(t, mode, 0);
    const object_handle handle(*node, t.path, true);
    finalize_fs_object(handle, origin, m_seams);
    set_security_descriptor_permissions(common, origin);
    if (!S_ISFIFO(mode)) setTimes(handle, common.timestamp());
}

void single_file_restore_method::process_item(const fri_symlink_cat& category, const fri_common& common,
                                              const fri_origin_type& origin) {
    const restore_target& t = current().target;
    // The kernel takes the target up to its first NUL: a target holding one is not the one sent.
    if (category.points_to().native().find('\0') != std::string::npos) {
        throw std::runtime_error("Not restoring item; the target of the symbolic link '" + t.path.string() +
                                 "' contains a NUL character.");
    }
    if (::symlinkat(category.points_to().c_str(), t.parent_fd(), t.at_name()) != 0) throwSystemError(errno);
    const fd_holder link = open_made(t, S_IFLNK, 0);
    struct stat st;
    if (::fstat(*link, &st) != 0) throwSystemError(errno);
    // Never followed as a parent of a later item.
    m_location->note_made_link(st);
    // Its author chose where it leads: a link of Linux origin is given its owner, so that a
    // later restore judges it as that user's. Mode and times stay, and its target is never
    // touched.
    const auto owner = boost::apply_visitor(link_owner_visitor(), origin);
    if (owner) {
        if (changeOwner(*link, owner->first, owner->second, m_seams) != 0) {
            // Left root's, it would be trusted as root's own: it goes, while it is the one made.
            const int err = errno;
            struct stat now;
            if (::fstatat(t.parent_fd(), t.at_name(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                now.st_ino == st.st_ino) {
                ::unlinkat(t.parent_fd(), t.at_name(), 0);
            }
            throw std::runtime_error("Not restoring item; the symbolic link '" + t.path.string() +
                                     "' could not be given the owner " + std::to_string(owner->first) + ":" +
                                     std::to_string(owner->second) + " (" + std::strerror(err) + ").");
        }
    }
    set_security_descriptor_permissions(common, origin);
}

void single_file_restore_method::data(uint64_t, const std::string& bytes) {
    if (!m_active || !m_active->fd || *m_active->fd < 0) {
        throw std::runtime_error("File data received while no file is being restored.");
    }
    const int fd = *m_active->fd;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError(errno);
        }
        if (n == 0) throwSystemError(EIO);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void single_file_restore_method::end(uint64_t) {
    if (!m_active) throw std::runtime_error("File end received while no file is being restored.");
    setTimes(object_handle(*m_active->fd, m_active->path), m_active->common.timestamp());
    set_security_descriptor_permissions(m_active->common, m_active->origin);
    m_active.reset();
}

void single_file_restore_method::finish() { abandon(); }

void single_file_restore_method::abandon() {
    if (!m_active) return;
    LOG_WARN << "File restore ended while '" << m_active->path.string()
             << "' was still being written; that file is incomplete.";
    m_active.reset();
}

void single_file_restore_method::set_security_descriptor_permissions(const fri_common&,
                                                                     const fri_origin_type& origin) {
    boost::apply_visitor(set_security_descriptor_visitor(), origin);
}

}}}  // namespace larkspan::common::filerestore

// Non-template parts of the portable file layer.
#include "common/OslibFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cstdint>
#include <vector>
#include <boost/filesystem/exception.hpp>

namespace oslib {

namespace error {
// Reads errno at the moment of the call, so it must come straight after the failed system call,
// before anything else can change it.
boost::system::error_code get_last_error() {
    return boost::system::error_code(errno, boost::system::system_category());
}
}  // namespace error

namespace file {

namespace {
// Restores errno on scope exit, so cleanup never hides the error being reported.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};
}  // namespace

namespace detail {

// With any other open type both demands stay false and every kind of object passes. O_DIRECTORY
// repeats the directory demand in the kernel, at the open itself.
void translate_open_type(create_options& o, enums::open_type t) {
    o.m_wantDirectory = t == enums::open_directory;
    o.m_refuseDirectory = t == enums::open_non_directory;
    if (o.m_wantDirectory) o.m_other |= O_DIRECTORY;
}

void translate_access(create_options& o, enums::create_access a) {
    const bool read = (a & enums::access_read) != 0;
    const bool write = (a & enums::access_write) != 0;
    // With neither bit set this gives O_RDONLY, so an open without requested access still opens
    // for reading.
    o.m_access = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
}

void translate_share(create_options&, enums::create_share_level) {}

void translate_flags(create_options& o, enums::create_flags f) {
    if (f & enums::flag_direct_io) o.m_other |= O_DIRECT;
}

void translate_link_behavior(create_options& o, enums::link_behavior l) {
    o.m_follow = l == enums::link_follow;
    // O_NOFOLLOW makes open fail with ELOOP on a final symbolic link, so such a link can be
    // described but not opened.
    if (!o.m_follow) o.m_other |= O_NOFOLLOW;
}

void throw_system_error(int err, const std::string& what) {
    throw boost::system::system_error(err, boost::system::system_category(), what);
}

void throw_listing_error(const std::string& path, int err) {
    throw boost::filesystem::filesystem_error("Cannot list directory", boost::filesystem::path(path),
                                              boost::system::error_code(err, boost::system::system_category()));
}

bool examine(const std::string& path, bool follow, struct stat* st) {
    const int rc = follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
    if (rc == 0) return true;
    // ENOTDIR means a parent in the path is not a directory, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_system_error(errno, (follow ? "stat " : "lstat ") + path);
}

int open_examined(const std::string& path, const create_options& options, const struct stat& st) {
    int access = options.access_flags();
    // The kernel refuses to open a directory for writing (EISDIR), so the requested access is
    // lowered rather than failing.
    if (S_ISDIR(st.st_mode)) access = O_RDONLY;
    // A plain read-only open of a FIFO waits for a writer; with O_NONBLOCK it returns at once,
    // while a write-only open without a reader fails with ENXIO.
    const bool mayBlock = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    const int flags = access | options.other_flags() | O_CLOEXEC | (mayBlock ? O_NONBLOCK : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;

    struct stat now;
    if (::fstat(fd, &now) != 0) {
        errno_keeper keep;
        ::close(fd);
        return -1;
    }
    // Device and inode together identify an object. Comparing them on the open descriptor catches
    // a path that was replaced between the examination and the open.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    if (mayBlock) {
        const int fl = ::fcntl(fd, F_GETFL);
        // Only O_NONBLOCK is cleared; other status flags, such as O_DIRECT, keep their values.
        if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
            errno_keeper keep;
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

void device_numbers(dev_t dev, int& major_number, int& minor_number) {
    major_number = static_cast<int>(major(dev));
    minor_number = static_cast<int>(minor(dev));
}

// The number is later compared with the st_dev of objects being removed, so it has to come from
// st_rdev, the device the node stands for. The node's own st_dev would name the filesystem that
// holds the node.
bool snapshot_device_number(const std::string& device_path, dev_t* dev) {
    struct stat st;
    if (::stat(device_path.c_str(), &st) != 0) return false;
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return false;
    }
    *dev = st.st_rdev;
    return true;
}

DIR* open_directory_at(int dirfd, const std::string& name, const struct stat& st, const std::string& path) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_listing_error(path, errno);
    struct stat now;
    int err = 0;
    if (::fstat(fd, &now) != 0)
        err = errno;
    else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        err = EAGAIN;  // replaced since it was examined
    // On success the stream owns fd, and closedir will close it. If the check failed or fdopendir
    // fails, fd is still owned here and is closed below.
    DIR* dir = err ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (!err) err = errno;
        ::close(fd);
        throw_listing_error(path, err);
    }
    return dir;
}

bool next_entry(DIR* dir, std::string& name, const std::string& path) {
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) throw_listing_error(path, errno);
            return false;
        }
        // Only the exact names "." and ".." are skipped; ".x" and "..." are returned as ordinary
        // entries.
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        name = e->d_name;
        return true;
    }
}

long read_link_at(int dirfd, const std::string& name, const std::string& link_path, std::string& resolved) {
    std::vector<char> buf(4096, 0);
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return -1;
    const std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
        resolved = target;
    } else {
        const std::string::size_type slash = link_path.rfind('/');
        // A link /a/b/l with target ../c resolves to /a/b/../c. A link path without a slash leaves
        // the target as it is. The return value stays the length of the raw target, not of the
        // resolved path.
        resolved = slash == std::string::npos ? target : link_path.substr(0, slash + 1) + target;
    }
    return static_cast<long>(n);
}

bool block_device_size(int fd, unsigned long* size) {
    // The ioctl writes 64 bits, so it gets a variable of that width whatever the size of unsigned
    // long.
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
    *size = static_cast<unsigned long>(bytes);
    return true;
}

}  // namespace detail

namespace api {

// O_CREAT is not added here: the flags must carry it for a file to be created, and the mode,
// reduced by the umask, counts only then.
int create_file(const std::string& path, int flags, mode_t mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

bool get_file_info(const std::string& path, struct stat* info) { return ::lstat(path.c_str(), info) == 0; }

bool get_handle_info(const boost::iostreams::file_descriptor& fd, struct stat* info) {
    return ::fstat(fd.handle(), info) == 0;
}

bool unlink_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

int remove_directory(const std::string& path) { return ::rmdir(path.c_str()); }

long read_symbolic_link(const std::string& path, std::string& target) {
    std::vector<char> buf(4096, 0);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    // readlink writes no terminator, so the returned length bounds the text. On failure the target
    // becomes empty and -1 is returned.
    target.assign(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return static_cast<long>(n);
}

long read_symbolic_link(const std::string& path, boost::filesystem::path& target) {
    std::string narrow;
    const long n = read_symbolic_link(path, narrow);
    target = narrow;
    return n;
}

long read_symbolic_link(const std::string& path, std::wstring& target) {
    std::string narrow;
    long n = read_symbolic_link(path, narrow);
    target.clear();
    if (n < 0) return n;
    try {
        target = UtfConverter::FromUtf8(narrow);
    } catch (const std::runtime_error&) {
        // A target that cannot be converted is reported like a failed system call, with an empty
        // target. On success the result counts the UTF-8 bytes read, not wide characters.
        errno = EILSEQ;
        n = -1;
    }
    return n;
}

bool get_device_id(const std::string& path, unsigned long* id) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (id) *id = 0;
        return false;
    }
    // A true result with id 0 means the object exists but is not a device node; a symbolic link to
    // a device counts as such, since links are not followed.
    if (id) *id = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? static_cast<unsigned long>(st.st_rdev) : 0;
    return true;
}

bool set_timeval_struct(timeval& tv, const boost::posix_time::ptime& t) {
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    if (t.is_special()) return false;
    const long long us = (t - boost::posix_time::ptime(oslib::time::unix_epoch_base)).total_microseconds();
    long long sec = us / 1000000;
    long long rem = us % 1000000;
    // Division truncates toward zero, but tv_usec must not be negative. For -1500000 microseconds,
    // sec is -1 and rem is -500000; the correction gives -2 and 500000, which is again -1.5
    // seconds.
    if (rem < 0) {
        rem += 1000000;
        sec -= 1;
    }
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(rem);
    return true;
}

bool set_path_filetime(const std::string& path, const timeval times[2]) {
    return ::utimes(path.c_str(), times) == 0;
}

bool set_handle_filetime(const boost::iostreams::file_descriptor& fd, const timeval times[2]) {
    return ::futimes(fd.handle(), times) == 0;
}

linux_dir_obj::linux_dir_obj(const std::string& path) : m_dir(::opendir(path.c_str())) {
    // When the constructor throws, the destructor does not run, so closedir never receives a null
    // stream.
    if (!m_dir) detail::throw_system_error(errno, "opendir " + path);
}

linux_dir_obj::~linux_dir_obj() { ::closedir(m_dir); }

int linux_dir_obj::get_dir_fd() const { return ::dirfd(m_dir); }

}  // namespace api

bool query_inode(const boost::iostreams::file_descriptor& fd, unsigned int& links, unsigned long& inode) {
    struct stat st;
    if (!api::get_handle_info(fd, &st)) return false;
    links = static_cast<unsigned int>(st.st_nlink);
    inode = static_cast<unsigned long>(st.st_ino);
    return true;
}

int duplicate_handle(const boost::iostreams::file_descriptor& fd) {
    // The duplicate gets the lowest free number and is close-on-exec from the start, leaving no
    // moment when a child started by another thread could inherit it.
    return ::fcntl(fd.handle(), F_DUPFD_CLOEXEC, 0);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {
// Both times as timevals (access first); a special time keeps the object's current one.
void build_times(timeval tv[2], const timestamp& times, const struct stat* current) {
    // The system call sets both times together, so a time to be kept has to be written back from
    // the current status. Nanoseconds are cut to microseconds: 1999 becomes 1.
    if (!api::set_timeval_struct(tv[0], times.access()) && current) {
        tv[0].tv_sec = current->st_atim.tv_sec;
        tv[0].tv_usec = current->st_atim.tv_nsec / 1000;
    }
    if (!api::set_timeval_struct(tv[1], times.modify()) && current) {
        tv[1].tv_sec = current->st_mtim.tv_sec;
        tv[1].tv_usec = current->st_mtim.tv_nsec / 1000;
    }
}

bool has_special(const timestamp& times) { return times.access().is_special() || times.modify().is_special(); }
}  // namespace

bool set_filetimes(const boost::iostreams::file_descriptor& fd, const timestamp& times) {
    timeval tv[2];
    struct stat st;
    const bool haveCurrent = has_special(times) && ::fstat(fd.handle(), &st) == 0;
    build_times(tv, times, haveCurrent ? &st : nullptr);
    return api::set_handle_filetime(fd, tv);
}

bool set_filetimes(const std::string& path, const timestamp& times) {
    timeval tv[2];
    struct stat st;
    // stat follows links, as utimes does, so the kept time comes from the same object that is
    // changed.
    const bool haveCurrent = has_special(times) && ::stat(path.c_str(), &st) == 0;
    build_times(tv, times, haveCurrent ? &st : nullptr);
    if (boost::filesystem::is_directory(boost::filesystem::path(path))) {
        api::linux_dir_obj dir(path);
        if (::futimes(dir.get_dir_fd(), tv) != 0) {
            // Saved first, because building the message and closing the directory may change
            // errno.
            const int err = errno;
            throw boost::system::system_error(err, boost::system::system_category(), "futimes " + path);
        }
        return true;
    }
    return api::set_path_filetime(path, tv);
}

}  // namespace file
}  // namespace oslib

// Thin wrappers over the POSIX file calls used by the portable file layer. Every path
// reaches the system as its narrow (UTF-8) string; the templates convert and forward.
#pragma once

#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "common/OslibFileTypes.h"

namespace oslib {

namespace error {
// The current errno as a system-category error code.
boost::system::error_code get_last_error();
}  // namespace error

namespace file {
namespace api {

// open(2) of the path; O_CLOEXEC is always added. Answers the descriptor or -1 (errno set).
int create_file(const std::string& path, int flags, mode_t mode = 0600);
// lstat(2); true on success.
bool get_file_info(const std::string& path, struct stat* info);
// fstat(2) of the descriptor; true on success.
bool get_handle_info(const boost::iostreams::file_descriptor& fd, struct stat* info);
// unlink(2); true on success.
bool unlink_file(const std::string& path);
// rmdir(2); 0 or -1.
int remove_directory(const std::string& path);
// readlink(2) of at most 4095 bytes; the target is empty after a failure. Answers readlink's result.
long read_symbolic_link(const std::string& path, std::string& target);
long read_symbolic_link(const std::string& path, boost::filesystem::path& target);
// The wide form converts the bytes as UTF-8; bytes that are not UTF-8 fail with EILSEQ.
long read_symbolic_link(const std::string& path, std::wstring& target);
// lstat(2) of the path: the device number a device node stands for (0 for other objects).
// On failure *id is 0 and the answer false.
bool get_device_id(const std::string& path, unsigned long* id);
// Microseconds since 1970-01-01 as a timeval whose tv_usec is always 0 to 999999 (times before
// 1970 have negative seconds). A special time (not-a-date-time, infinities) gives 0 and false.
bool set_timeval_struct(timeval& tv, const boost::posix_time::ptime& t);
// utimes(2) / futimes(2) with times[0] access and times[1] modification; true on success.
bool set_path_filetime(const std::string& path, const timeval times[2]);
bool set_handle_filetime(const boost::iostreams::file_descriptor& fd, const timeval times[2]);

template <class Path>
if_path_t<Path, int> create_file(const Path& path, int flags, mode_t mode = 0600) {
    return create_file(path_traits<Path>::native(path), flags, mode);
}
template <class Path>
if_path_t<Path, bool> get_file_info(const Path& path, struct stat* info) {
    return get_file_info(path_traits<Path>::native(path), info);
}
template <class Path>
if_path_t<Path, bool> unlink_file(const Path& path) {
    return unlink_file(path_traits<Path>::native(path));
}
template <class Path>
if_path_t<Path, int> remove_directory(const Path& path) {
    return remove_directory(path_traits<Path>::native(path));
}
template <class Path>
if_path_t<Path, long> read_symbolic_link(const Path& path, Path& target) {
    return read_symbolic_link(path_traits<Path>::native(path), target);
}
template <class Path>
if_path_t<Path, bool> get_device_id(const Path& path, unsigned long* id) {
    return get_device_id(path_traits<Path>::native(path), id);
}
template <class Path>
if_path_t<Path, bool> set_path_filetime(const Path& path, const timeval times[2]) {
    return set_path_filetime(path_traits<Path>::native(path), times);
}

// An open directory stream; closed on destruction.
class linux_dir_obj {
public:
    // Throws boost::system::system_error with errno when the directory cannot be opened.
    explicit linux_dir_obj(const std::string& path);
    template <class Path, class = if_path_t<Path, void>>
    explicit linux_dir_obj(const Path& path) : linux_dir_obj(path_traits<Path>::native(path)) {}
    ~linux_dir_obj();
    linux_dir_obj(const linux_dir_obj&) = delete;
    linux_dir_obj& operator=(const linux_dir_obj&) = delete;
    int get_dir_fd() const;

private:
    DIR* m_dir;
};

}  // namespace api
}  // namespace file
}  // namespace oslib

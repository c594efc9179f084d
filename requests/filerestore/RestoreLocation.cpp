#include "requests/filerestore/RestoreLocation.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/system/system_error.hpp>

namespace larkspan { namespace common { namespace filerestore {

namespace {

[[noreturn]] void throwSystemError(int err) {
    throw boost::system::system_error(err, boost::system::system_category());
}

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuseLink(const boost::filesystem::path& where) {
    throw std::runtime_error("Not restoring item; '" + where.string() +
                             "' is a symbolic link, and a restore never follows one.");
}

[[noreturn]] void refuseNonDirectory() {
    throw std::runtime_error(std::string("Unable to lstat item; ") + std::strerror(ENOTDIR) + "\n");
}

}  // namespace

restore_location::restore_location(const boost::filesystem::path& base) : m_path(base) {
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    m_fd = wrap_fd(fd);
}

std::vector<std::string> restore_location::components(const std::string& itemPath) {
    if (itemPath.find('\0') != std::string::npos) {
        throw std::runtime_error("Not restoring item; its path contains a NUL character.");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= itemPath.size()) {
        std::size_t end = itemPath.find('/', start);
        if (end == std::string::npos) end = itemPath.size();
        const std::string part = itemPath.substr(start, end - start);
        if (part == "..") {
            throw std::runtime_error("Not restoring item; its path '" + itemPath +
                                     "' has a '..' component, which would leave the restore location.");
        }
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

restore_target restore_location::open_parent(const std::string& itemPath) const {
    const std::vector<std::string> parts = components(itemPath);
    restore_target target;
    target.parent = m_fd;
    target.path = m_path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        target.path /= parts[i];
        struct stat st;
        if (::fstatat(*target.parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throwSystemError(errno);
            if (::mkdirat(*target.parent, name, 0777) != 0 && errno != EEXIST) throwSystemError(errno);
        } else if (S_ISLNK(st.st_mode)) {
            refuseLink(target.path);
        } else if (!S_ISDIR(st.st_mode)) {
            refuseNonDirectory();
        }
        // O_NOFOLLOW: an entry swapped for a link since it was examined is refused here.
        const int fd = ::openat(*target.parent, name, kDirectoryFlags);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) refuseLink(target.path);
            if (err == ENOTDIR) {
                if (::fstatat(*target.parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    refuseLink(target.path);
                }
                refuseNonDirectory();
            }
            throwSystemError(err);
        }
        target.parent = wrap_fd(fd);
    }
    if (!parts.empty()) {
        target.name = parts.back();
        target.path /= target.name;
    }
    return target;
}

}}}  // namespace larkspan::common::filerestore

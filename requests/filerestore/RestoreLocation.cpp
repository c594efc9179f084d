#include "requests/filerestore/RestoreLocation.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/optional.hpp>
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

[[noreturn]] void refuseLinkBecause(const boost::filesystem::path& where, const std::string& reason) {
    throw std::runtime_error("Not restoring item; '" + where.string() +
                             "' is a symbolic link that a restore does not follow: " + reason + ".");
}

const int kMaxLinksFollowed = 40;

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

uid_t ownerOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throwSystemError(errno);
    return st.st_uid;
}

// Past a link of an ordinary user, only that user's directories take new objects.
void requireOwner(int dirfd, const boost::optional<uid_t>& confinedTo, const boost::filesystem::path& where) {
    if (confinedTo && ownerOf(dirfd) != *confinedTo) {
        throw std::runtime_error("Not restoring item; '" + where.string() + "' leads through a symbolic link of user " +
                                 std::to_string(*confinedTo) + " to a directory that user does not own.");
    }
}

// One component to walk: from the item's path, or from the target of a link followed.
struct pending_component {
    std::string name;
    bool viaLink;
};

[[noreturn]] void refuseNonDirectory() {
    throw std::runtime_error(std::string("Unable to lstat item; ") + std::strerror(ENOTDIR) + "\n");
}

}  // namespace

restore_location::restore_location(const boost::filesystem::path& base) : m_path(base) {
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    m_fd = wrap_fd(fd);
    // Any link whose status changed after this was made after it.
    ::clock_gettime(CLOCK_REALTIME, &m_start);
}

void restore_location::note_made_link(int dirfd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        m_madeLinks.insert(std::make_pair(st.st_dev, st.st_ino));
    }
}

std::string restore_location::followable_target(int dirfd, const std::string& name,
                                                 const boost::filesystem::path& where, uid_t& owner) const {
    // The link itself, held open: what is checked is what is read.
    const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    const fd_holder link = wrap_fd(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) throwSystemError(errno);
    if (!S_ISLNK(st.st_mode)) refuseLinkBecause(where, "it changed while it was examined");
    if (m_madeLinks.count(std::make_pair(st.st_dev, st.st_ino)) != 0) {
        refuseLinkBecause(where, "this restore made it");
    }
    if (later(st.st_ctim, m_start)) refuseLinkBecause(where, "it was made or changed after the restore began");
    const uid_t dirOwner = ownerOf(dirfd);
    if (st.st_uid != 0 && st.st_uid != dirOwner) {
        refuseLinkBecause(where, "it belongs to user " + std::to_string(st.st_uid) +
                                     ", neither root nor the owner of its directory");
    }
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0) throwSystemError(errno);
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buffer) refuseLinkBecause(where, "its target cannot be used");
    owner = st.st_uid;
    return std::string(buffer, static_cast<std::size_t>(n));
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
    std::deque<pending_component> pending;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) pending.push_back({parts[i], false});

    // The directories walked down from the base; ".." of a link's target goes back one.
    std::vector<fd_holder> walked{m_fd};
    boost::filesystem::path where = m_path;  // the item's path as far as it is walked
    boost::optional<uid_t> confinedTo;
    int linksFollowed = 0;
    while (!pending.empty()) {
        const pending_component c = pending.front();
        pending.pop_front();
        if (!c.viaLink) where /= c.name;
        if (c.name == "..") {
            if (walked.size() > 1) walked.pop_back();
            continue;
        }
        const int dirfd = *walked.back();
        const char* name = c.name.c_str();
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throwSystemError(errno);
            if (c.viaLink) {
                throw std::runtime_error("Not restoring item; '" + where.string() +
                                         "' is a symbolic link whose target does not exist in the restore location.");
            }
            requireOwner(dirfd, confinedTo, where);
            if (::mkdirat(dirfd, name, 0777) != 0 && errno != EEXIST) throwSystemError(errno);
        } else if (S_ISLNK(st.st_mode)) {
            if (++linksFollowed > kMaxLinksFollowed) refuseLinkBecause(where, "too many links lead on from it");
            uid_t owner = 0;
            const std::string target = followable_target(dirfd, c.name, where, owner);
            if (owner != 0) confinedTo = owner;
            // An absolute target is taken from the base.
            if (target[0] == '/') walked.resize(1);
            std::vector<pending_component> next;
            std::size_t start = 0;
            while (start <= target.size()) {
                std::size_t end = target.find('/', start);
                if (end == std::string::npos) end = target.size();
                const std::string part = target.substr(start, end - start);
                if (!part.empty() && part != ".") next.push_back({part, true});
                start = end + 1;
            }
            pending.insert(pending.begin(), next.begin(), next.end());
            continue;
        } else if (!S_ISDIR(st.st_mode)) {
            refuseNonDirectory();
        }
        // O_NOFOLLOW: an entry swapped for a link since it was examined is refused here.
        const int fd = ::openat(dirfd, name, kDirectoryFlags);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) refuseLink(where);
            if (err == ENOTDIR) {
                if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    refuseLink(where);
                }
                refuseNonDirectory();
            }
            throwSystemError(err);
        }
        walked.push_back(wrap_fd(fd));
    }

    restore_target target;
    target.parent = walked.back();
    target.path = m_path;
    for (const std::string& part : parts) target.path /= part;
    if (!parts.empty()) {
        target.name = parts.back();
        requireOwner(target.parent_fd(), confinedTo, target.path);
    }
    return target;
}

}}}  // namespace larkspan::common::filerestore

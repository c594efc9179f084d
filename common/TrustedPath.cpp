#include "common/TrustedPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace {

const int kMaxLinks = 40;

void splitInto(const std::string& text, std::deque<std::string>& parts, bool atFront) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        if (!part.empty() && part != ".") found.push_back(part);
        start = end + 1;
    }
    if (atFront)
        parts.insert(parts.begin(), found.begin(), found.end());
    else
        parts.insert(parts.end(), found.begin(), found.end());
}

std::string parentOf(const std::string& dir) {
    const std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string modeText(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

PathJudgement untrusted(const std::string& where, const std::string& what) {
    return {PathTrust::Untrusted, where + " " + what};
}

}  // namespace

const char* EntryTrustProblem(const struct stat& st, uid_t trusted) {
    if (st.st_uid != 0 && st.st_uid != trusted) return "is owned by another user";
    if (S_ISLNK(st.st_mode)) return nullptr;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return nullptr;
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return nullptr;
    return "is writable by group or others";
}

PathJudgement JudgePath(const fs::path& path, uid_t trusted) {
    std::deque<std::string> pending;
    if (path.is_relative()) {
        boost::system::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return untrusted("the working directory", "cannot be read: " + ec.message());
        splitInto(cwd.string(), pending, false);
    }
    splitInto(path.string(), pending, false);

    struct stat st;
    if (::lstat("/", &st) != 0) return untrusted("/", std::string("cannot be examined: ") + std::strerror(errno));
    if (const char* problem = EntryTrustProblem(st, trusted)) return untrusted("/", problem + (" (mode " + modeText(st.st_mode) + ")"));

    std::string current = "/";  // judged, and free of links
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            current = parentOf(current);
            continue;
        }
        const std::string next = (current == "/" ? "" : current) + "/" + name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT) return {PathTrust::Missing, next + " does not exist"};
            return untrusted(next, std::string("cannot be examined: ") + std::strerror(errno));
        }
        if (const char* problem = EntryTrustProblem(st, trusted))
            return untrusted(next, problem + (" (owner " + std::to_string(st.st_uid) + ", mode " +
                                              modeText(st.st_mode) + ")"));
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return untrusted(next, "leads through too many symbolic links");
            std::vector<char> target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0 || std::size_t(n) >= target.size())
                return untrusted(next, "is a symbolic link that cannot be read");
            const std::string text(target.data(), std::size_t(n));
            if (!text.empty() && text[0] == '/') current = "/";
            splitInto(text, pending, true);
            continue;
        }
        if (!pending.empty() && !S_ISDIR(st.st_mode)) return untrusted(next, "is not a directory");
        current = next;
    }
    return {PathTrust::Trusted, std::string()};
}

void CreateDirectoriesWithMode(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return;
    boost::system::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) CreateDirectoriesWithMode(parent, mode);
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        const int e = errno;
        throw fs::filesystem_error("cannot create directory", dir, boost::system::error_code(e, boost::system::system_category()));
    }
    if (!fs::is_directory(dir, ec))
        throw fs::filesystem_error("cannot create directory", dir,
                                   boost::system::error_code(EEXIST, boost::system::system_category()));
}

int OpenRegularFile(const fs::path& path, int flags, mode_t mode, bool truncate, std::string& error) {
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        const int e = errno;
        struct stat st;
        error = e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "it is a symbolic link"
                                                                                      : std::strerror(e);
        errno = e;
        return -1;
    }
    auto refuse = [&](const std::string& why, int e) {
        ::close(fd);
        error = why;
        errno = e;
        return -1;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno), errno);
    if (!S_ISREG(st.st_mode)) return refuse(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "it is not a regular file",
                                            S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(std::strerror(errno), errno);
    if ((flags & O_ACCMODE) != O_RDONLY) {
        if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return refuse(std::strerror(errno), errno);
        if (truncate && ::ftruncate(fd, 0) != 0) return refuse(std::strerror(errno), errno);
    }
    return fd;
}

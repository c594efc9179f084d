/*
 * Decides whether a path can be relied on by walking it name by name from "/" and judging the
 * owner and mode of what it meets before going through it. JudgePath and OpenTrustedFile share
 * walk(), which keeps the names still to visit in a queue and the directories entered in a stack
 * of descriptors; a symbolic link puts its target's names at the front of the queue. When a file
 * is wanted, the last step opens it and judges the descriptor, which a TrustedFile then owns.
 * Creating directories and opening files for writing work on the path directly, without the walk.
 */
#include "common/TrustedPath.h"

#include <algorithm>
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

// Counted over the whole walk, so a link that leads back to itself is refused at the 41st step
// through a link instead of looping for ever.
const int kMaxLinks = 40;

// Empty parts and "." are dropped, so "/a//./b/" gives a, b. ".." is kept, because what it means
// depends on where the walk stands when it gets there. With `atFront` the new names keep their own
// order ahead of those already waiting.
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

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
// gives "0644".
std::string modeText(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(mode & 07777));
    return buf;
}

PathJudgement untrusted(const std::string& where, const std::string& what) {
    return {PathTrust::Untrusted, where + " " + what};
}

}  // namespace

// The owner is tested before the link case, so another user's link fails although its mode is
// ignored. The texts are string literals, so the pointer stays valid for the caller.
const char* EntryTrustProblem(const struct stat& st, uid_t trusted) {
    if (st.st_uid != 0 && st.st_uid != trusted) return "is owned by another user";
    if (S_ISLNK(st.st_mode)) return nullptr;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return nullptr;
    // The sticky bit excuses directories only: mode 1777 passes on a directory but not on a file,
    // and 0777 passes on neither.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return nullptr;
    return "is writable by group or others";
}

namespace {

// The directories the walk stands in, "/" first, each held by the descriptor its
// judgement opened (O_PATH: nothing is read through them but names).
class DirStack {
public:
    // Lets walk() return from the middle of a path without closing anything itself. The descriptor
    // of the final file is not kept in this stack, so it outlives the walk.
    ~DirStack() {
        for (const Dir& d : m_dirs) ::close(d.fd);
    }
    // The stack owns `fd` from here on.
    void push(int fd, std::string path) { m_dirs.push_back({fd, std::move(path)}); }
    // Goes back to the descriptor the walk came in by and does not open "..", so a directory moved
    // in the meantime cannot lead to a parent that was not judged.
    void up() {
        if (m_dirs.size() < 2) return;  // ".." of "/" is "/"
        ::close(m_dirs.back().fd);
        m_dirs.pop_back();
    }
    void toRoot() {
        while (m_dirs.size() > 1) up();
    }
    // Needs a directory on the stack: walk() pushes "/" before it asks, and up() does not remove
    // that one.
    int fd() const { return m_dirs.back().fd; }
    // "/" is treated apart so that "etc" below it gives "/etc", not "//etc". The walk uses the
    // result for its messages; its system calls get the bare name and the held descriptor.
    std::string child(const std::string& name) const {
        return (m_dirs.back().path == "/" ? "" : m_dirs.back().path) + "/" + name;
    }

private:
    struct Dir {
        int fd;
        std::string path;
    };
    std::vector<Dir> m_dirs;
};

std::string ownerAndMode(const struct stat& st) {
    return " (owner " + std::to_string(st.st_uid) + ", mode " + modeText(st.st_mode) + ")";
}

// Judges the descriptor of the walk's last step: what was examined by name must be what was opened.
PathJudgement judgeOpenedFile(int fd, const struct stat& named, const std::string& where, uid_t trusted,
                              const FileDemands& demands, int& error) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Set only when the system call fails; the refusals below are verdicts and leave `error`
        // alone.
        error = errno;
        return untrusted(where, std::string("cannot be examined: ") + std::strerror(error));
    }
    // Device and inode together identify a file, so a difference means that the name led to
    // something else by the time of the open.
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) return untrusted(where, "changed while it was opened");
    if (!S_ISREG(st.st_mode)) return untrusted(where, "is not a regular file");
    // Judged again from the descriptor, because owner and mode can change between the two looks
    // even when the inode is the same.
    if (const char* problem = EntryTrustProblem(st, trusted)) return untrusted(where, problem + ownerAndMode(st));
    if (demands.oneLink && st.st_nlink != 1)
        return untrusted(where, "has " + std::to_string(st.st_nlink) + " links (another name could change it)");
    if (uintmax_t(st.st_size) > demands.maxBytes)
        return untrusted(where, "is larger than " + std::to_string(demands.maxBytes) + " bytes");
    return {PathTrust::Trusted, std::string()};
}

// The walk of JudgePath; with `demands`, its last step opens the file and judges the descriptor.
PathJudgement walk(const fs::path& path, uid_t trusted, const FileDemands* demands, int* fileFd, int* fileError) {
    // What is left to visit, next name first. Only a link's target makes it grow once the walk has
    // begun.
    std::deque<std::string> pending;
    // The working directory's own names are walked too, so "conf/a" from /srv judges srv, conf and
    // a.
    if (path.is_relative()) {
        boost::system::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return untrusted("the working directory", "cannot be read: " + ec.message());
        splitInto(cwd.string(), pending, false);
    }
    splitInto(path.string(), pending, false);

    DirStack dirs;
    const int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return untrusted("/", std::string("cannot be examined: ") + std::strerror(errno));
    // Pushed before it is judged, so that the returns below close it.
    dirs.push(rootFd, "/");
    struct stat st;
    if (::fstat(rootFd, &st) != 0) return untrusted("/", std::string("cannot be examined: ") + std::strerror(errno));
    if (const char* problem = EntryTrustProblem(st, trusted)) return untrusted("/", problem + (" (mode " + modeText(st.st_mode) + ")"));

    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        // Links before this point are already resolved, so ".." leaves the real directory: with /a
        // a link to /b/c, "/a/.." ends in /b. That directory was judged on the way down and needs
        // no second check.
        if (name == "..") {
            dirs.up();
            continue;
        }
        const std::string next = dirs.child(name);
        // Looked up from the held descriptor, so the part of the path already walked is not
        // resolved again; the flag makes a link report itself and not its target.
        if (::fstatat(dirs.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {PathTrust::Missing, next + " does not exist"};
            return untrusted(next, std::string("cannot be examined: ") + std::strerror(errno));
        }
        // Comes before the branches on the type, so a link's owner is judged before its target is
        // read and a directory before it is entered.
        if (const char* problem = EntryTrustProblem(st, trusted)) return untrusted(next, problem + ownerAndMode(st));
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return untrusted(next, "leads through too many symbolic links");
            // readlinkat cuts a long target without saying so. The spare byte shows it: for a
            // reported size of 7 the buffer holds 8, and an answer of 8 is refused. Some file
            // systems report 0 for a link, which gets 256 bytes.
            std::vector<char> target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
            const ssize_t n = ::readlinkat(dirs.fd(), name.c_str(), target.data(), target.size());
            if (n < 0 || std::size_t(n) >= target.size())
                return untrusted(next, "is a symbolic link that cannot be read");
            const std::string text(target.data(), std::size_t(n));
            // A relative target goes on from the directory that holds the link, which is still on
            // top of the stack because a link is not pushed.
            if (!text.empty() && text[0] == '/') dirs.toRoot();
            // For "/l/f" with l a link to "d/e", the queue becomes d, e, f.
            splitInto(text, pending, true);
            continue;
        }
        if (pending.empty() && demands) {
            // Keeps a device or FIFO from being opened at all, as opening some devices has effects
            // of its own. The flags of the open cover a name exchanged after this test.
            if (!S_ISREG(st.st_mode)) return untrusted(next, "is not a regular file");
            const int fd = ::openat(dirs.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                // Copied at once, since building the strings below may change errno.
                const int e = errno;
                // Removed since it was examined: answered like a file that was not there, with
                // `fileError` untouched.
                if (e == ENOENT) return {PathTrust::Missing, next + " does not exist"};
                *fileError = e;
                return untrusted(next, std::string("cannot be opened: ") + std::strerror(e));
            }
            const PathJudgement judged = judgeOpenedFile(fd, st, next, trusted, *demands, *fileError);
            // The caller gets the descriptor only with a Trusted verdict; otherwise it is closed
            // here and TrustedFile's m_fd stays -1.
            if (judged.trust == PathTrust::Trusted)
                *fileFd = fd;
            else
                ::close(fd);
            return judged;
        }
        // Without demands the last entry is judged but not opened, and may be of any type.
        if (pending.empty()) break;
        if (!S_ISDIR(st.st_mode)) return untrusted(next, "is not a directory");
        const int fd = ::openat(dirs.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return untrusted(next, std::string("cannot be entered: ") + std::strerror(errno));
        // Pushed first, so that the stack closes it if the comparison fails. The comparison ties
        // the descriptor to the entry whose owner and mode were judged by name.
        dirs.push(fd, next);
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return untrusted(next, "changed while it was examined");
    }
    // With demands this is reached only when no last name was left to open, as for "/" or
    // "/etc/..".
    return {PathTrust::Trusted, std::string()};
}

}  // namespace

PathJudgement JudgePath(const fs::path& path, uid_t trusted) { return walk(path, trusted, nullptr, nullptr, nullptr); }

TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : m_judgement(std::move(other.m_judgement)), m_error(other.m_error), m_fd(other.m_fd) {
    // Otherwise both destructors would close the same number, which by then might belong to
    // another file.
    other.m_fd = -1;
}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
    if (this != &other) {
        // The file held so far would leak if its number were just overwritten.
        if (m_fd >= 0) ::close(m_fd);
        m_judgement = std::move(other.m_judgement);
        m_error = other.m_error;
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

TrustedFile::~TrustedFile() {
    if (m_fd >= 0) ::close(m_fd);
}

bool TrustedFile::Read(std::string& out, std::size_t limit) {
    // Emptied even when nothing can be read. After a later read error it holds what came before
    // the error.
    out.clear();
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    char buf[8192];
    while (out.size() < limit) {
        // Never asks for more than is left: a limit of 10000 gives at most 8192 bytes, then at
        // most 1808 after a full first piece. Reaching the limit answers true, as the end of the
        // file does.
        const ssize_t n = ::read(m_fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    return true;
}

TrustedFile OpenTrustedFile(const fs::path& path, const FileDemands& demands, uid_t trusted) {
    TrustedFile file;
    file.m_judgement = walk(path, trusted, &demands, &file.m_fd, &file.m_error);
    // Keeps Trusted and open() in step, since the walk can pass without opening anything.
    if (file.m_judgement.trust == PathTrust::Trusted && file.m_fd < 0)  // the path names a directory
        file.m_judgement = untrusted(path.string(), "is not a regular file");
    return file;
}

void CreateDirectoriesWithMode(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return;
    boost::system::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    const fs::path parent = dir.parent_path();
    // mkdir makes one level, so parents come first. The recursion ends at a directory that exists,
    // or at a path whose parent is empty or the path itself.
    if (!parent.empty() && parent != dir) CreateDirectoriesWithMode(parent, mode);
    // EEXIST is let through because another process may have made the directory meanwhile; the
    // test below decides whether it is one.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        const int e = errno;
        throw fs::filesystem_error("cannot create directory", dir, boost::system::error_code(e, boost::system::system_category()));
    }
    if (!fs::is_directory(dir, ec))
        throw fs::filesystem_error("cannot create directory", dir,
                                   boost::system::error_code(EEXIST, boost::system::system_category()));
}

int OpenRegularFile(const fs::path& path, int flags, mode_t mode, bool truncate, std::string& error, bool ownOnly) {
    // O_TRUNC would empty the file during the open, before any check, so it is taken out and
    // `truncate` does that work at the end.
    const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        const int e = errno;
        struct stat st;
        // ELOOP also comes from too many links higher up the path, so lstat confirms that the last
        // component is the link. It may change errno, which is why `e` is put back.
        error = e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "it is a symbolic link"
                                                                                      : std::strerror(e);
        errno = e;
        return -1;
    }
    // The error number comes in as an argument and is stored last, since close() may overwrite
    // errno.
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
    // Checked before anything is changed: a hard link planted here would hand its mode and content over.
    if (st.st_nlink > 1) return refuse("it has more than one link", EMLINK);
    if (ownOnly && st.st_uid != 0 && st.st_uid != ::geteuid())
        return refuse("it belongs to user " + std::to_string(st.st_uid) + ", neither root nor the agent", EPERM);
    // Non-blocking mode was wanted for the open only. Starting from the current status keeps other
    // flags, such as O_APPEND.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(std::strerror(errno), errno);
    // A file opened for reading keeps its mode and content, even with `truncate`. For writing, a
    // file created with 0644 under umask 077 starts as 0600, differs from `mode` and is set to
    // 0644.
    if ((flags & O_ACCMODE) != O_RDONLY) {
        if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return refuse(std::strerror(errno), errno);
        if (truncate && ::ftruncate(fd, 0) != 0) return refuse(std::strerror(errno), errno);
    }
    return fd;
}

#include "requests/filerestore/RestoreLocation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "common/PathConvert.h"
#include "engine/DeviceMounts.h"

namespace larkspan { namespace common { namespace filerestore {

namespace {

[[noreturn]] void throwSystemError(int err) {
    throw boost::system::system_error(err, boost::system::system_category());
}

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const int kMaxLinksFollowed = 40;

// fstatfs's f_type of every FUSE file system.
const long kFuseMagic = 0x65735546;

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

struct stat statOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throwSystemError(errno);
    return st;
}

// Why a walk stopped; the walk's caller words it.
struct walk_error {
    enum kind_type {
        link_refused,         // a link the walk does not follow; `reason` says why
        link_not_followed,    // an entry that became a link while it was walked
        link_target_missing,  // a followed link names nothing
        not_owned,            // confined to `user`, in a directory not that user's
        not_recorded,         // as not_owned, in a directory made for `user` that could not be recorded
        not_a_directory,
        changed,              // a directory walked before is gone when walked again
        make_failed,          // mkdirat failed with `err`
        fuse_unknown,         // on a FUSE mount whose owner cannot be told; `reason` says why
    };
    kind_type kind;
    boost::filesystem::path where;
    std::string reason;
    uid_t user;
    bool last;  // no component of the walked path itself follows
    int err = 0;
};

// One component to walk: from the item's path, or from the target of a link followed.
struct pending_component {
    std::string name;
    bool viaLink;
};

// " (the members of its group NAME, gid G)" for a directory its group may write, else "".
std::string writingGroup(mode_t mode, gid_t gid) {
    if (!(mode & S_IWGRP)) return std::string();
    std::string name;
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buffer(4096);
    while (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found && found->gr_name) name = found->gr_name;
    return " (the members of its group " + (name.empty() ? std::string() : name + ", ") + "gid " +
           std::to_string(gid) + ")";
}

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace

// A walk down from a root directory (the base), one directory descriptor after another.
// It holds at most kOpenWindow of them; the names of the directories walked let it walk
// again from the root when ".." leaves those it holds.
class restore_location::walk {
public:
    // `levels`: the directories from "/" down to the root, the root last.
    walk(restore_location& location, fd_holder root, boost::filesystem::path where,
         boost::optional<uid_t> confinedTo, std::vector<level> levels)
        : m_location(location),
          m_root(std::move(root)),
          m_where(std::move(where)),
          m_confinedTo(confinedTo),
          m_levels(std::move(levels)),
          m_rootDepth(m_levels.size()) {}

    // Walks the components, making missing ones, following links the location allows.
    void run(std::deque<pending_component> pending);

    fd_holder current();
    const boost::optional<uid_t>& confined_to() const { return m_confinedTo; }
    // The directories from "/" down to the current one.
    const std::vector<level>& levels() const { return m_levels; }

    // Only the confining user's directories take new objects.
    void require_may_make(int dirfd, const boost::filesystem::path& where, bool last) const;

private:
    void down(level l, fd_holder fd);
    void up();
    void walk_again();
    // The target of the link `name` in `dirfd` when it may be followed; narrows the
    // confinement as the directories above it say.
    std::string follow(int dirfd, const std::string& name, bool last);
    // The path of the directory at `depth` (0: "/"), as it was walked.
    std::string path_of(std::size_t depth) const;

    restore_location& m_location;
    fd_holder m_root;
    boost::filesystem::path m_where;  // as far as walked, for messages
    boost::optional<uid_t> m_confinedTo;
    std::vector<level> m_levels;
    std::size_t m_rootDepth;         // levels of the root and above it
    std::deque<fd_holder> m_window;  // descriptors of the last levels below the root
    int m_linksFollowed = 0;
};

boost::optional<uid_t> restore_location::fuse_user(int fd, const boost::filesystem::path& where) const {
    struct statfs fsInfo;
    if (::fstatfs(fd, &fsInfo) != 0) throwSystemError(errno);
    if (fsInfo.f_type != kFuseMagic) return boost::none;
    auto unknown = [&where](const std::string& why) {
        return walk_error{walk_error::fuse_unknown, where, why, 0, false};
    };
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) throwSystemError(errno);
    if (!(sx.stx_mask & STATX_MNT_ID)) throw unknown("the kernel does not tell its mount");
    std::ifstream table("/proc/self/mountinfo");
    if (!table) throwSystemError(errno ? errno : EIO);
    MountSuper mount;
    if (!MountSuperOf(sx.stx_mnt_id, table, mount)) throw unknown("that mount is no longer in the mount table");
    const std::string& type = mount.type;
    if (type != "fuse" && type != "fuseblk" && type.compare(0, 5, "fuse.") != 0) return boost::none;
    // Every FUSE mount lists the user who made it.
    const std::string option = "user_id=";
    const std::string& options = mount.superOptions;
    for (std::size_t start = 0; start <= options.size();) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos) end = options.size();
        if (options.compare(start, option.size(), option) == 0) {
            const std::string value = options.substr(start + option.size(), end - start - option.size());
            char* rest = nullptr;
            errno = 0;
            const unsigned long id = std::strtoul(value.c_str(), &rest, 10);
            if (value.empty() || *rest != '\0' || errno != 0 || id > UINT_MAX) break;
            if (id == 0) return boost::none;
            return static_cast<uid_t>(id);
        }
        start = end + 1;
    }
    throw unknown("its mount does not name the user who made it");
}

uid_t restore_location::owner_of(int fd, const struct stat& st, const boost::filesystem::path& where) const {
    const boost::optional<uid_t> fuse = fuse_user(fd, where);
    if (fuse) return *fuse;
    if (st.st_uid == 0 && !m_madeDirs.empty()) {
        const auto it = m_madeDirs.find(lasting_identity(fd, st));
        if (it != m_madeDirs.end()) return it->second;
    }
    return st.st_uid;
}

std::string restore_location::lasting_identity(int fd, const struct stat& st) const {
    union {
        struct file_handle handle;
        char space[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } h;
    h.handle.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    const int rc = m_seams.handle_of ? m_seams.handle_of(fd, &h.handle, &mountId)
                                     : ::name_to_handle_at(fd, "", &h.handle, &mountId, AT_EMPTY_PATH);
    std::string id;
    auto put = [&id](const void* p, std::size_t n) { id.append(static_cast<const char*>(p), n); };
    // A handle is unique within its file system.
    put(&st.st_dev, sizeof st.st_dev);
    if (rc == 0) {
        id += 'h';
        put(&h.handle.handle_type, sizeof h.handle.handle_type);
        put(h.handle.f_handle, h.handle.handle_bytes);
        return id;
    }
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id += 'b';
        put(&sx.stx_ino, sizeof sx.stx_ino);
        put(&sx.stx_btime.tv_sec, sizeof sx.stx_btime.tv_sec);
        put(&sx.stx_btime.tv_nsec, sizeof sx.stx_btime.tv_nsec);
        return id;
    }
    return std::string();
}

void restore_location::walk::require_may_make(int dirfd, const boost::filesystem::path& where, bool last) const {
    if (!m_confinedTo) return;
    const struct stat st = statOf(dirfd);
    if (m_location.owner_of(dirfd, st, where) == *m_confinedTo) return;
    const bool unrecorded = st.st_uid == 0 && m_location.m_unrecorded.count(std::make_pair(st.st_dev, st.st_ino)) != 0;
    throw walk_error{unrecorded ? walk_error::not_recorded : walk_error::not_owned, where, std::string(),
                     *m_confinedTo, last};
}

fd_holder restore_location::walk::current() {
    if (m_levels.size() == m_rootDepth) return m_root;
    if (m_window.empty()) walk_again();
    return m_window.back();
}

void restore_location::walk::down(level l, fd_holder fd) {
    m_levels.push_back(std::move(l));
    m_window.push_back(std::move(fd));
    if (m_window.size() > kOpenWindow) m_window.pop_front();
}

void restore_location::walk::up() {
    if (m_levels.size() == m_rootDepth) return;  // never above the root
    m_levels.pop_back();
    if (!m_window.empty()) m_window.pop_back();
}

// The same directories, by name from the root, none of them a link now; judged as they are now.
void restore_location::walk::walk_again() {
    std::deque<fd_holder> window;
    fd_holder dir = m_root;
    for (std::size_t k = m_rootDepth; k < m_levels.size(); ++k) {
        const int fd = ::openat(*dir, m_levels[k].name.c_str(), kDirectoryFlags);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR || err == ENOENT) {
                throw walk_error{walk_error::changed, m_where, std::string(), 0, false};
            }
            throwSystemError(err);
        }
        dir = wrap_fd(fd);
        const struct stat st = statOf(fd);
        m_levels[k].owner = m_location.owner_of(fd, st, m_where);
        m_levels[k].mode = st.st_mode;
        m_levels[k].group = st.st_gid;
        window.push_back(dir);
        if (window.size() > kOpenWindow) window.pop_front();
    }
    m_window.swap(window);
}

std::string restore_location::walk::path_of(std::size_t depth) const {
    std::string path;
    for (std::size_t k = 1; k <= depth && k < m_levels.size(); ++k) path += "/" + m_levels[k].name;
    return path.empty() ? "/" : path;
}

std::string restore_location::walk::follow(int dirfd, const std::string& name, bool last) {
    auto refuse = [&](const std::string& reason) {
        return walk_error{walk_error::link_refused, m_where, reason, 0, last};
    };
    if (++m_linksFollowed > kMaxLinksFollowed) throw refuse("too many links lead on from it");
    // The link itself, held open: what is checked is what is read.
    const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    const fd_holder link = wrap_fd(fd);
    const struct stat st = statOf(fd);
    if (!S_ISLNK(st.st_mode)) throw refuse("it changed while it was examined");
    if (m_location.m_madeLinks.count(std::make_pair(st.st_dev, st.st_ino)) != 0) throw refuse("this restore made it");
    if (later(st.st_ctim, m_location.m_start)) throw refuse("it was made or changed after the restore began");

    // Whoever may write the directory could have put any link there, whatever its owner.
    const struct stat dir = statOf(dirfd);
    const uid_t dirOwner = m_location.owner_of(dirfd, dir, m_where);
    // Its author: its owner, or the user whose FUSE file system it lies on.
    const boost::optional<uid_t> fuse = m_location.fuse_user(fd, m_where);
    const uid_t linkOwner = fuse ? *fuse : st.st_uid;
    if (dirOwner == 0) {
        if (dir.st_mode & (S_IWGRP | S_IWOTH)) {
            throw refuse("its directory belongs to root but others than root may write in it" +
                         writingGroup(dir.st_mode, dir.st_gid));
        }
    } else if (linkOwner != 0 && linkOwner != dirOwner) {
        throw refuse("it belongs to user " + std::to_string(linkOwner) +
                     ", neither root nor the owner of its directory");
    }
    // Whoever owns a directory above it, or may write one of root's that is not sticky, can
    // put another directory in place of the one below, and with it any link.
    boost::optional<uid_t> user;
    std::size_t userDepth = 0;
    const std::size_t holding = m_levels.size() - 1;
    for (std::size_t k = 0; k <= holding; ++k) {
        const uid_t owner = k == holding ? dirOwner : m_levels[k].owner;
        if (owner == 0) {
            const mode_t mode = m_levels[k].mode;
            if (k < holding && (mode & (S_IWGRP | S_IWOTH)) && !(mode & S_ISVTX)) {
                throw refuse("'" + path_of(k) +
                             "' above it belongs to root, is not sticky, and others than root may write in it" +
                             writingGroup(mode, m_levels[k].group));
            }
        } else if (!user) {
            user = owner;
            userDepth = k;
        } else if (*user != owner) {
            throw refuse("the directories above it belong to two users: '" + path_of(userDepth) + "' to user " +
                         std::to_string(*user) + " and '" + path_of(k) + "' to user " + std::to_string(owner));
        }
    }
    // A user's link where only root may write (one a restore gave its author): where it
    // leads is that user's choice.
    if (dirOwner == 0 && linkOwner != 0) {
        if (user && *user != linkOwner) {
            throw refuse("it belongs to user " + std::to_string(linkOwner) + ", and '" + path_of(userDepth) +
                         "' above it to user " + std::to_string(*user));
        }
        user = linkOwner;
    }
    boost::optional<uid_t> confinedTo = m_confinedTo;
    if (user) {
        if (confinedTo && *confinedTo != *user) {
            throw refuse("it lies in a directory of user " + std::to_string(*user) + ", past a symbolic link of user " +
                         std::to_string(*confinedTo));
        }
        confinedTo = user;
    }

    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0) throwSystemError(errno);
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof buffer) throw refuse("its target cannot be used");
    m_confinedTo = confinedTo;
    return std::string(buffer, static_cast<std::size_t>(n));
}

void restore_location::walk::run(std::deque<pending_component> pending) {
    while (!pending.empty()) {
        const pending_component c = pending.front();
        pending.pop_front();
        if (!c.viaLink) m_where /= c.name;
        if (c.name == "..") {
            up();
            continue;
        }
        const bool last = pending.empty();
        // No component of the walked path itself is left: what remains comes from a link's target.
        const bool pathEnds = std::none_of(pending.begin(), pending.end(),
                                           [](const pending_component& p) { return !p.viaLink; });
        const fd_holder dir = current();
        const int dirfd = *dir;
        const char* name = c.name.c_str();
        bool made = false;
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throwSystemError(errno);
            if (c.viaLink) throw walk_error{walk_error::link_target_missing, m_where, std::string(), 0, pathEnds};
            require_may_make(dirfd, m_where, last);
            if (::mkdirat(dirfd, name, 0777) != 0) {
                if (errno != EEXIST) throw walk_error{walk_error::make_failed, m_where, std::string(), 0, last, errno};
            } else {
                made = true;
            }
        } else if (S_ISLNK(st.st_mode)) {
            const std::string target = follow(dirfd, c.name, last);
            // An absolute target is taken from the root.
            if (target[0] == '/') {
                m_levels.resize(m_rootDepth);
                m_window.clear();
            }
            std::vector<pending_component> next;
            for (const std::string& part : splitPath(target)) next.push_back({part, true});
            pending.insert(pending.begin(), next.begin(), next.end());
            continue;
        } else if (!S_ISDIR(st.st_mode)) {
            throw walk_error{walk_error::not_a_directory, m_where, std::string(), 0, pathEnds};
        }
        // O_NOFOLLOW: an entry swapped for a link since it was examined is refused here.
        const int fd = ::openat(dirfd, name, kDirectoryFlags);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) throw walk_error{walk_error::link_not_followed, m_where, std::string(), 0, last};
            if (err == ENOTDIR) {
                if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    throw walk_error{walk_error::link_not_followed, m_where, std::string(), 0, last};
                }
                throw walk_error{walk_error::not_a_directory, m_where, std::string(), 0, pathEnds};
            }
            throwSystemError(err);
        }
        fd_holder opened = wrap_fd(fd);
        if (made) ::fchmod(fd, kMadeDirectoryMode);
        const struct stat mine = statOf(fd);
        if (made && m_confinedTo && mine.st_uid == ::geteuid()) {
            // Made here for the confining user; the agent's own as made.
            const std::string id = m_location.lasting_identity(fd, mine);
            if (!id.empty()) {
                m_location.m_madeDirs[id] = *m_confinedTo;
            } else {
                m_location.m_unrecorded.insert(std::make_pair(mine.st_dev, mine.st_ino));
            }
        }
        if (made && m_location.m_seams.after_directory_made) m_location.m_seams.after_directory_made(dirfd, c.name);
        down(level{c.name, m_location.owner_of(fd, mine, m_where), mine.st_mode, mine.st_gid}, std::move(opened));
    }
}

namespace {

const char* const kNotRecorded =
    "this restore made for that user but could not record: its file system gives no file handle and no birth "
    "time, so the directory counts as root's.";

// The texts of a refused item.
[[noreturn]] void refuseItem(const walk_error& e) {
    const std::string where = "'" + e.where.string() + "'";
    switch (e.kind) {
    case walk_error::link_refused:
        throw std::runtime_error("Not restoring item; " + where + " is a symbolic link that a restore does not follow: " +
                                 e.reason + ".");
    case walk_error::link_not_followed:
        throw std::runtime_error("Not restoring item; " + where +
                                 " is a symbolic link, and a restore never follows one.");
    case walk_error::link_target_missing:
        throw std::runtime_error("Not restoring item; " + where +
                                 " is a symbolic link whose target does not exist in the restore location.");
    case walk_error::not_owned:
        throw std::runtime_error("Not restoring item; " + where + " leads through a symbolic link of user " +
                                 std::to_string(e.user) + " to a directory that user does not own.");
    case walk_error::not_recorded:
        throw std::runtime_error("Not restoring item; " + where + " leads through a symbolic link of user " +
                                 std::to_string(e.user) + " to a directory " + kNotRecorded);
    case walk_error::not_a_directory:
        throw std::runtime_error(std::string("Unable to lstat item; ") + std::strerror(ENOTDIR) + "\n");
    case walk_error::changed:
        throw std::runtime_error("Not restoring item; " + where + " changed while it was walked.");
    case walk_error::make_failed:
        throwSystemError(e.err);
    case walk_error::fuse_unknown:
        throw std::runtime_error("Not restoring item; " + where +
                                 " lies on a FUSE file system whose owner cannot be told: " + e.reason + ".");
    }
    throw std::logic_error("unknown walk error");
}

// The texts of a refused base.
[[noreturn]] void refuseBase(const boost::filesystem::path& base, const walk_error& e) {
    const std::string where = "'" + e.where.string() + "'";
    const std::string refused = "Cannot restore to location '" + base.string() + "'; ";
    const std::string notMade = "Error creating base restore path: " + base.string() + ": ";
    const std::string exists = larkspan::framework::ConvertToNetworkString(
        "Cannot restore to location '" + base.string() + ".  A file already exists at that location!");
    switch (e.kind) {
    case walk_error::link_refused:
        throw std::runtime_error(refused + where + " is a symbolic link that a restore does not follow: " + e.reason +
                                 ".");
    case walk_error::link_not_followed:
        throw std::runtime_error(refused + where + " is a symbolic link, and a restore never follows one.");
    case walk_error::link_target_missing:
        if (e.last) throw std::runtime_error(exists);
        throw std::runtime_error(notMade + where + " is a symbolic link whose target does not exist.");
    case walk_error::not_owned:
        throw std::runtime_error(refused + where + " leads through a symbolic link of user " + std::to_string(e.user) +
                                 " to a directory that user does not own.");
    case walk_error::not_recorded:
        throw std::runtime_error(refused + where + " leads through a symbolic link of user " + std::to_string(e.user) +
                                 " to a directory " + kNotRecorded);
    case walk_error::not_a_directory:
        if (e.last) throw std::runtime_error(exists);
        throw std::runtime_error(notMade + std::strerror(ENOTDIR));
    case walk_error::changed:
        throw std::runtime_error(refused + where + " changed while it was walked.");
    case walk_error::make_failed:
        throw std::runtime_error(notMade + std::strerror(e.err));
    case walk_error::fuse_unknown:
        throw std::runtime_error(refused + where + " lies on a FUSE file system whose owner cannot be told: " +
                                 e.reason + ".");
    }
    throw std::logic_error("unknown walk error");
}

}  // namespace

restore_location::restore_location(const boost::filesystem::path& base) : m_path(base) {
    // Any link whose status changed after this was made after it.
    ::clock_gettime(CLOCK_REALTIME, &m_start);
    const boost::filesystem::path absolute = base.is_absolute() ? base : boost::filesystem::absolute(base);
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwSystemError(errno);
    const fd_holder root = wrap_fd(fd);
    const struct stat st = statOf(fd);
    std::deque<pending_component> pending;
    for (const std::string& part : splitPath(absolute.string())) pending.push_back({part, false});
    try {
        walk w(*this, root, "/", boost::none, {level{std::string(), owner_of(fd, st, "/"), st.st_mode, st.st_gid}});
        w.run(std::move(pending));
        m_fd = w.current();
        m_confinedTo = w.confined_to();
        m_baseLevels = w.levels();
    } catch (const walk_error& e) {
        refuseBase(base, e);
    }
}

restore_location::~restore_location() = default;

void restore_location::note_made_link(const struct stat& link) {
    m_madeLinks.insert(std::make_pair(link.st_dev, link.st_ino));
}

std::vector<std::string> restore_location::components(const std::string& itemPath) {
    if (itemPath.find('\0') != std::string::npos) {
        throw std::runtime_error("Not restoring item; its path contains a NUL character.");
    }
    std::vector<std::string> parts = splitPath(itemPath);
    for (const std::string& part : parts) {
        if (part == "..") {
            throw std::runtime_error("Not restoring item; its path '" + itemPath +
                                     "' has a '..' component, which would leave the restore location.");
        }
    }
    return parts;
}

restore_target restore_location::open_parent(const std::string& itemPath) {
    const std::vector<std::string> parts = components(itemPath);
    std::deque<pending_component> pending;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) pending.push_back({parts[i], false});

    restore_target target;
    target.path = m_path;
    for (const std::string& part : parts) target.path /= part;
    try {
        // The base as it is now: an item may have changed its owner or mode.
        std::vector<level> levels = m_baseLevels;
        const struct stat st = statOf(*m_fd);
        levels.back().owner = owner_of(*m_fd, st, m_path);
        levels.back().mode = st.st_mode;
        levels.back().group = st.st_gid;
        walk w(*this, m_fd, m_path, m_confinedTo, std::move(levels));
        w.run(std::move(pending));
        target.parent = w.current();
        // The object itself is made or changed in its parent; the base itself is changed
        // only when it is the confining user's.
        if (!parts.empty()) target.name = parts.back();
        w.require_may_make(target.parent_fd(), target.path, true);
    } catch (const walk_error& e) {
        refuseItem(e);
    }
    return target;
}

}}}  // namespace larkspan::common::filerestore

// The base directory of a file restore, held open, and the way down to an item's place
// below it: every step below the base is taken on directory descriptors with *at() calls
// that never let the kernel follow a symbolic link. The host's own links among an item's
// parents are followed by hand, inside the base, so nothing a restore writes leaves it.
// The base itself is reached the same way from "/".
#pragma once

#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "engine/DeviceReaderWriter.h"

namespace larkspan { namespace common { namespace filerestore {

// Directories a restore makes without a mode of their own: what the usual umask 022 gives,
// whatever the agent's own umask.
constexpr mode_t kMadeDirectoryMode = 0755;

// Where one item goes: its parent directory, open, and its name there. An empty name is
// the base directory itself (an item path of "/" or ".").
struct restore_target {
    fd_holder parent;
    std::string name;
    boost::filesystem::path path;  // base joined with the cleaned item path, for messages

    int parent_fd() const { return *parent; }
    bool is_base() const { return name.empty(); }
    // The name for *at() calls: "." for the base itself.
    const char* at_name() const { return name.empty() ? "." : name.c_str(); }
};

// Test seams of the walk: a step run once it has made and recorded a directory, and a
// stand-in for name_to_handle_at on a directory (0, or -1 with errno set).
struct walk_seams {
    std::function<void(int dirfd, const std::string& name)> after_directory_made;
    std::function<int(int fd, struct file_handle* handle, int* mountId)> handle_of;
};

class restore_location {
public:
    // Reaches the base from "/" one component at a time on directory descriptors, making
    // missing components, with links followed as among an item's parents (open_parent),
    // from "/": a link a user controls confines the whole restore to that user. A refused
    // link throws std::runtime_error with "Cannot restore to location '" and the reason; a
    // base that is not a directory, or cannot be made, the texts for the server; other
    // system failures boost::system::system_error. Links made from now on are never followed.
    explicit restore_location(const boost::filesystem::path& base);
    ~restore_location();

    const boost::filesystem::path& path() const { return m_path; }

    // The components of an item path below the base: empty and "." components are dropped,
    // a leading "/" only joins the path below the base. A ".." component or a NUL byte is
    // refused with std::runtime_error.
    static std::vector<std::string> components(const std::string& itemPath);

    // Opens the directories that lead to the item's place, creating the missing ones (with
    // the process's default mode and owner). A symbolic link among them is followed only
    // when it existed before the location was opened, this restore did not make it, and the
    // directories from "/" down to the one holding it vouch for it. The one holding it: of
    // root's, only root may write it; of a user U, the link is root's or U's. Above it: no
    // directory of root's that others may write and that is not sticky. All of them root's
    // and the link root's: the link is followed as it is. Some of them a user U's (who could
    // put another directory in place of any below), or the link U's in a directory of
    // root's: from there on, the walk is confined to U: it makes nothing in a directory that
    // is not U's, and follows no link that would confine it to another user. Two users
    // refuse the link. Directories the restore made while confined to U count as U's, as
    // long as they are the objects made (lasting_identity). Whatever a FUSE file system
    // that a user mounted reports, its directories and links are that user's (owner_of). A
    // link's target is resolved inside the base (an absolute one from
    // the base, ".." never above it) and must exist. Any other link, or a component that is
    // not a directory, is refused with std::runtime_error; system failures throw
    // boost::system::system_error. The item's own last component is never examined here. At
    // most kOpenWindow directories are held open; a ".." that leaves them walks again from
    // the base.
    restore_target open_parent(const std::string& itemPath);

    // The user a link on the way to the base confines the restore to.
    const boost::optional<uid_t>& confined_to() const { return m_confinedTo; }

    // Marks the symbolic link just made, of this status, as this restore's own.
    void note_made_link(const struct stat& link);

    void set_seams(const walk_seams& seams) { m_seams = seams; }

    static const std::size_t kOpenWindow = 64;

private:
    class walk;

    // What tells a directory apart from any object made after it is gone: its file handle
    // (which carries the inode's generation), else its device, inode and birth time; empty
    // when the file system gives neither.
    std::string lasting_identity(int fd, const struct stat& st) const;
    // The directory's owner as the walk judges it: the user who mounted the FUSE file system
    // it lies on (fuse_user), else the user it was made for while it is the object made and
    // still root's, else its own. `where` names it in a refusal.
    uid_t owner_of(int fd, const struct stat& st, const boost::filesystem::path& where) const;
    // For a descriptor on a FUSE mount (fuse, fuse.*, fuseblk) that a user other than root
    // made (user_id=N of its file system's options): that user; none for other file
    // systems and FUSE mounts of root's. The mount is the descriptor's (statx mount id, which
    // the open descriptor keeps from being reused) as /proc/self/mountinfo lists it, confirmed
    // by fstatfs; a FUSE mount no longer listed there is refused.
    boost::optional<uid_t> fuse_user(int fd, const boost::filesystem::path& where) const;
    // A directory on the way from "/": its name in its parent, its owner as the walk
    // judges it, its mode and group.
    struct level {
        std::string name;
        uid_t owner;
        mode_t mode;
        gid_t group;
    };

    boost::filesystem::path m_path;
    fd_holder m_fd;
    struct timespec m_start {};
    std::set<std::pair<dev_t, ino_t>> m_madeLinks;
    // Directories made while confined to a user, by lasting identity, with that user.
    std::map<std::string, uid_t> m_madeDirs;
    // Those that had no lasting identity (for the refusal's words only).
    std::set<std::pair<dev_t, ino_t>> m_unrecorded;
    // The directories from "/" down to the base, the base last (its owner and mode are
    // read again for each item).
    std::vector<level> m_baseLevels;
    boost::optional<uid_t> m_confinedTo;
    walk_seams m_seams;
};

}}}  // namespace larkspan::common::filerestore

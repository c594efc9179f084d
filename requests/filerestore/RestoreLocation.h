// The base directory of a file restore, held open, and the way down to an item's place
// below it: every step below the base is taken on directory descriptors with *at() calls
// that never let the kernel follow a symbolic link. The host's own links among an item's
// parents are followed by hand, inside the base, so nothing a restore writes leaves it.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "engine/DeviceReaderWriter.h"

namespace larkspan { namespace common { namespace filerestore {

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

class restore_location {
public:
    // Opens the base directory (a symbolic link naming the base is followed: the base is
    // the request's choice). Throws boost::system::system_error when it cannot be opened.
    // Links made from now on are never followed.
    explicit restore_location(const boost::filesystem::path& base);

    const boost::filesystem::path& path() const { return m_path; }

    // The components of an item path below the base: empty and "." components are dropped,
    // a leading "/" only joins the path below the base. A ".." component or a NUL byte is
    // refused with std::runtime_error.
    static std::vector<std::string> components(const std::string& itemPath);

    // Opens the directories that lead to the item's place, creating the missing ones (with
    // the process's default mode and owner). A symbolic link among them is followed only
    // when it is the host's own: it existed before the location was opened, this restore
    // did not make it, and it is owned by root or by the owner of the directory holding it.
    // Its target is resolved inside the base (an absolute one from the base, ".." never
    // above it) and must exist. Past a link of an ordinary user, nothing is made in a
    // directory that user does not own. Any other link, or a component that is not a
    // directory, is refused with std::runtime_error; system failures throw
    // boost::system::system_error. The item's own last component is never examined here.
    restore_target open_parent(const std::string& itemPath) const;

    // Marks the symbolic link just made at `name` in `dirfd` as this restore's own.
    void note_made_link(int dirfd, const std::string& name);

private:
    // The target of the link `name` in `dirfd`, when it may be followed (see open_parent);
    // `owner` gets the link's owner.
    std::string followable_target(int dirfd, const std::string& name, const boost::filesystem::path& where,
                                  uid_t& owner) const;

    boost::filesystem::path m_path;
    fd_holder m_fd;
    struct timespec m_start {};
    std::set<std::pair<dev_t, ino_t>> m_madeLinks;
};

}}}  // namespace larkspan::common::filerestore

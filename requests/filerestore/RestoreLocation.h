// The base directory of a file restore, held open, and the way down to an item's place
// below it: every step below the base is taken on directory descriptors with *at() calls
// that never follow a symbolic link, so nothing a restore writes can leave the base.
#pragma once

#include <string>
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
    explicit restore_location(const boost::filesystem::path& base);

    const boost::filesystem::path& path() const { return m_path; }

    // The components of an item path below the base: empty and "." components are dropped,
    // a leading "/" only joins the path below the base. A ".." component or a NUL byte is
    // refused with std::runtime_error.
    static std::vector<std::string> components(const std::string& itemPath);

    // Opens the directories that lead to the item's place, creating the missing ones (with
    // the process's default mode and owner). A component that is a symbolic link, or that
    // is not a directory, is refused with std::runtime_error; system failures throw
    // boost::system::system_error.
    restore_target open_parent(const std::string& itemPath) const;

private:
    boost::filesystem::path m_path;
    fd_holder m_fd;
};

}}}  // namespace larkspan::common::filerestore

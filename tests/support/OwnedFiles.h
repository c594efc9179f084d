// Links and directories of a given owner, for tests of what other users may put in a path.
#pragma once

#include <string>
#include <sys/types.h>
#include <boost/filesystem/path.hpp>

namespace kyt { namespace test {

// A symbolic link at `at` to `target`, owned by `owner` (user and group).
void OwnedLink(const std::string& target, const boost::filesystem::path& at, uid_t owner = 0);
// A directory (with its parents) of the given mode, owned by `owner` (user and group).
void OwnedDir(const boost::filesystem::path& p, mode_t mode = 0755, uid_t owner = 0);

}}  // namespace kyt::test

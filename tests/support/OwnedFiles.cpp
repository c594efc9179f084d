/*
 * Makes links and directories for a given owner; each failed step ends the helper with a fatal
 * test failure.
 */
#include "tests/support/OwnedFiles.h"

#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace kyt { namespace test {

void OwnedLink(const std::string& target, const boost::filesystem::path& at, uid_t owner) {
    ASSERT_EQ(0, ::symlink(target.c_str(), at.c_str())) << at;
    // lchown changes the link itself, where chown would follow it to the target.
    ASSERT_EQ(0, ::lchown(at.c_str(), owner, owner)) << at;
}

void OwnedDir(const boost::filesystem::path& p, mode_t mode, uid_t owner) {
    boost::filesystem::create_directories(p);
    ASSERT_EQ(0, ::chown(p.c_str(), owner, owner)) << p;
    ASSERT_EQ(0, ::chmod(p.c_str(), mode)) << p;
}

}}  // namespace kyt::test

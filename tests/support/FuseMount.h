// FUSE mounts of the project's test file system (tools/testfuse) for tests of mounts the
// agent did not make: one an unprivileged user makes through fusermount3 in a directory of
// that user's below /tmp (with allow_other where UserAllowOther lets users ask for it), or
// one root makes with allow_other (that never answers, or reports another owner). The tests
// keep them in a mount namespace of their own (PrivateMounts), so that no other process of
// the host meets them. Such a namespace holds a copy of every mount the host had when it was
// made; where the host's mounts are private, those copies keep their devices in use until the
// test ends, so these tests run alone (tests/integration/RunAlone.cmake).
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/filesystem/path.hpp>

#include "tests/support/TestSupport.h"

namespace kyt { namespace test {

// The user the FUSE mounts of the tests belong to (nobody).
const uid_t kFuseUser = 65534;

// Why FUSE mounts cannot be made here (no /dev/fuse, no fusermount3, the test file system not
// built); empty when they can.
std::string FuseMissing();

// Moves this process, and the children it starts afterwards, into a mount namespace of its
// own whose mounts never reach the host (it receives the host's later mounts only where they
// are shared).
void PrivateMounts();

// A directory of the user directly below /tmp (mode 0755); removed at the end, after every
// mount below it is gone.
class UserDir {
public:
    explicit UserDir(uid_t owner = kFuseUser);
    ~UserDir();
    UserDir(const UserDir&) = delete;
    UserDir& operator=(const UserDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& rel) const { return m_path / rel; }
    // A directory below it (with its parents), owned by the user.
    fs::path Make(const std::string& rel) const;

private:
    fs::path m_path;
    uid_t m_owner;
};

// Until its end, in the test's own mount namespace (PrivateMounts), /etc/fuse.conf is a copy
// that holds user_allow_other, bound over it: users may mount with allow_other. The host's
// file stays as it is.
class UserAllowOther {
public:
    UserAllowOther();
    ~UserAllowOther();
    UserAllowOther(const UserAllowOther&) = delete;
    UserAllowOther& operator=(const UserAllowOther&) = delete;

private:
    std::unique_ptr<TempDir> m_dir;
};

// How the test file system is mounted and what it reports.
struct FuseOptions {
    uid_t owner = kFuseUser;  // who mounts it (through fusermount3; root mounts with allow_other)
    bool hang = false;        // no request is ever answered
    bool allowOther = false;  // a user's mount others may enter (needs UserAllowOther)
    std::string link;         // the target of a link "x" in its root, reported root's as the root is
    // Everything reported as this user's, and links and files may be made in its root.
    uid_t reportedOwner = 0;
};

// The test file system mounted on `dir` under the source name `fsname`. The end kills its
// process and detaches the mount wherever it lies by then.
class FuseMount {
public:
    FuseMount(const fs::path& dir, const std::string& fsname, const FuseOptions& options);
    FuseMount(const fs::path& dir, const std::string& fsname, uid_t owner = kFuseUser, bool hang = false);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    // The mount is still in the table (wherever it was moved), and where.
    bool Mounted() const;
    std::string Point() const;

private:
    fs::path m_bin;  // its program, copied where the user can run it, and its output
    std::unique_ptr<ChildProcess> m_process;
    std::string m_id;  // the mount's id in /proc/self/mountinfo
};

}}  // namespace kyt::test

#define KYT_REQUIRE_FUSE()                                                           \
    do {                                                                             \
        KYT_REQUIRE_LOOP();                                                          \
        const std::string fuse_ = ::kyt::test::FuseMissing();                        \
        if (!fuse_.empty()) GTEST_SKIP() << "skipped: " << fuse_;                    \
    } while (0)

/*
 * Exercises the POSIX file layer on ordinary files: describing and opening objects, removing trees
 * under a policy, setting file times and small queries. Most open tests go through the Open helper
 * on a fixture holding several kinds of object; the removal tests build larger trees and read a
 * Recorder afterwards to see what the walk asked, removed and failed on. Objects are described in
 * a variant, so the tests check which alternative it holds before or while reading its fields.
 * Several results also come through errno, which must be read before another call can change it.
 */
#include "common/OslibFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <vector>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
namespace of = oslib::file;
using namespace oslib::file::enums;
using kyt::test::TempDir;
using kyt::test::WriteFile;

namespace {

typedef of::posix::object<fs::path>::type Object;
typedef of::posix::object_info<fs::path, of::posix::file_tag> FileInfo;
typedef of::posix::object_info<fs::path, of::posix::directory_tag> DirInfo;
typedef of::posix::object_info<fs::path, of::posix::symlink_tag> LinkInfo;
typedef of::posix::object_info<fs::path, of::posix::device_tag> DeviceInfo;
typedef of::posix::object_info<fs::path, of::posix::node_tag> NodeInfo;
typedef of::posix::object_info<fs::path, of::posix::unknown_tag> UnknownInfo;

// Positions of the alternatives inside the Object variant, as which() returns them. They must
// follow the order of the variant's types.
enum Which { kFile = 0, kUnknown = 1, kDirectory = 2, kSymlink = 3, kDevice = 4, kNode = 5 };

// A failed ASSERT in a void helper leaves the helper only; the calling test goes on with the
// failure recorded.
void MakeFifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }

// bind is what creates the socket's entry in the file system, and closing the descriptor leaves
// that entry in place. The zeroed address keeps sun_path terminated, so p has to fit in that field
// with one byte to spare.
void MakeSocket(const fs::path& p) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(s);
}

// Uses EXPECT and not ASSERT because ASSERT needs a function that returns void. On failure the
// caller gets a zeroed structure.
struct stat LStat(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

int AccessMode(const boost::iostreams::file_descriptor& fd) { return ::fcntl(fd.handle(), F_GETFL) & O_ACCMODE; }

// Fixes the share mode so that the tests name only what they vary. A null fd asks for a check and
// description without a descriptor; a null info leaves out the description.
bool Open(const fs::path& p, open_type type, create_access access, create_flags flags, link_behavior link,
          boost::iostreams::file_descriptor* fd, Object* info = nullptr) {
    return of::open_object(p, type, access, share_read, flags, link, fd, info);
}

// One of every kind of object, and a directory outside the tree for links to point into.
class OslibTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The content is 7 bytes long, and the reads further down count on that number.
        WriteFile(dir / "file", "content");
        fs::create_directory(dir / "dir");
        // A relative target is resolved from the link's own directory, so this reaches the file
        // beside it.
        fs::create_symlink("file", dir / "link");
        fs::create_symlink("missing", dir / "dangling");
        MakeFifo(dir / "fifo");
        MakeSocket(dir / "socket");
    }
    TempDir dir;
};

TEST_F(OslibTree, DescribesEachKindWithoutFollowingLinks) {
    struct Case {
        std::string name;
        int which;
    };
    const std::vector<Case> cases = {{"file", kFile},    {"dir", kDirectory}, {"link", kSymlink},
                                     {"dangling", kSymlink}, {"fifo", kNode}, {"socket", kNode}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Object info;
        // With no descriptor asked for, links and sockets can be described even though opening
        // them fails.
        ASSERT_TRUE(Open(dir / c.name, open_any, access_read, flags_none, link_no_follow, nullptr, &info));
        EXPECT_EQ(info.which(), c.which);
        const struct stat st = LStat(dir / c.name);
        // The alternatives share a base class, so one visitor can hand out the common fields. The
        // spelled-out return type makes it a reference into info; a deduced type would copy the
        // object.
        const auto& base = boost::apply_visitor(
            [](const auto& o) -> const of::posix::object_info_base<fs::path>& { return o; }, info);
        EXPECT_EQ(base.path, dir / c.name);
        EXPECT_EQ(base.inode, st.st_ino);  // the link's own inode, not its target's
        EXPECT_EQ(base.link_count, static_cast<int>(st.st_nlink));
        EXPECT_EQ(of::is_redirected_path(info), c.which == kSymlink);
    }
    Object info;
    ASSERT_TRUE(Open(dir / "link", open_any, access_read, flags_none, link_no_follow, nullptr, &info));
    EXPECT_EQ(boost::get<LinkInfo>(info).target, fs::path("file"));
    ASSERT_TRUE(Open(dir / "dangling", open_any, access_read, flags_none, link_no_follow, nullptr, &info));
    EXPECT_EQ(boost::get<LinkInfo>(info).target, fs::path("missing"));
    ASSERT_TRUE(Open(dir / "fifo", open_any, access_read, flags_none, link_no_follow, nullptr, &info));
    EXPECT_TRUE(boost::get<NodeInfo>(info).fifo);
    ASSERT_TRUE(Open(dir / "socket", open_any, access_read, flags_none, link_no_follow, nullptr, &info));
    EXPECT_FALSE(boost::get<NodeInfo>(info).fifo);

    ASSERT_TRUE(Open("/dev/null", open_any, access_read_write, flags_none, link_no_follow, nullptr, &info));
    const DeviceInfo& dev = boost::get<DeviceInfo>(info);
    // Linux gives /dev/null the fixed character device number 1:3, so these values do not depend
    // on the machine.
    EXPECT_EQ(dev.major_number, 1);
    EXPECT_EQ(dev.minor_number, 3);
    EXPECT_FALSE(dev.block_device);

    // A default description is an empty file description.
    Object fresh;
    // A boost::variant default-constructs its first alternative, which is why the file description
    // has to stay first.
    EXPECT_EQ(fresh.which(), kFile);
    EXPECT_TRUE(boost::get<FileInfo>(fresh).path.empty());
}

TEST_F(OslibTree, MissingObjectsAnswerFalse) {
    boost::iostreams::file_descriptor fd;
    Object info;
    // Cleared first, so that ENOENT below must come from this call.
    errno = 0;
    EXPECT_FALSE(Open(dir / "missing", open_any, access_read, flags_none, link_no_follow, &fd, &info));
    EXPECT_EQ(errno, ENOENT);
    // Here a parent in the path is a regular file, which the system reports as ENOTDIR. That
    // counts as absence too and must not throw.
    EXPECT_FALSE(Open(dir / "file" / "below", open_any, access_read, flags_none, link_no_follow, &fd, &info));
    EXPECT_FALSE(fd.is_open());
    EXPECT_EQ(info.which(), kFile);  // untouched
    // Followed on request, a dangling link is absent.
    EXPECT_FALSE(Open(dir / "dangling", open_any, access_read, flags_none, link_follow, &fd, &info));
}

TEST_F(OslibTree, ExaminationFailuresOtherThanAbsenceThrow) {
    // 300 characters exceed the 255-byte limit for one name, so the lookup fails with
    // ENAMETOOLONG. That does not say whether the object exists, hence an exception and not false.
    const fs::path tooLong = dir / std::string(300, 'x');
    EXPECT_THROW(Open(tooLong, open_any, access_read, flags_none, link_no_follow, nullptr, nullptr),
                 boost::system::system_error);
    EXPECT_FALSE(of::exists(tooLong));  // never throws
}

TEST_F(OslibTree, OpenTypeTests) {
    boost::iostreams::file_descriptor fd;
    errno = 0;
    EXPECT_FALSE(Open(dir / "file", open_directory, access_read, flags_none, link_no_follow, &fd));
    // The object exists, so the caller can tell a wrong kind from absence only through errno:
    // ENOTDIR or EISDIR here, ENOENT for a missing object.
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(Open(dir / "fifo", open_directory, access_read, flags_none, link_no_follow, nullptr));
    EXPECT_FALSE(Open(dir / "dir", open_non_directory, access_read, flags_none, link_no_follow, &fd));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(fd.is_open());

    Object info;
    EXPECT_TRUE(Open(dir / "dir", open_directory, access_read, flags_none, link_no_follow, &fd, &info));
    EXPECT_EQ(info.which(), kDirectory);
    // A link is accepted where a directory is asked for, and described, not followed.
    EXPECT_TRUE(Open(dir / "link", open_directory, access_read, flags_none, link_no_follow, nullptr, &info));
    EXPECT_EQ(info.which(), kSymlink);
    EXPECT_TRUE(Open(dir / "file", open_non_directory, access_read, flags_none, link_no_follow, nullptr, &info));
    EXPECT_TRUE(Open(dir / "dir", open_any, access_read, flags_none, link_no_follow, nullptr, &info));
}

TEST_F(OslibTree, AccessSelectsTheOpenMode) {
    // access_none still yields a readable descriptor, since POSIX has no mode without access.
    const std::vector<std::pair<create_access, int>> cases = {
        {access_none, O_RDONLY}, {access_read, O_RDONLY}, {access_write, O_WRONLY}, {access_read_write, O_RDWR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        boost::iostreams::file_descriptor fd;
        ASSERT_TRUE(Open(dir / "file", open_any, c.first, flags_none, link_no_follow, &fd));
        EXPECT_EQ(AccessMode(fd), c.second);
        // Close-on-exec keeps the descriptor from leaking into programs started later.
        EXPECT_TRUE(::fcntl(fd.handle(), F_GETFD) & FD_CLOEXEC);
    }
    // A directory is always opened read-only.
    boost::iostreams::file_descriptor fd;
    Object info;
    // The system refuses to open a directory for writing with EISDIR, so the requested read-write
    // access has to be lowered for the open to succeed.
    ASSERT_TRUE(Open(dir / "dir", open_any, access_read_write, flags_none, link_no_follow, &fd, &info));
    EXPECT_EQ(AccessMode(fd), O_RDONLY);
    EXPECT_EQ(boost::get<DirInfo>(info).inode, LStat(dir / "dir").st_ino);
}

TEST_F(OslibTree, DescriptorLivesUntilItsLastCopy) {
    int handle = -1;
    {
        boost::iostreams::file_descriptor outer;
        {
            boost::iostreams::file_descriptor fd;
            ASSERT_TRUE(Open(dir / "file", open_any, access_read, flags_none, link_no_follow, &fd));
            handle = fd.handle();
            // Copies share one underlying handle. When fd goes out of scope the handle must stay
            // open, because outer still refers to it.
            outer = fd;
        }
        EXPECT_NE(::fcntl(handle, F_GETFD), -1);
        // Zeroed and larger than the 7 bytes read, so the text is terminated when it is turned
        // into a string.
        char buf[16] = {};
        EXPECT_EQ(::pread(outer.handle(), buf, sizeof buf, 0), 7);
        EXPECT_EQ(std::string(buf), "content");
    }
    // The raw number is tested right after the last copy is gone. Opening something in between
    // could reuse the number and hide a close that did happen.
    EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OslibTree, FailedOpensAnswerFalseWithErrno) {
    struct Case {
        std::string name;
        create_access access;
        int error;
    };
    // A link is never opened through unless following is asked for; a socket cannot be opened;
    // a FIFO without a reader cannot be opened for writing without blocking.
    const std::vector<Case> cases = {{"link", access_read, ELOOP},
                                     {"dangling", access_read, ELOOP},
                                     {"socket", access_read, ENXIO},
                                     {"fifo", access_write, ENXIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::iostreams::file_descriptor fd;
        Object info;
        errno = 0;
        EXPECT_FALSE(Open(dir / c.name, open_any, c.access, flags_none, link_no_follow, &fd, &info));
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(fd.is_open());
    }
}

TEST_F(OslibTree, FollowsLinksOnlyWhenAsked) {
    boost::iostreams::file_descriptor fd;
    Object info;
    ASSERT_TRUE(Open(dir / "link", open_any, access_read, flags_none, link_follow, &fd, &info));
    EXPECT_EQ(info.which(), kFile);
    // The inode is the target's, so the description belongs to the object that was opened and not
    // to the link.
    EXPECT_EQ(boost::get<FileInfo>(info).inode, LStat(dir / "file").st_ino);
    char buf[16] = {};
    EXPECT_EQ(::read(fd.handle(), buf, sizeof buf), 7);
}

TEST_F(OslibTree, OpeningAFifoNeverBlocks) {
    // The open runs in its own thread, so one that blocks becomes a test failure after the wait
    // and does not hang the program.
    auto opened = std::async(std::launch::async, [this] {
        boost::iostreams::file_descriptor fd;
        const bool ok = Open(dir / "fifo", open_any, access_read, flags_none, link_no_follow, &fd);
        return std::make_pair(ok, fd);
    });
    if (opened.wait_for(std::chrono::milliseconds(kyt::test::kEventWaitMs)) != std::future_status::ready) {
        // Release the blocked open so the test can end.
        const int w = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        opened.wait();
        if (w >= 0) ::close(w);
        FAIL() << "opening a FIFO without a writer blocked";
    }
    auto result = opened.get();
    ASSERT_TRUE(result.first);
    // The descriptor blocks as usual once open.
    EXPECT_EQ(::fcntl(result.second.handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(OslibTree, WidePaths) {
    // The files are created through UTF-8 paths and then opened through wide ones, so both
    // conversions have to agree on the accented letters.
    const std::wstring base = UtfConverter::FromUtf8(dir.path().string());
    const std::wstring name = base + L"/d\u00e9j\u00e0";
    WriteFile(fs::path(UtfConverter::ToUtf8(name)), "x");
    fs::create_symlink(UtfConverter::ToUtf8(L"d\u00e9j\u00e0"), dir / "wlink");

    typedef of::posix::object<std::wstring>::type WObject;
    WObject info;
    boost::iostreams::file_descriptor fd;
    ASSERT_TRUE(of::open_object(name, open_any, access_read, share_none, flags_none, link_no_follow, &fd, &info));
    EXPECT_EQ((boost::get<of::posix::object_info<std::wstring, of::posix::file_tag>>(info).path), name);
    ASSERT_TRUE(
        of::open_object(base + L"/wlink", open_any, access_read, share_none, flags_none, link_no_follow, nullptr, &info));
    EXPECT_EQ((boost::get<of::posix::object_info<std::wstring, of::posix::symlink_tag>>(info).target),
              std::wstring(L"d\u00e9j\u00e0"));
    EXPECT_TRUE(of::exists(name));

    // A link whose text is not UTF-8 cannot be described as a wide path.
    fs::create_symlink(std::string("bad\xff"), dir / "badlink");
    try {
        of::open_object(base + L"/badlink", open_any, access_read, share_none, flags_none, link_no_follow, nullptr,
                        &info);
        FAIL() << "expected a system error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EILSEQ);
    }

    // Removes the temporary directory itself. The badlink entry goes as well, since removal needs
    // its name and not its target.
    of::remove_object(base, link_no_follow);
    EXPECT_FALSE(fs::exists(dir.path()));
}

TEST(OslibRemove, WideWalkLeavesNamesItCannotHold) {
    TempDir dir;
    fs::create_directories(dir / "w");
    // Here the name itself is not UTF-8, so a wide walk cannot express its path. The file stays,
    // its directory stays with it, and the walk still removes the sibling without throwing.
    WriteFile(dir / "w" / std::string("bad\xff"), "x");
    WriteFile(dir / "w" / "good", "x");
    of::remove_object(UtfConverter::FromUtf8((dir / "w").string()), link_no_follow);
    EXPECT_TRUE(fs::exists(dir / "w" / std::string("bad\xff")));
    EXPECT_FALSE(fs::exists(dir / "w" / "good"));
}

// A policy that records what it hears, for use through boost::ref.
struct Recorder {
    std::string snapshot_device_path;
    // Paths for which should_remove answers no.
    std::set<fs::path> declined;
    // Mutable because should_remove is const but has to note each question.
    mutable std::vector<fs::path> asked;
    std::vector<fs::path> removed;
    std::vector<std::string> errors;  // "path|operation|message"

    bool should_remove(const fs::path& p) const {
        asked.push_back(p);
        return declined.count(p) == 0;
    }
    void success(const fs::path& p) { removed.push_back(p); }
    void error(const fs::path& p, const std::string& op, boost::system::error_code ec) {
        errors.push_back(p.string() + "|" + op + "|" + ec.message());
    }
    // For failures described by a text in place of an error code.
    void error(const fs::path& p, const std::string& op, std::string message) {
        errors.push_back(p.string() + "|" + op + "|" + message);
    }
};

// Builds the expected text from the same error category, so the tests do not depend on the
// platform's wording.
std::string ErrorText(int err) { return boost::system::error_code(err, boost::system::system_category()).message(); }

// A tree of every kind of object, with links pointing out of it.
void BuildTree(const fs::path& top, const fs::path& outside) {
    // Creates top as well, so the caller only has to choose its path. With top the tree has 13
    // objects.
    fs::create_directories(top / "a" / "b" / "c");
    fs::create_directories(top / "empty");
    WriteFile(top / "f1", "1");
    WriteFile(top / "a" / "f2", "2");
    WriteFile(top / "a" / "b" / "c" / "f3", "3");
    // If the walk followed this link it would empty the outside directory; the callers that put a
    // file there check that it survives.
    fs::create_symlink(outside, top / "a" / "to_outside_dir");
    fs::create_symlink(outside / "keep", top / "a" / "b" / "to_outside_file");
    fs::create_symlink("nowhere", top / "dangling");
    MakeFifo(top / "a" / "fifo");
    MakeSocket(top / "a" / "b" / "sock");
}

TEST(OslibRemove, DefaultPolicyRemovesTheTreeAndNeverFollowsLinks) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    WriteFile(dir / "outside" / "keep", "keep");
    BuildTree(dir / "top", dir / "outside");

    of::remove_object(dir / "top", link_no_follow);
    // symlink_status looks at the entry itself. Plain exists on a path follows links and would
    // call a left-over dangling link gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top")));
    EXPECT_EQ(kyt::test::ReadFile(dir / "outside" / "keep"), "keep");

    // Single objects of every kind.
    WriteFile(dir / "file", "x");
    fs::create_symlink("outside", dir / "link");
    MakeFifo(dir / "fifo");
    // The outside directory still contains a file, so this loop covers a non-empty directory along
    // with the single objects.
    for (const char* name : {"file", "link", "fifo", "outside"}) {
        of::remove_object(dir / name, link_no_follow);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    }
}

TEST(OslibRemove, PolicyHearsEveryRemovalDepthFirst) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    WriteFile(dir / "outside" / "keep", "keep");
    BuildTree(dir / "top", dir / "outside");
    std::set<fs::path> all;
    // This iterator does not go into linked directories by default, so the set holds the links but
    // nothing behind them. It also leaves out its starting directory, which is added below.
    for (fs::recursive_directory_iterator it(dir / "top"), end; it != end; ++it) all.insert(it->path());
    all.insert(dir / "top");

    Recorder rec;
    // Passing a reference matters: a copied recorder would take the reports with it and leave rec
    // empty.
    of::remove_object(dir / "top", link_no_follow, boost::ref(rec), true);
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    EXPECT_EQ(rec.asked, std::vector<fs::path>{dir / "top"});  // only the top object is asked
    EXPECT_EQ(std::set<fs::path>(rec.removed.begin(), rec.removed.end()), all);
    // Comparing sets hides repeats, so the equal count proves that no object was reported twice.
    EXPECT_EQ(rec.removed.size(), all.size());
    // Everything below a directory is reported before the directory.
    std::map<fs::path, size_t> position;
    for (size_t i = 0; i < rec.removed.size(); ++i) position[rec.removed[i]] = i;
    // Climbs from each path to the temporary directory, which is the parent of top and ends the
    // loop. For top/a/b/c/f3 this requires the file to come before c, b, a and top.
    for (const fs::path& p : all)
        for (fs::path parent = p.parent_path(); parent != dir.path(); parent = parent.parent_path())
            EXPECT_LT(position[p], position[parent]) << p << " before " << parent;
    EXPECT_EQ(rec.removed.back(), dir / "top");
}

TEST(OslibRemove, TestFlagAsksAboutTheTopObjectOnly) {
    TempDir dir;
    BuildTree(dir / "top", dir.path());
    Recorder rec;
    // Declining top alone protects f1, because the walk never gets that far. A refusal by the
    // policy is not an error, so that list stays empty too.
    rec.declined = {dir / "top", dir / "top" / "f1"};
    of::remove_object(dir / "top", link_no_follow, boost::ref(rec), true);
    EXPECT_TRUE(fs::exists(dir / "top" / "f1"));
    EXPECT_TRUE(rec.removed.empty());
    EXPECT_TRUE(rec.errors.empty());

    // Without the test, nothing is asked and the declined names below go too.
    rec.asked.clear();
    // The declined set is unchanged; the last argument alone decides whether should_remove is
    // consulted.
    of::remove_object(dir / "top", link_no_follow, boost::ref(rec), false);
    EXPECT_TRUE(rec.asked.empty());
    EXPECT_FALSE(fs::exists(dir / "top"));
}

TEST(OslibRemove, FailuresGoToThePolicy) {
    TempDir dir;
    Recorder rec;
    of::remove_object(dir / "missing", link_no_follow, boost::ref(rec), true);
    EXPECT_EQ(rec.errors, std::vector<std::string>{(dir / "missing").string() + "|getting file status|" +
                                                   ErrorText(ENOENT)});

    rec.errors.clear();
    // When the snapshot device cannot be identified nothing may be removed, because the device
    // check has nothing to compare with. The error carries the device's path and not the object's.
    rec.snapshot_device_path = (dir / "no-such-device").string();
    WriteFile(dir / "f", "x");
    of::remove_object(dir / "f", link_no_follow, boost::ref(rec), true);
    EXPECT_EQ(rec.errors, std::vector<std::string>{rec.snapshot_device_path +
                                                   "|getting device ID from snapshot device|" + ErrorText(ENOENT)});
    // A device path that names no block device is refused too.
    rec.errors.clear();
    // This is a character device: its status can be read, but it fails the block device test with
    // ENOTBLK.
    rec.snapshot_device_path = "/dev/null";
    of::remove_object(dir / "f", link_no_follow, boost::ref(rec), true);
    EXPECT_EQ(rec.errors, std::vector<std::string>{"/dev/null|getting device ID from snapshot device|" +
                                                   ErrorText(ENOTBLK)});
    EXPECT_TRUE(fs::exists(dir / "f"));
}

TEST(OslibRemove, FollowingLinksRemovesTargetsAndEnds) {
    TempDir dir;
    fs::create_directories(dir / "top");
    WriteFile(dir / "target", "t");
    // Relative to top, so it means the target beside top. Resolving it from the working directory
    // would miss the file.
    fs::create_symlink("../target", dir / "top" / "rel");
    fs::create_directories(dir / "loop");
    fs::create_symlink(dir / "loop", dir / "loop" / "back");  // points at the tree being removed
    fs::create_symlink("b", dir / "a");                      // a -> b -> a
    fs::create_symlink("a", dir / "b");

    Recorder rec;
    // With link_follow, both the link and what it points to are removed, even though the target
    // lies outside top.
    of::remove_object(dir / "top", link_follow, boost::ref(rec), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top")));
    EXPECT_TRUE(rec.errors.empty());

    // The link leads back into the directory being walked, so the walk has to end although
    // following it finds the same tree again. Only the outcome is checked here, not the errors,
    // which are cleared before the next case.
    of::remove_object(dir / "loop", link_follow, boost::ref(rec), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "loop")));

    rec.errors.clear();
    // Starting at a, the chain leads to b and back to a. Both links must be gone at the end, and
    // the call must return.
    of::remove_object(dir / "a", link_follow, boost::ref(rec), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "b")));
}

TEST(OslibTimes, TimevalConversion) {
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    struct Case {
        std::string time;
        long sec;
        long usec;
    };
    // Times before 1970 round down, so that the microseconds stay non-negative: a quarter second
    // past 23:59:59 is -0.75 s, stored as -1 s plus 250000 us. The 1601 row is 134774 days of
    // 86400 s before 1970.
    const std::vector<Case> cases = {{"1970-01-01 00:00:00", 0, 0},
                                     {"1970-01-01 00:00:01.5", 1, 500000},
                                     {"2011-03-07 09:05:31.000001", 1299488731, 1},
                                     {"1969-12-31 23:59:59.25", -1, 250000},
                                     {"1601-01-01 00:00:00", -11644473600L, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        timeval tv{};
        EXPECT_TRUE(of::api::set_timeval_struct(tv, time_from_string(c.time)));
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
    timeval tv{};
    EXPECT_FALSE(of::api::set_timeval_struct(tv, ptime(boost::posix_time::not_a_date_time)));
    EXPECT_EQ(boost::posix_time::ptime(oslib::time::windows_epoch_base), time_from_string("1601-01-01 00:00:00"));
}

TEST(OslibTimes, SetsTimesToTheMicrosecondThroughLinks) {
    using boost::posix_time::time_from_string;
    TempDir dir;
    WriteFile(dir / "file", "x");
    fs::create_directory(dir / "dir");
    fs::create_symlink("file", dir / "link");
    // The second time becomes the modification time and the third the access time. The first has
    // no counterpart in the checks below.
    const of::timestamp ts(time_from_string("2001-01-01 00:00:00"), time_from_string("2011-03-07 09:05:31.123456"),
                           time_from_string("2012-04-08 10:06:32.654321"));
    auto check = [](const fs::path& p, long mtime, long mus, long atime, long aus) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, mtime) << p;
        // The file system keeps nanoseconds while the times are set in microseconds, so the last
        // three digits are dropped before comparing.
        EXPECT_EQ(st.st_mtim.tv_nsec / 1000, mus) << p;
        EXPECT_EQ(st.st_atim.tv_sec, atime) << p;
        EXPECT_EQ(st.st_atim.tv_nsec / 1000, aus) << p;
    };
    // Seconds since 1970 for 2011-03-07 09:05:31 and 2012-04-08 10:06:32, both read as UTC.
    const long m = 1299488731, a = 1333879592;

    // Taken before the call, so that a change to the link itself can be told from a change to its
    // target.
    const long linkMtime = LStat(dir / "link").st_mtim.tv_sec;
    EXPECT_TRUE(of::set_filetimes(dir / "link", ts));
    check(dir / "file", m, 123456, a, 654321);
    EXPECT_EQ(LStat(dir / "link").st_mtim.tv_sec, linkMtime);  // the link itself is left alone

    EXPECT_TRUE(of::set_filetimes(dir / "dir", ts));
    check(dir / "dir", m, 123456, a, 654321);

    WriteFile(dir / "other", "y");
    boost::iostreams::file_descriptor fd;
    // Write access is enough here: the times are set through the descriptor, without going back to
    // the path.
    ASSERT_TRUE(of::open_object(dir / "other", open_any, access_write, share_none, flags_none, link_no_follow, &fd,
                                static_cast<Object*>(nullptr)));
    EXPECT_TRUE(of::set_filetimes(fd, ts));
    check(dir / "other", m, 123456, a, 654321);

    // A time that is not a date leaves that time as it is.
    const of::timestamp partial(ts.change(), boost::posix_time::ptime(boost::posix_time::not_a_date_time),
                                time_from_string("2000-01-01 00:00:00"));
    EXPECT_TRUE(of::set_filetimes(fd, partial));
    // The modification time still has its earlier value, while the access time moved to 946684800,
    // the start of 2000 in UTC.
    check(dir / "other", m, 123456, 946684800, 0);

    // Failures for non-directories are not reported; unreadable status throws.
    EXPECT_FALSE(of::set_filetimes(dir / "missing", ts));
    EXPECT_THROW(of::set_filetimes(dir / std::string(300, 'x'), ts), boost::filesystem::filesystem_error);
}

// Log target that keeps each text, so that a test can check what was logged.
struct Captured : ILogTarget {
    std::vector<std::string> lines;
    void Sync(const std::string& text, LogSeverity) override { lines.push_back(text); }
};
// Registers one target at the first call and returns the same one afterwards. It is never deleted,
// because the logger keeps the pointer beyond the end of a test.
Captured& ErrorLines() {
    static Captured* target = [] {
        auto* t = new Captured;
        logerrorXXX.add_target(t);
        return t;
    }();
    return *target;
}

TEST(OslibQueries, DeviceSizeOfANonDevice) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    boost::iostreams::file_descriptor closed;
    // The descriptor is closed, so a real request would fail; a null result pointer must return
    // before that.
    of::query_device_size(closed, nullptr);  // no request at all

    boost::iostreams::file_descriptor fd;
    ASSERT_TRUE(of::open_object(dir / "file", open_any, access_read, share_none, flags_none, link_no_follow, &fd,
                                static_cast<Object*>(nullptr)));
    // The target is shared by the whole program, so earlier lines have to be dropped. This call
    // also makes sure it is registered before the query logs.
    ErrorLines().lines.clear();
    unsigned long size = 42;
    try {
        of::query_device_size(fd, &size);
        FAIL() << "expected a system error";
    } catch (const boost::system::system_error& e) {
        // A regular file does not know this device request, and ioctl answers that with ENOTTY.
        EXPECT_EQ(e.code().value(), ENOTTY);
    }
    // The caller's value survives a failed query.
    EXPECT_EQ(size, 42u);
    ASSERT_EQ(ErrorLines().lines.size(), 1u);
    EXPECT_EQ(ErrorLines().lines[0], "Unable to fetch size of device in bytes (BLKGETSIZE64)\n");
}

TEST(OslibQueries, SmallQueries) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    fs::create_symlink("missing", dir / "dangling");
    EXPECT_TRUE(of::exists(dir / "file"));
    // A dangling link exists as an entry, so this differs from boost's exists, which looks at the
    // target.
    EXPECT_TRUE(of::exists(dir / "dangling"));
    EXPECT_TRUE(of::exists((dir / "dangling").string()));
    EXPECT_FALSE(of::exists(dir / "missing"));
    // A lone surrogate has no UTF-8 form, so the path cannot even be passed to the system.
    EXPECT_FALSE(of::exists(std::wstring(L"\xD800")));  // not encodable: false, no throw

    unsigned long id = 99;
    EXPECT_TRUE(of::api::get_device_id(std::string("/dev/null"), &id));
    EXPECT_EQ(id, static_cast<unsigned long>(makedev(1, 3)));
    EXPECT_TRUE(of::api::get_device_id(dir / "file", &id));
    // A regular file stands for no device, so the query succeeds with 0. The return value, and not
    // a zero ID, is what tells failure apart.
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(of::api::get_device_id(dir / "missing", &id));
    EXPECT_EQ(id, 0u);

    boost::iostreams::file_descriptor fd;
    ASSERT_TRUE(of::open_object(dir / "file", open_any, access_read, share_none, flags_none, link_no_follow, &fd,
                                static_cast<Object*>(nullptr)));
    // The second name is added after the open, so a count of 2 shows that the descriptor is
    // queried afresh.
    fs::create_hard_link(dir / "file", dir / "hard");
    unsigned int links = 0;
    unsigned long inode = 0;
    ASSERT_TRUE(of::query_inode(fd, links, inode));
    EXPECT_EQ(links, 2u);
    EXPECT_EQ(inode, LStat(dir / "file").st_ino);

    // The result is a bare number that no object owns, so the caller has to close it.
    const int dup = of::duplicate_handle(fd);
    ASSERT_GE(dup, 0);
    EXPECT_NE(dup, fd.handle());
    EXPECT_TRUE(::fcntl(dup, F_GETFD) & FD_CLOEXEC);
    ::close(dup);
    EXPECT_NE(::fcntl(fd.handle(), F_GETFD), -1);  // the original stays open
    boost::iostreams::file_descriptor none;
    EXPECT_EQ(of::duplicate_handle(none), -1);

    // True means that something was created. The repeat finds it all there and returns false,
    // which is not an error.
    EXPECT_TRUE(of::create_directories(dir / "x" / "y" / "z"));
    EXPECT_FALSE(of::create_directories(dir / "x" / "y" / "z"));
    // A regular file stands where a directory is needed, and that is thrown and not returned as
    // false.
    EXPECT_THROW(of::create_directories(dir / "file" / "sub"), boost::filesystem::filesystem_error);

    errno = EACCES;
    EXPECT_EQ(oslib::error::get_last_error(), boost::system::error_code(EACCES, boost::system::system_category()));
    EXPECT_EQ(of::StringToPath<fs::path>::Convert("/a/b"), fs::path("/a/b"));
    // The two bytes C3 A9 are the UTF-8 form of U+00E9, so the three-byte string becomes two wide
    // characters.
    EXPECT_EQ(of::StringToPath<std::wstring>::Convert("/\xc3\xa9"), std::wstring(L"/\u00e9"));
}

}  // namespace

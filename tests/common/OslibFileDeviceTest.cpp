// The file layer on a real block device: a loop device with a mounted ext4 file system.
#include "common/OslibFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
namespace of = oslib::file;
using namespace oslib::file::enums;
using kyt::test::LoopDevice;
using kyt::test::RunOk;
using kyt::test::ScopedMount;
using kyt::test::TempDir;
using kyt::test::WriteFile;

namespace {

typedef of::posix::object<fs::path>::type Object;
typedef of::posix::object_info<fs::path, of::posix::device_tag> DeviceInfo;

// 64 MiB, or 67108864 bytes; the size queries on the loop device must return exactly this.
const unsigned long long kImageBytes = 64ull << 20;

// Removal policy that agrees to everything and keeps what it is told. The tests pass it through
// boost::ref, so the walk fills this object and not a copy.
struct Recorder {
    std::string snapshot_device_path;
    std::vector<fs::path> removed;
    std::vector<std::string> errors;  // "path|operation|message"

    bool should_remove(const fs::path&) const { return true; }
    void success(const fs::path& p) { removed.push_back(p); }
    void error(const fs::path& p, const std::string& op, boost::system::error_code ec) {
        errors.push_back(p.string() + "|" + op + "|" + ec.message());
    }
    // Takes refusals that come with a text of their own instead of a system error code, such as
    // the one for a file on the wrong device.
    void error(const fs::path& p, const std::string& op, std::string message) {
        errors.push_back(p.string() + "|" + op + "|" + message);
    }
};

std::string ErrorText(int err) { return boost::system::error_code(err, boost::system::system_category()).message(); }

// An ext4 image on a loop device, mounted.
class OslibLoop : public ::testing::Test {
protected:
    // Each step needs the one before: the image is formatted as a plain file, then attached to a
    // loop device, then mounted from that device.
    void SetUp() override {
        KYT_REQUIRE_LOOP();
        kyt::test::MakeSparseFile(dir / "image", kImageBytes);
        RunOk({"mkfs.ext4", "-q", "-F", (dir / "image").string()});
        loop.reset(new LoopDevice(dir / "image"));
        mount.reset(new ScopedMount(loop->path(), dir / "mnt"));
    }
    // Unmount first, since a mounted file system keeps its device busy. Resetting an empty pointer
    // does nothing, so this also works when SetUp stopped early.
    void TearDown() override {
        mount.reset();
        loop.reset();
    }
    fs::path mnt() const { return dir / "mnt"; }

    // Declared first and so destroyed last: the directory holds both the image behind the loop
    // device and the mount point.
    TempDir dir;
    std::unique_ptr<LoopDevice> loop;
    std::unique_ptr<ScopedMount> mount;
};

TEST_F(OslibLoop, OpensAndDescribesTheBlockDevice) {
    struct stat st {};
    ASSERT_EQ(::stat(loop->path().c_str(), &st), 0);

    // As the block backup opens a snapshot device: read, direct I/O.
    boost::iostreams::file_descriptor fd;
    Object info;
    ASSERT_TRUE(of::open_object(fs::path(loop->path()), open_any, access_read, share_read, flag_direct_io,
                                link_no_follow, &fd, &info));
    const DeviceInfo& dev = boost::get<DeviceInfo>(info);
    EXPECT_TRUE(dev.block_device);
    EXPECT_EQ(dev.major_number, static_cast<int>(major(st.st_rdev)));
    EXPECT_EQ(dev.minor_number, static_cast<int>(minor(st.st_rdev)));
    // The flags are read back from the kernel, which shows how the descriptor was really opened.
    // O_NONBLOCK must be off by the time the caller gets it.
    const int fl = ::fcntl(fd.handle(), F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(fl & O_DIRECT);
    EXPECT_FALSE(fl & O_NONBLOCK);
    // Direct I/O needs the buffer address, length and offset aligned to the device's blocks. All
    // three are multiples of 4096 here; the offset of 1 MiB is 256 times that.
    void* buf = nullptr;
    ASSERT_EQ(::posix_memalign(&buf, 4096, 4096), 0);
    EXPECT_EQ(::pread(fd.handle(), buf, 4096, 1024 * 1024), 4096);
    ::free(buf);
    EXPECT_EQ(of::query_device_size(fd), kImageBytes);

    // As the bare-metal restore opens its target: any, read-write, share 3, flags 27.
    boost::iostreams::file_descriptor target;
    ASSERT_TRUE(of::open_object(fs::path(loop->path()), open_any, access_read_write, create_share_level(3),
                                create_flags(27), link_no_follow, &target, static_cast<Object*>(nullptr)));
    // O_DIRECT is part of the mask, so equality with O_RDWR also proves that these flags do not
    // turn direct I/O on.
    EXPECT_EQ(::fcntl(target.handle(), F_GETFL) & (O_ACCMODE | O_DIRECT), O_RDWR);
    unsigned long size = 0;
    of::query_device_size(target, &size);
    EXPECT_EQ(size, kImageBytes);

    unsigned long id = 0;
    EXPECT_TRUE(of::api::get_device_id(loop->path(), &id));
    // The ID is the number of the device the node stands for (st_rdev), not of the file system
    // that holds the node (st_dev).
    EXPECT_EQ(id, static_cast<unsigned long>(st.st_rdev));
}

TEST_F(OslibLoop, RemovesOnlyWhatLiesOnTheSnapshotDevice) {
    fs::create_directories(mnt() / "tree" / "sub" / "deeper");
    WriteFile(mnt() / "tree" / "f1", "1");
    WriteFile(mnt() / "tree" / "sub" / "deeper" / "f2", "2");
    fs::create_symlink("/etc/hostname", mnt() / "tree" / "sub" / "link");

    // A device path that names another device: nothing is removed.
    kyt::test::MakeSparseFile(dir / "other-image", 1 << 20);
    // A bare loop device without a file system is enough, because only its device number is
    // compared with that of the tree.
    LoopDevice other(dir / "other-image");
    Recorder wrong;
    wrong.snapshot_device_path = other.path();
    of::remove_object(mnt() / "tree", link_no_follow, boost::ref(wrong), true);
    // One error for the top object and none for its contents: the refusal comes before the walk
    // goes down into the tree.
    EXPECT_EQ(wrong.errors, std::vector<std::string>{(mnt() / "tree").string() +
                                                     "|removing object|about to unlink a file that is NOT on the KYT "
                                                     "snapshot device!"});
    EXPECT_TRUE(wrong.removed.empty());
    EXPECT_TRUE(fs::exists(mnt() / "tree" / "sub" / "deeper" / "f2"));

    // The right device, named through a link: the whole tree goes.
    fs::create_symlink(loop->path(), dir / "devlink");
    Recorder right;
    right.snapshot_device_path = (dir / "devlink").string();
    of::remove_object(mnt() / "tree", link_no_follow, boost::ref(right), true);
    EXPECT_TRUE(right.errors.empty()) << right.errors.front();
    // The six are tree, sub, deeper, f1, f2 and the link. The link's target is not among them and
    // is checked below.
    EXPECT_EQ(right.removed.size(), 6u);
    EXPECT_FALSE(fs::exists(mnt() / "tree"));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
}

TEST_F(OslibLoop, ObjectsOnOtherDevicesAndFailuresStayAndTheWalkGoesOn) {
    fs::create_directories(mnt() / "tree" / "mounted");
    fs::create_directories(mnt() / "tree" / "stuck");
    WriteFile(mnt() / "tree" / "f1", "1");
    WriteFile(mnt() / "tree" / "stuck" / "immutable", "i");
    WriteFile(mnt() / "tree" / "stuck" / "plain", "p");
    // The immutable flag makes unlink fail with EPERM even for root, which gives a failure deep
    // inside the tree.
    RunOk({"chattr", "+i", (mnt() / "tree" / "stuck" / "immutable").string()});
    // A directory of the host's file system mounted inside the tree.
    fs::create_directories(dir / "host");
    WriteFile(dir / "host" / "keep", "keep");
    // The bind mount shows the host file system's device number at "mounted", so the device check
    // must be made again below the top object. As a local it is unmounted before TearDown, which
    // could not unmount the outer file system with this one still inside it.
    ScopedMount bind((dir / "host").string(), mnt() / "tree" / "mounted", "bind");

    Recorder rec;
    rec.snapshot_device_path = loop->path();
    of::remove_object(mnt() / "tree", link_no_follow, boost::ref(rec), true);
    RunOk({"chattr", "-i", (mnt() / "tree" / "stuck" / "immutable").string()});

    std::vector<std::string> errors = rec.errors;
    // Directory entries come in no fixed order, so the errors are sorted. A slash sorts before the
    // bar, which puts paths below a directory ahead of the directory itself.
    std::sort(errors.begin(), errors.end());
    const std::string tree = (mnt() / "tree").string();
    // One kept file shows up at each level above it: "immutable" stays, so "stuck" is not empty,
    // so "tree" is not empty. The siblings f1 and plain must still go.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          tree + "/mounted|removing object|about to unlink a file that is NOT on the KYT snapshot "
                                 "device!",
                          tree + "/stuck/immutable|Unlinking regular file|" + ErrorText(EPERM),
                          tree + "/stuck|Removing directory|" + ErrorText(ENOTEMPTY),
                          tree + "|Removing directory|" + ErrorText(ENOTEMPTY),
                      }));
    EXPECT_FALSE(fs::exists(mnt() / "tree" / "f1"));
    EXPECT_FALSE(fs::exists(mnt() / "tree" / "stuck" / "plain"));
    EXPECT_TRUE(fs::exists(mnt() / "tree" / "stuck" / "immutable"));
    EXPECT_TRUE(fs::exists(dir / "host" / "keep"));
}

// The host's root directory is never removed: checked inside a chroot, so that a failure
// could only empty a temporary directory.
TEST(OslibRoot, NeverRemovesTheRootDirectory) {
    KYT_REQUIRE_ROOT();
    TempDir dir;
    WriteFile(dir / "keep", "keep");
    fs::create_directories(dir / "d");
    fs::create_symlink("/", dir / "d" / "to_root");

    // chroot cannot simply be undone, so it happens in a child process. The child reports through
    // its exit code, where 10 to 13 name the step that failed, and leaves with _exit so that the
    // test program's own cleanup does not run twice.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // chroot leaves the working directory where it was, outside the new root, until chdir
        // moves it in.
        if (::chroot(dir.path().c_str()) != 0 || ::chdir("/") != 0) ::_exit(10);
        Recorder rec;
        of::remove_object(fs::path("/"), link_no_follow, boost::ref(rec), true);
        // Another spelling of the root; a comparison with the text "/" alone would let it through.
        of::remove_object(fs::path("//."), link_no_follow, boost::ref(rec), true);
        if (rec.errors != std::vector<std::string>{"/|removing object|refusing to remove the root directory",
                                                   "//.|removing object|refusing to remove the root directory"})
            ::_exit(11);
        // Following a link to the root removes the link, not the root.
        rec.errors.clear();
        of::remove_object(fs::path("/d"), link_follow, boost::ref(rec), true);
        if (rec.errors != std::vector<std::string>{"/|removing object|refusing to remove the root directory"})
            ::_exit(12);
        // The link goes first and its directory second. The refusal for the link's target was
        // reported under "/", and it stops neither removal.
        if (rec.removed != std::vector<fs::path>{"/d/to_root", "/d"}) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kyt::test::ReadFile(dir / "keep"), "keep");
    EXPECT_FALSE(fs::exists(dir / "d"));
}

}  // namespace

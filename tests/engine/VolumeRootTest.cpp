// A mounted volume's root as a request reads it, on ext4 loop volumes: the agent's own mount
// (joining the mounted file system, read-only exactly when the superblock is, private, never
// counted among the volume's mounts, gone with the last user), the checked fall-back mount
// where the agent cannot mount, what counts as mounted, and the removal of mounts an agent
// that ended left behind.
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "engine/LinuxDeviceInfo.h"
#include "engine/LinuxMount.h"
#include "engine/LinuxQVLControl.h"
#include "engine/PathChars.h"
#include "engine/VolumeRoot.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;

// Failures name the mounts.
static void PrintTo(const MountEntry& m, std::ostream* os) { *os << m.point << " (root " << m.root << ")"; }

namespace {

// One line of this process's mount table, as text fields.
struct TableLine {
    std::string point, root, options, optional, type, super;
    dev_t device = 0;
};

std::vector<TableLine> Table() {
    std::vector<TableLine> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        TableLine t;
        std::string id, parent, numbers, word, source;
        if (!(f >> id >> parent >> numbers >> t.root >> t.point >> t.options)) continue;
        while (f >> word && word != "-") t.optional += word + " ";
        f >> t.type >> source >> t.super;
        unsigned ma = 0, mi = 0;
        std::sscanf(numbers.c_str(), "%u:%u", &ma, &mi);
        t.device = makedev(ma, mi);
        out.push_back(t);
    }
    return out;
}

dev_t NumberOf(const std::string& device) {
    struct stat st;
    EXPECT_EQ(::stat(device.c_str(), &st), 0);
    return st.st_rdev;
}

// The mounts of the device at or below a directory.
std::vector<TableLine> MountsBelow(const std::string& device, const fs::path& dir) {
    std::vector<TableLine> out;
    for (const TableLine& t : Table())
        if (t.device == NumberOf(device) && t.point.compare(0, dir.string().size(), dir.string()) == 0)
            out.push_back(t);
    return out;
}

// "Mount count" and "Last mount time" as the superblock has them.
std::string MountFields(const std::string& device) {
    std::istringstream in(RunOk({"dumpe2fs", "-h", device}));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Mount count:", 0) == 0 || line.rfind("Last mount time:", 0) == 0) out += line + "\n";
    return out;
}

class VolumeRootTest : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_LOOP();
        saved = QvlControlDefaults();
        QvlControlDefaults().mountBase = (tmp / "base").string();
        fs::create_directories(tmp / "tree" / "sub" / "deeper");
        WriteFile(tmp / "tree" / "top", "t");
        WriteFile(tmp / "tree" / "sub" / "inner", "i");
        MakeSparseFile(tmp / "volume.img", 16ull << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-d", (tmp / "tree").string(), (tmp / "volume.img").string()});
        loop.reset(new LoopDevice(tmp / "volume.img"));
        volume.reset(new LinuxDeviceInfo(ToWidePath(loop->path())));
        WarningAndErrorLines().lines.clear();
    }
    void TearDown() override {
        // Nothing of the volume may stay mounted in the test's directory when it is removed.
        if (loop)
            for (const TableLine& t : MountsBelow(loop->path(), tmp.path())) kyt::test::Run({"umount", "-l", t.point});
        QvlControlDefaults() = saved;
    }
    fs::path Dir(const std::string& name) {
        fs::create_directories(tmp / name);
        return tmp / name;
    }
    std::string Base() const { return (tmp / "base" / "kyt").string(); }

    TempDir tmp{"kyt-volroot"};
    QvlControlHost saved;
    std::unique_ptr<LoopDevice> loop;
    std::unique_ptr<LinuxDeviceInfo> volume;
};

}  // namespace

// However the volume is mounted (read-write, read-only, first through a read-only bind, only
// through a bind of a directory, under a mount stacked on its mount point), the agent mounts
// it for itself: the superblock's read-only state, nosuid, nodev, noexec, private; the mount
// count and time stay; the mount is not among the volume's mounts, and it goes with the root.
TEST_F(VolumeRootTest, TheAgentsOwnMountJoinsTheMountedFileSystem) {
    struct Case {
        const char* what;
        std::function<void()> mount;
        bool readOnly;
        std::vector<MountEntry> mounts;  // as the root reports them
        bool reachable;                  // those mounts can be reached by a path
    };
    const std::string a = (tmp / "a").string(), b = (tmp / "b").string();
    const Case cases[] = {
        {"read-write", [&] { RunOk({"mount", loop->path(), Dir("a").string()}); }, false, {{a, "/"}}, true},
        {"read-only", [&] { RunOk({"mount", "-o", "ro", loop->path(), Dir("a").string()}); }, true, {{a, "/"}}, true},
        {"a read-only bind first",
         [&] {
             RunOk({"mount", loop->path(), Dir("x").string()});
             RunOk({"mount", "--bind", (tmp / "x").string(), Dir("a").string()});
             RunOk({"mount", "-o", "remount,bind,ro", a});
             RunOk({"umount", (tmp / "x").string()});
             RunOk({"mount", loop->path(), Dir("b").string()});
         },
         false,
         {{a, "/"}, {b, "/"}},
         true},
        {"only a bind of a directory",
         [&] {
             RunOk({"mount", loop->path(), Dir("x").string()});
             RunOk({"mount", "--bind", (tmp / "x" / "sub").string(), Dir("a").string()});
             RunOk({"umount", (tmp / "x").string()});
         },
         false,
         {{a, "/sub"}},
         true},
        {"covered by another mount",
         [&] {
             RunOk({"mount", loop->path(), Dir("a").string()});
             RunOk({"mount", "-t", "tmpfs", "cover", a});
         },
         false,
         {{a, "/"}},
         false},
    };
    // The agent's directory on a shared mount: a mount made in it would be shared too.
    fs::create_directories(tmp / "base");
    RunOk({"mount", "--bind", (tmp / "base").string(), (tmp / "base").string()});
    struct Unmount {
        std::string at;
        ~Unmount() { kyt::test::Run({"umount", "-l", at}); }
    } unmountBase{(tmp / "base").string()};
    RunOk({"mount", "--make-shared", (tmp / "base").string()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.mount();
        const std::string before = MountFields(loop->path());
        {
            const boost::shared_ptr<VolumeRoot> root = OpenVolumeRoot(*volume);
            EXPECT_TRUE(root->OwnMount());
            EXPECT_EQ(fs::path(root->Path()).parent_path().string(), Base());
            EXPECT_EQ(fs::path(root->Path()).filename().string().rfind("vol_" + loop->path().substr(5) + "." +
                                                                           std::to_string(::getpid()) + ".",
                                                                       0),
                      0u)
                << root->Path();
            EXPECT_EQ(root->Mounts(), c.mounts);
            struct stat st;
            ASSERT_EQ(::fstatat(root->Descriptor(), "sub/inner", &st, 0), 0);
            EXPECT_EQ(st.st_dev, NumberOf(loop->path()));
            const std::vector<TableLine> own = MountsBelow(loop->path(), Base());
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(own[0].root, "/");
            for (const char* option : {"nosuid", "nodev", "noexec"})
                EXPECT_NE(("," + own[0].options + ",").find(std::string(",") + option + ","), std::string::npos)
                    << own[0].options;
            EXPECT_EQ(own[0].options.compare(0, 3, c.readOnly ? "ro," : "rw,"), 0) << own[0].options;
            EXPECT_EQ(own[0].optional.find("shared:"), std::string::npos) << own[0].optional;
            // Never counted among the volume's mounts.
            EXPECT_EQ(volume->GetFileSystemProperties()->GetMounts(),
                      c.reachable ? c.mounts : std::vector<MountEntry>());
            std::vector<std::string> points;
            auto it = volume->GetFileSystemProperties()->CreateMountPointIterator();
            while (auto p = it->Next()) points.push_back(*p);
            EXPECT_EQ(points.size(), c.mounts.size());
        }
        EXPECT_EQ(MountFields(loop->path()), before);
        EXPECT_TRUE(MountsBelow(loop->path(), Base()).empty());
        EXPECT_TRUE(fs::is_empty(Base()));
        for (const TableLine& t : MountsBelow(loop->path(), tmp.path())) RunOk({"umount", t.point});
        kyt::test::Run({"umount", a});  // the cover
        EXPECT_TRUE(MountsBelow(loop->path(), tmp.path()).empty());
    }
    EXPECT_FALSE(WarningAndErrorLines().Has("Could not mount"));
    RunOk({"e2fsck", "-fn", loop->path()});
}

// Where the agent cannot mount, the first mount of the whole file system that a path reaches
// is opened and checked, with a warning naming the refusal; with none, the volume is not
// mounted, and an error line names the mount that covers its mount point. Without any mount
// it is not mounted either, and nothing is logged.
TEST_F(VolumeRootTest, WhereTheAgentCannotMountTheCheckedMountIsUsed) {
    EXPECT_EQ(ErrorOf([&] { OpenVolumeRoot(*volume); }).rfind("Device is not mounted.", 0), 0u);
    EXPECT_TRUE(WarningAndErrorLines().lines.empty());

    WriteFile(tmp / "file", "x");
    QvlControlDefaults().mountBase = (tmp / "file").string();  // its mount directory cannot be made
    const std::string a = Dir("a").string(), b = Dir("b").string();
    RunOk({"mount", loop->path(), a});
    RunOk({"mount", loop->path(), b});
    RunOk({"mount", "-t", "tmpfs", "cover", a});
    {
        const boost::shared_ptr<VolumeRoot> root = OpenVolumeRoot(*volume);
        EXPECT_FALSE(root->OwnMount());
        EXPECT_EQ(root->Path(), b);
        struct stat st;
        ASSERT_EQ(::fstatat(root->Descriptor(), "top", &st, 0), 0);
        EXPECT_TRUE(WarningAndErrorLines().Has("Could not mount " + loop->path() + " (ext4) for the agent: "));
        EXPECT_TRUE(WarningAndErrorLines().Has("; its root is read through its mount on " + b + "."));
    }
    EXPECT_EQ(MountsAt(b), 1);  // not the agent's to unmount

    RunOk({"umount", b});
    WarningAndErrorLines().lines.clear();
    EXPECT_EQ(ErrorOf([&] { OpenVolumeRoot(*volume); }).rfind("Device is not mounted.", 0), 0u);
    EXPECT_TRUE(WarningAndErrorLines().Has("The mount of " + loop->path() + " on " + a +
                                           " is covered by the tmpfs mount of cover on " + a + "."));
    RunOk({"umount", a});
    RunOk({"umount", a});
}

// Mounts in the agent's directory left by an agent that ended (its pid gone, or this process's
// own at start) are detached and their directories removed; those of a running agent stay.
TEST_F(VolumeRootTest, MountsLeftByAnAgentThatEndedAreDetachedAtTheNextStart) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = Base() + "/vol_loop9." + std::to_string(gone) + ".abc";
    const std::string own = Base() + "/vol_loop9." + std::to_string(::getpid()) + ".def";
    const std::string running = Base() + "/vol_loop9." + std::to_string(::getppid()) + ".ghi";
    for (const std::string& d : {dead, own, running}) {
        fs::create_directories(d);
        RunOk({"mount", loop->path(), d});
    }
    DetachStaleVolumeMounts();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(MountsAt(running), 1);
    EXPECT_TRUE(WarningAndErrorLines().Has("A mount left at " + dead + " by an earlier run was detached."));
    RunOk({"umount", running});
}

// File exclusions on a real mounted ext4 snapshot: a loop device over a copy of the live
// volume's image stands in for the snapshot device, the live volume is mounted beside it.
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/resource.h>
#include <map>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "EngineFakes.h"
#include "common/Exceptions.h"
#include "common/UtfConverter.h"
#include "engine/FileExclusionHandler.h"
#include "engine/LinuxDeviceInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;

namespace {

CapturedLog& Lines() { return WarningAndErrorLines(); }

// The live volume made from a tree, mounted at tmp/live, and its snapshot: a copy of its
// image on another loop device, mounted read-write at tmp/snap.
struct SnapshotVolume {
    TempDir tmp{"kyt-excl"};
    std::unique_ptr<LoopDevice> liveDevice, snapDevice;
    std::unique_ptr<ScopedMount> liveMount, snapMount;
    boost::shared_ptr<IDeviceInfo> live, snap;
    OpenStream stream;
    std::unique_ptr<FileExclusionHandler> handler;

    template <class Populate>
    explicit SnapshotVolume(Populate populate) {
        const fs::path tree = tmp / "tree";
        fs::create_directories(tree);
        populate(tree);
        MakeSparseFile(tmp / "live.img", 64ull << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-d", tree.string(), (tmp / "live.img").string()});
        fs::copy_file(tmp / "live.img", tmp / "snap.img");
        liveDevice.reset(new LoopDevice(tmp / "live.img"));
        snapDevice.reset(new LoopDevice(tmp / "snap.img"));
        liveMount.reset(new ScopedMount(liveDevice->path(), tmp / "live"));
        snapMount.reset(new ScopedMount(snapDevice->path(), tmp / "snap"));
        live = boost::make_shared<LinuxDeviceInfo>(UtfConverter::FromUtf8(liveDevice->path()));
        snap = boost::make_shared<LinuxDeviceInfo>(UtfConverter::FromUtf8(snapDevice->path()));
        handler.reset(new FileExclusionHandler(stream, live, snap, Snap()));
    }
    fs::path Live() const { return tmp / "live"; }
    fs::path Snap() const { return tmp / "snap"; }
    // A pattern as the server sends it: a path on the live volume.
    std::string On(const std::string& rel) const { return Live().string() + "/" + rel; }
    void Exclude(const std::string& rel, FileExclusionMode mode = FileExclusionNonRecursive) {
        handler->HandleExclusion(On(rel), mode, false);
    }
};

void Make(const fs::path& file, const std::string& content = "x") {
    fs::create_directories(file.parent_path());
    WriteFile(file, content);
}

void Link(const std::string& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Every object below root (links not followed): "d", "l:target" or "f:content".
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string rel = it->path().string().substr(root.string().size() + 1);
        const fs::file_status st = fs::symlink_status(it->path());
        if (st.type() == fs::symlink_file)
            out[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (st.type() == fs::directory_file)
            out[rel] = "d";
        else
            out[rel] = "f:" + ReadFile(it->path());
    }
    return out;
}

std::map<std::string, std::string> Without(std::map<std::string, std::string> tree,
                                           const std::vector<std::string>& removed) {
    for (const std::string& r : removed) {
        EXPECT_EQ(1u, tree.count(r)) << r << " was not in the tree";
        for (auto it = tree.lower_bound(r); it != tree.end() && (it->first == r || it->first.rfind(r + "/", 0) == 0);)
            it = tree.erase(it);
    }
    return tree;
}

}  // namespace

TEST(FileExclusion, PatternsRemoveWhatTheyNameOnTheSnapshotOnly) {
    KYT_REQUIRE_LOOP();
    TempDir host("kyt-excl-host");
    Make(host / "outside.gz", "host file");
    std::string liveDir;
    SnapshotVolume v([&](const fs::path& t) {
        for (const char* f : {"a.tmp", ".tmp", "a.tmpx", "A.TMP", "keep.txt", "star*name", "starname", "dot.name",
                              "dotXname", "back\\slash"})
            Make(t / "data" / f);
        Make(t / "var/cache/f1");
        Make(t / "var/cache/d1/f2");
        for (const char* f : {"a.gz", "b.log", "old/c.gz", "old/d.txt", "old.gz/inner.txt"}) Make(t / "var/log" / f);
        Link((host / "outside.gz").string(), t / "var/log/link.gz");
        Link("../../other", t / "var/log/linkdir");
        Make(t / "other/z.gz");
        Make(t / "other/x.o");
        for (const char* f : {"p1/x.o", "p2/x.o", "p2/y.c"}) Make(t / "src" / f);
        Link("../other", t / "src/plink");
        Make(t / "home/u/big/f1");
        Make(t / "home/u/big/sub/f2");
        Make(t / "home/u/keepdir/f");
        Link("keepdir", t / "home/u/ln");
        Make(t / "keep/a");
        liveDir = (t.parent_path() / "live").string();
        Link(liveDir, t / "tolive");
    });
    const auto liveBefore = Tree(v.Live());
    const auto snapBefore = Tree(v.Snap());
    ASSERT_EQ(liveBefore, snapBefore);
    Lines().lines.clear();

    const std::vector<std::pair<std::string, FileExclusionMode>> applied = {
        {"data/*.tmp", FileExclusionNonRecursive},
        {"data/star\\**", FileExclusionNonRecursive},
        {"data/dot.na*", FileExclusionNonRecursive},
        {"data/back\\slash", FileExclusionNonRecursive},  // a literal name, backslash included
        {"var/cache/*", FileExclusionNonRecursive},
        {"var/log/*.gz", FileExclusionRecursive},
        {"src/*/x.o", FileExclusionNonRecursive},
        {"home/u/big", FileExclusionNonRecursive},
        {"home/u/ln", FileExclusionNonRecursive},
        {"tolive/*", FileExclusionRecursive},  // a link to the live volume is never entered
        {"tolive", FileExclusionNonRecursive},   // the link itself goes
        // Refused: nothing is removed, the pattern is still recorded.
        {"keep/**", FileExclusionNonRecursive},
        {"keep/../keep/a", FileExclusionNonRecursive},
        {std::string("keep/..\0", 8), FileExclusionRecursive},  // no NUL ends a name early
        {"keep/a\\", FileExclusionNonRecursive},
        {"", FileExclusionRecursive},  // the mount point itself, with a trailing slash
        {"./.", FileExclusionRecursive},
        // Failures to examine or list one object are reported; the walk goes on.
        {"data/keep.txt/*/x", FileExclusionNonRecursive},
        {"keep/" + std::string(300, 'n') + "/x", FileExclusionNonRecursive},
        {"keep/missing", FileExclusionNonRecursive},
    };
    std::vector<fs::path> recorded;
    for (const auto& p : applied) {
        v.Exclude(p.first, p.second);
        recorded.push_back(fs::path(v.On(p.first)).parent_path() / fs::path(v.On(p.first)).filename());
    }
    v.handler->HandleExclusion("/elsewhere/x", FileExclusionNonRecursive, false);  // not on the volume: not recorded
    v.handler->Finish();

    const std::vector<std::string> removed = {
        "data/a.tmp",   "data/.tmp",   "data/star*name", "data/dot.name",   "data/back\\slash",
        "var/cache/f1", "var/cache/d1", "var/log/a.gz",  "var/log/old/c.gz", "var/log/old.gz",
        "var/log/link.gz", "src/p1/x.o", "src/p2/x.o",   "home/u/big",      "home/u/ln",
        "tolive"};
    EXPECT_EQ(Without(snapBefore, removed), Tree(v.Snap()));
    EXPECT_EQ(liveBefore, Tree(v.Live()));
    EXPECT_EQ("host file", ReadFile(host / "outside.gz"));
    EXPECT_EQ(recorded, v.handler->getExcludedPaths());
    EXPECT_TRUE(v.handler->getDefaultExcludedPaths().empty());

    EXPECT_TRUE(Lines().Has("Ignoring filesystem object '" + (v.Snap() / "tolive").string() +
                            "' because it contains a directory junction"));
    EXPECT_TRUE(Lines().Has("Cannot have two adjacent wildcard markers (*)."));
    EXPECT_TRUE(Lines().Has("The component '..' contains a syntax error."));
    EXPECT_TRUE(Lines().Has("The component 'a\\' contains a syntax error."));
    EXPECT_TRUE(Lines().Has("The component '..\\0' contains a syntax error."));
    EXPECT_TRUE(Lines().Has("excludes the entire filesystem"));
    EXPECT_TRUE(Lines().Has("excluding file '" + (v.Snap() / "data/keep.txt").string() +
                            "'.\n    Operation: iterating directory contents\n    Error: Not a directory"));
    EXPECT_TRUE(Lines().Has("Operation: getting file status\n    Error: File name too long"));
    EXPECT_TRUE(Lines().Has("excluding file '" + (v.Snap() / "keep/missing").string() +
                            "'.\n    Operation: getting file status\n    Error: No such file or directory"));
    EXPECT_EQ(3u, v.handler->GetFailureCount());
    // Objects removed: each directory entry and the directories themselves.
    EXPECT_EQ(21u, v.handler->GetRemovedCount());
}

// A pattern ending in a separator (or "/.") removes what the directory holds, at every depth,
// and keeps the directory, in either mode; the file system's own root is still refused.
TEST(FileExclusion, ATrailingSeparatorEmptiesTheDirectoryAndKeepsIt) {
    KYT_REQUIRE_LOOP();
    SnapshotVolume v([](const fs::path& t) {
        for (const char* f : {"tmp/a", "tmp/.hidden", "tmp/d/e", "cache/c", "cache/sub/f", "keep/k", "plain"})
            Make(t / f);
        fs::create_directories(t / "empty");
        Link("keep", t / "tokeep");
    });
    const auto snapBefore = Tree(v.Snap());
    Lines().lines.clear();
    v.Exclude("tmp/");
    v.Exclude("cache/.", FileExclusionRecursive);
    v.Exclude("empty//");
    v.Exclude("tokeep/");  // a link is never entered
    v.Exclude("plain/");   // no directory: reported, kept
    v.Exclude("/");
    EXPECT_EQ(Without(snapBefore, {"tmp/a", "tmp/.hidden", "tmp/d", "cache/c", "cache/sub"}), Tree(v.Snap()));
    EXPECT_TRUE(Lines().Has("Ignoring filesystem object '" + (v.Snap() / "tokeep").string() +
                            "' because it contains a directory junction"));
    EXPECT_TRUE(Lines().Has("excluding file '" + (v.Snap() / "plain").string() +
                            "'.\n    Operation: iterating directory contents\n    Error: Not a directory"));
    EXPECT_TRUE(Lines().Has("excludes the entire filesystem"));
    EXPECT_EQ(1u, v.handler->GetFailureCount());
    EXPECT_EQ(5u, v.handler->GetExaminedCount());  // the entries of tmp and cache, none below them
}

// With a subdirectory of the volume bind-mounted elsewhere, a pattern under the bind mount
// names that subdirectory's objects, never the volume's top level (directory names with
// blanks reach the kernel's mount list escaped).
TEST(FileExclusion, PatternsUnderABindMountNameTheBoundDirectory) {
    KYT_REQUIRE_LOOP();
    SnapshotVolume v([](const fs::path& t) {
        for (const char* f : {"top.tmp", "keep", "cache/top", "sub dir/a.tmp", "sub dir/b", "sub dir/cache/c1",
                              "sub dir/cache/d/c2", "sub dir/x"})
            Make(t / f);
    });
    const fs::path bind = v.tmp / "srv" / "my sub";
    ScopedMount bound((v.Live() / "sub dir").string(), bind, "bind");
    const auto liveBefore = Tree(v.Live());
    const auto snapBefore = Tree(v.Snap());
    Lines().lines.clear();
    for (const char* p : {"*.tmp", "cache/", "x"})
        v.handler->HandleExclusion((bind / p).string(), FileExclusionNonRecursive, false);
    EXPECT_EQ(Without(snapBefore, {"sub dir/a.tmp", "sub dir/cache/c1", "sub dir/cache/d", "sub dir/x"}),
              Tree(v.Snap()));
    EXPECT_EQ(liveBefore, Tree(v.Live()));
    EXPECT_EQ(0u, v.handler->GetFailureCount());
    EXPECT_EQ(3u, v.handler->getExcludedPaths().size());
}

// A bind mount's root is a directory's name, not a pattern: a root "a*" is the directory "a*"
// (not "ab" nor "ac"), and a root ending in a backslash is applied, not refused.
TEST(FileExclusion, ABindMountsRootIsTakenLiterally) {
    KYT_REQUIRE_LOOP();
    SnapshotVolume v([](const fs::path& t) {
        for (const char* f : {"a*/x", "a*/y", "ab/x", "ac/x", "b\\/x", "b\\/y"}) Make(t / f);
    });
    ScopedMount star((v.Live() / "a*").string(), v.tmp / "srv" / "star", "bind");
    ScopedMount slash((v.Live() / "b\\").string(), v.tmp / "srv" / "slash", "bind");
    const auto snapBefore = Tree(v.Snap());
    Lines().lines.clear();
    v.handler->HandleExclusion((star.dir() / "x").string(), FileExclusionNonRecursive, false);
    v.handler->HandleExclusion((slash.dir() / "*").string(), FileExclusionNonRecursive, false);
    EXPECT_EQ(Without(snapBefore, {"a*/x", "b\\/x", "b\\/y"}), Tree(v.Snap()));
    EXPECT_TRUE(Lines().lines.empty()) << Lines().lines.front();
    EXPECT_EQ(2u, v.handler->getExcludedPaths().size());
}

namespace {
// A mount made with mount(2) itself (the source named as given); detached on the way out.
struct SysMount {
    fs::path dir;
    SysMount(const std::string& source, const fs::path& d, const char* type, unsigned long flags) : dir(d) {
        fs::create_directories(dir);
        if (::mount(source.c_str(), dir.c_str(), type, flags, nullptr) != 0)
            throw std::runtime_error("mount " + source + " on " + dir.string() + ": " + std::strerror(errno));
    }
    ~SysMount() { ::umount2(dir.c_str(), MNT_DETACH); }
};
}  // namespace

// Only the mounts a path reaches count: with V:/a bound on p/q and then V:/b bound on p, the
// later mount hides the first, and p/q/f names V:/b/q/f.
TEST(FileExclusion, AMountHiddenByALaterOneAboveItIsNotUsed) {
    KYT_REQUIRE_LOOP();
    SnapshotVolume v([](const fs::path& t) {
        for (const char* f : {"a/f", "a/g", "b/q/f", "b/q/g"}) Make(t / f);
    });
    const fs::path p = v.tmp / "mnt" / "p";
    SysMount first((v.Live() / "a").string(), p / "q", nullptr, MS_BIND);
    SysMount second((v.Live() / "b").string(), p, nullptr, MS_BIND);
    const auto snapBefore = Tree(v.Snap());
    Lines().lines.clear();
    v.handler->HandleExclusion((p / "q" / "f").string(), FileExclusionNonRecursive, false);
    EXPECT_EQ(Without(snapBefore, {"b/q/f"}), Tree(v.Snap()));
    EXPECT_EQ(0u, v.handler->GetFailureCount());
}

// The mount points and their roots come from one table line each: a mount whose source no
// longer resolves (made through a link since removed) and a bind mount of a subdirectory on
// the same directory over it; the bind mount is the one that shows there.
TEST(FileExclusion, AMountWhoseSourceNoLongerResolvesShiftsNoRoot) {
    KYT_REQUIRE_LOOP();
    SnapshotVolume v([](const fs::path& t) {
        for (const char* f : {"top1", "top2", "dir/f", "sub/x", "sub/y"}) Make(t / f);
    });
    const fs::path link = v.tmp / "device-link";
    fs::create_symlink(v.liveDevice->path(), link);
    const fs::path m = v.tmp / "mnt" / "m";
    SysMount whole(link.string(), m, "ext4", 0);
    SysMount bound((v.Live() / "sub").string(), m, nullptr, MS_BIND);
    fs::remove(link);
    const auto snapBefore = Tree(v.Snap());
    Lines().lines.clear();
    v.handler->HandleExclusion((m / "*").string(), FileExclusionNonRecursive, false);
    EXPECT_EQ(Without(snapBefore, {"sub/x", "sub/y"}), Tree(v.Snap()));
    EXPECT_EQ(0u, v.handler->GetFailureCount());
}

// Only objects on the snapshot device are removed: not those of a file system mounted inside
// the snapshot, and nothing at all when the snapshot device named is another one or none.
TEST(FileExclusion, EveryRemovalIsCheckedAgainstTheSnapshotDevice) {
    KYT_REQUIRE_LOOP();
    SnapshotVolume v([](const fs::path& t) {
        fs::create_directories(t / "mnt");
        Make(t / "data/f");
    });
    TempDir otherTree("kyt-excl-other");
    Make(otherTree / "t/x");
    Make(otherTree / "t/y/z");
    MakeSparseFile(v.tmp / "other.img", 16ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", "-d", (otherTree / "t").string(), (v.tmp / "other.img").string()});
    LoopDevice otherDevice(v.tmp / "other.img");
    ScopedMount inside(otherDevice.path(), v.Snap() / "mnt");
    const auto otherBefore = Tree(inside.dir());

    Lines().lines.clear();
    v.Exclude("mnt/*");
    v.Exclude("mnt/y/z");
    v.Exclude("mnt");
    EXPECT_EQ(otherBefore, Tree(inside.dir()));
    EXPECT_EQ(0u, v.handler->GetRemovedCount());
    EXPECT_EQ(5u, v.handler->GetFailureCount());  // x, y, lost+found, y/z, mnt
    EXPECT_TRUE(Lines().Has("excluding file '" + (inside.dir() / "y/z").string() +
                            "'.\n    Operation: removing object\n    Error: about to unlink a file that is NOT on "
                            "the KYT snapshot device!"));
    v.Exclude("data/f");
    EXPECT_FALSE(fs::exists(v.Snap() / "data/f"));

    struct Case {
        std::wstring device;
        const char* error;
    };
    const Case cases[] = {
        {UtfConverter::FromUtf8(v.liveDevice->path()), "Error: about to unlink a file that is NOT on the KYT snapshot device!"},
        {L"", "Operation: getting device ID from snapshot device\n    Error: the snapshot device has no path"},
        {L"/dev/null", "Operation: getting device ID from snapshot device\n    Error: Block device required"},
    };
    for (const Case& c : cases) {
        Make(v.Snap() / "data/g");
        MountedDevice wrong(c.device, {v.Snap().string()});
        FileExclusionHandler handler(v.stream, *v.live, wrong, v.Snap());
        Lines().lines.clear();
        handler.HandleExclusion(v.On("data/g"), FileExclusionNonRecursive, false);
        handler.HandleExclusion(v.On("data/*"), FileExclusionRecursive, false);
        EXPECT_TRUE(fs::exists(v.Snap() / "data/g")) << c.error;
        EXPECT_EQ(2u, handler.GetFailureCount()) << c.error;
        EXPECT_TRUE(Lines().Has(c.error)) << c.error;
    }
}

// A recursive pattern reaches the bottom of a tree deeper than the descriptors the process
// may hold: no listing stays open while the walk goes down.
TEST(FileExclusion, RecursivePatternsReachBelowTheDescriptorLimit) {
    KYT_REQUIRE_LOOP();
    std::string deep = "deep";
    for (int i = 0; i < 200; ++i) deep += "/d";
    SnapshotVolume v([&](const fs::path& t) {
        Make(t / deep / "bottom.gz");
        Make(t / deep / "bottom.txt");
    });
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    v.Exclude("deep/*.gz", FileExclusionRecursive);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(fs::exists(v.Snap() / deep / "bottom.gz"));
    EXPECT_TRUE(fs::exists(v.Snap() / deep / "bottom.txt"));
    EXPECT_EQ(0u, v.handler->GetFailureCount());
}

namespace {
int g_checks = 0;
bool g_shutdown = false;
void CountingCheck() {
    ++g_checks;
    if (g_shutdown) throw ShutdownException();
}
}  // namespace

// Every 1000 names tested the shutdown check runs, then the connection is looked at: either
// ends the walk; otherwise it goes on to the end.
TEST(FileExclusion, LongWalksCheckForShutdownAndTheServerEvery1000Names) {
    KYT_REQUIRE_LOOP();
    struct Case {
        const char* name;
        bool shutdown;
        bool connectionOpen;
        uint64_t removed;
    };
    const Case cases[] = {
        {"carries on", false, true, 1500},
        {"shutdown", true, true, 999},
        {"connection lost", false, false, 999},
    };
    FileExclusionHandler::pfn_check_shutdown = &CountingCheck;
    for (const Case& c : cases) {
        SnapshotVolume v([](const fs::path& t) {
            for (int i = 0; i < 1500; ++i) Make(t / "many" / ("f" + std::to_string(i)));
        });
        g_checks = 0;
        g_shutdown = c.shutdown;
        v.stream.open = c.connectionOpen;
        try {
            v.Exclude("many/f*");
            EXPECT_TRUE(c.connectionOpen && !c.shutdown) << c.name;
        } catch (const ShutdownException&) {
            EXPECT_TRUE(c.shutdown) << c.name;
        } catch (const boost::system::system_error& e) {
            EXPECT_FALSE(c.connectionOpen) << c.name;
            EXPECT_EQ(ECONNRESET, e.code().value()) << c.name;
        }
        EXPECT_EQ(1, g_checks) << c.name;
        EXPECT_EQ(c.removed, v.handler->GetRemovedCount()) << c.name;
        EXPECT_EQ(c.removed == 1500 ? 1500u : 1000u, v.handler->GetExaminedCount()) << c.name;
        EXPECT_EQ(1500 - c.removed, Tree(v.Snap() / "many").size()) << c.name;
        EXPECT_EQ(c.removed == 1500, !v.handler->getExcludedPaths().empty()) << c.name;
    }
    FileExclusionHandler::pfn_check_shutdown = nullptr;
}

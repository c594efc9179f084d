// The restore method on this host's file system, called directly (items of Windows origin,
// items naming the base, the order of begin, data and end, the base itself), and the
// restore request on a scripted in-memory connection for the ways an exchange can break off.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <set>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "common/AgentOptions.h"
#include "logging/EngineRegistration.h"
#include "pipeline/AsyncBackup.h"
#include "requests/filerestore/FileRestoreRequest.h"
#include "requests/filerestore/SingleFileRestoreMethod.h"
#include "tests/support/LogCapture.h"
#include "tests/requests/RequestRun.h"
#include "tests/support/MemoryAuthStream.h"
#include "tests/support/OwnedFiles.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/FileExchange.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using namespace larkspan::common::filerestore;

namespace {

const uint64_t kMtime = 1200000000;

net::FileInfo Info(const std::string& path, net::FileInfo::FileType type, uint32_t mode, uint32_t uid = 0) {
    return kyt::peer::LinuxItem(1, path, type, mode, uid, uid, kMtime, kMtime);
}

net::FileInfo WindowsInfo(const std::string& path, net::FileInfo::FileType type) {
    return kyt::peer::WindowsItem(Info(path, type, 0), kMtime);
}

struct stat Lstat(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    return st;
}

std::string BeginError(single_file_restore_method& method, const net::FileInfo& info) {
    try {
        method.begin(info.file_id(), file_restore_item(info));
        return std::string();
    } catch (const std::exception& e) {
        return e.what();
    }
}

class RestoreMethodTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        StartRequestLogging("kyt-method", false);
        WarningAndErrorLines();
    }
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        m_umask = ::umask(022);
    }
    void TearDown() override { ::umask(m_umask); }

    fs::path base() const { return tmp / "base"; }
    TempDir tmp{"kyt-method"};
    mode_t m_umask = 0;
};

}  // namespace

TEST_F(RestoreMethodTest, ItemsOfWindowsOrigin) {
    ::umask(077);  // the agent's own
    single_file_restore_method method(base(), false);
    EXPECT_EQ("", BeginError(method, WindowsInfo("w/file", net::FileInfo::FT_FILE)));
    method.data(1, "content");
    method.end(1);
    EXPECT_EQ("", BeginError(method, WindowsInfo("w/dir", net::FileInfo::FT_DIRECTORY)));
    EXPECT_EQ("", BeginError(method, WindowsInfo("w/fifo", net::FileInfo::FT_FIFO)));
    EXPECT_EQ("Attempting to get major/minor for windows file item!",
              BeginError(method, WindowsInfo("w/dev", net::FileInfo::FT_CHAR_DEV)));

    struct Expect {
        std::string path;
        mode_t mode;
    };
    // Files and nodes become regular files for the owner only; a directory, the base and the
    // parents made for the items get 0755 whatever the agent's umask; owners stay the agent's.
    const Expect expected[] = {{"w/file", 0100700}, {"w/dir", 040755}, {"w/fifo", 0100700}};
    for (const fs::path& made : {base(), base() / "w"}) EXPECT_EQ(040755u, Lstat(made).st_mode) << made;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const struct stat st = Lstat(base() / e.path);
        EXPECT_EQ(e.mode, st.st_mode);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(int64_t(kMtime), st.st_mtim.tv_sec);
    }
    EXPECT_EQ("content", ReadFile(base() / "w" / "file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "w" / "dev")));
}

TEST_F(RestoreMethodTest, ItemsNamingTheBaseItself) {
    fs::create_directories(base());
    WriteFile(base() / "kept", "kept");
    single_file_restore_method method(base(), true);
    // A directory item of the base applies to the base; its content stays.
    for (const std::string path : {"/", ".", ""}) {
        SCOPED_TRACE("'" + path + "'");
        EXPECT_EQ("", BeginError(method, Info(path, net::FileInfo::FT_DIRECTORY, 040711, 77)));
        const struct stat st = Lstat(base());
        EXPECT_EQ(040711u, st.st_mode);
        EXPECT_EQ(77u, st.st_uid);
        EXPECT_EQ(int64_t(kMtime), st.st_mtim.tv_sec);
        EXPECT_EQ("Not restoring item the target already exists and is of different fundamental type than the item.",
                  BeginError(method, Info(path, net::FileInfo::FT_FILE, 0100644)));
    }
    EXPECT_EQ("kept", ReadFile(base() / "kept"));
}

TEST_F(RestoreMethodTest, OrderOfBeginDataAndEnd) {
    single_file_restore_method method(base(), false);
    // Content or an end with no file being written.
    EXPECT_THROW(method.data(1, "x"), std::runtime_error);
    EXPECT_THROW(method.end(1), std::runtime_error);

    EXPECT_EQ("", BeginError(method, Info("f", net::FileInfo::FT_FILE, 0100640)));
    method.data(1, "abc");
    // Another item while the file is open is refused, and the file stays the active one.
    EXPECT_NE("", BeginError(method, Info("d", net::FileInfo::FT_DIRECTORY, 040755)));
    EXPECT_FALSE(fs::exists(base() / "d"));
    method.data(1, "def");
    method.end(1);
    EXPECT_EQ("abcdef", ReadFile(base() / "f"));
    EXPECT_EQ(int64_t(kMtime), Lstat(base() / "f").st_mtim.tv_sec);
    EXPECT_THROW(method.end(1), std::runtime_error);

    // A fifo gets owner and mode but keeps its creation time; a socket gets its times.
    EXPECT_EQ("", BeginError(method, Info("fifo", net::FileInfo::FT_FIFO, 010604, 12)));
    EXPECT_EQ("", BeginError(method, Info("sock", net::FileInfo::FT_SOCKET, 0140604, 12)));
    EXPECT_EQ(010604u, Lstat(base() / "fifo").st_mode);
    EXPECT_EQ(12u, Lstat(base() / "fifo").st_uid);
    EXPECT_NE(int64_t(kMtime), Lstat(base() / "fifo").st_mtim.tv_sec);
    EXPECT_EQ(int64_t(kMtime), Lstat(base() / "sock").st_mtim.tv_sec);

    // Paths that cannot be used.
    EXPECT_EQ("Unable to lstat item; Not a directory\n",
              BeginError(method, Info("f/below", net::FileInfo::FT_FILE, 0100644)));
    EXPECT_EQ("Not restoring item; its path contains a NUL character.",
              BeginError(method, Info(std::string("g\0h", 3), net::FileInfo::FT_FILE, 0100644)));
    EXPECT_FALSE(fs::exists(base() / "g"));
    // A link whose target holds a NUL byte is not made with the target cut short.
    net::FileInfo link = Info("l", net::FileInfo::FT_SYMLINK, 0120777);
    link.set_symlink_path(std::string("a\0b", 3));
    EXPECT_EQ("Not restoring item; the target of the symbolic link '" + (base() / "l").string() +
                  "' contains a NUL character.",
              BeginError(method, link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "l")));
}

TEST_F(RestoreMethodTest, TheBaseDirectory) {
    // Missing with missing parents: made.
    { single_file_restore_method made(tmp / "a" / "b" / "c", false); }
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
    // A link to a directory names that directory: the base is the request's choice.
    fs::create_directories(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "via-link");
    {
        single_file_restore_method linked(tmp / "via-link", false);
        EXPECT_EQ("", BeginError(linked, Info("dir", net::FileInfo::FT_DIRECTORY, 040755)));
    }
    EXPECT_TRUE(fs::is_directory(tmp / "real" / "dir"));
    // A dangling link, or a path below a file, cannot be a base.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    try {
        single_file_restore_method dangling(tmp / "dangling", false);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Cannot restore to location '" + (tmp / "dangling").string() +
                      ".  A file already exists at that location!",
                  std::string(e.what()));
    }
    WriteFile(tmp / "file", "x");
    try {
        single_file_restore_method below(tmp / "file" / "base", false);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string prefix = "Error creating base restore path: " + (tmp / "file" / "base").string() + ": ";
        EXPECT_EQ(0u, std::string(e.what()).rfind(prefix, 0)) << e.what();
    }
}

TEST_F(RestoreMethodTest, ABaseReachedThroughUsersLinks) {
    // Reached from "/" as an item's parents are: a link a user controls confines the whole
    // restore to that user; links no one vouches for refuse the base.
    const fs::path etc = tmp / "etc", alice = tmp / "home" / "alice";
    OwnedDir(etc);
    WriteFile(etc / "passwd", "root's");
    OwnedDir(alice / "real", 0755, 1000);
    OwnedDir(alice, 0755, 1000);
    OwnedLink(etc.string(), alice / "restored", 1000);
    OwnedLink("real", alice / "mine", 1000);
    OwnedLink(etc.string(), alice / "bobs", 1001);
    OwnedDir(tmp / "sticky", 01777);
    OwnedLink(etc.string(), tmp / "sticky" / "l", 0);
    const std::string confined = "leads through a symbolic link of user 1000 to a directory that user does not own.";
    const std::string notFollowed = "' is a symbolic link that a restore does not follow: ";

    struct Case {
        fs::path base;
        std::string refusal;  // part of the base's refusal; empty: accepted
        std::string file;     // an item restored below the base
        std::string fileError;
        fs::path landsAt;
    };
    const Case cases[] = {
        {alice / "restored", "", "f", confined, fs::path()},
        {alice / "mine", "", "f", "", alice / "real" / "f"},
        {alice / "mine" / "new" / "deeper", "", "sub/f", "", alice / "real" / "new" / "deeper" / "sub" / "f"},
        {alice / "restored" / "new", "'" + (alice / "restored" / "new").string() + "' " + confined, "", "", fs::path()},
        {alice / "bobs", notFollowed + "it belongs to user 1001, neither root nor the owner of its directory", "", "",
         fs::path()},
        {tmp / "sticky" / "l", notFollowed + "its directory belongs to root but others than root may write in it", "",
         "", fs::path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.string());
        std::unique_ptr<single_file_restore_method> method;
        try {
            method.reset(new single_file_restore_method(c.base, true));
            EXPECT_EQ("", c.refusal);
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(0u, text.rfind("Cannot restore to location '" + c.base.string() + "'; ", 0)) << text;
            EXPECT_NE("", c.refusal);
            EXPECT_NE(std::string::npos, text.find(c.refusal)) << text;
            continue;
        }
        const std::string error = BeginError(*method, Info(c.file, net::FileInfo::FT_FILE, 0100644, 1000));
        EXPECT_NE(std::string::npos, error.find(c.fileError)) << error;
        EXPECT_EQ(c.fileError.empty(), error.empty()) << error;
        if (error.empty()) {
            method->data(1, "alice's");
            method->end(1);
            EXPECT_EQ("alice's", ReadFile(c.landsAt));
        }
        // The base itself is the confining user's to change, or no one's.
        const std::string baseError = BeginError(*method, Info(".", net::FileInfo::FT_DIRECTORY, 040777, 1000));
        EXPECT_EQ(c.fileError.empty(), baseError.empty()) << baseError;
    }
    // Nothing changed where the links lead.
    std::set<std::string> inEtc;
    for (fs::directory_iterator it(etc), end; it != end; ++it) inEtc.insert(it->path().filename().string());
    EXPECT_EQ((std::set<std::string>{"passwd"}), inEtc);
    EXPECT_EQ("root's", ReadFile(etc / "passwd"));
    const struct stat st = Lstat(etc);
    EXPECT_EQ(040755u, st.st_mode);
    EXPECT_EQ(0u, st.st_uid);
}

namespace {

int g_checksLeft = -1;
void CountedShutdownCheck() {
    if (g_checksLeft >= 0 && g_checksLeft-- == 0) throw ShutdownException();
}

}  // namespace

TEST_F(RestoreMethodTest, AnExchangeThatBreaksOff) {
    struct Case {
        std::string name;
        int checks;  // shutdown checks that pass; -1: no shutdown
        std::string error;
    };
    const Case cases[] = {
        {"shutdown", 2, "File restore failure: Service shutdown detected, shutting down.."},
        {"broken connection", -1, "File restore failure: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path where = tmp / c.name;
        ScriptedStream stream;
        net::MasterMessage info;
        *info.mutable_file_info() = Info("open", net::FileInfo::FT_FILE, 0100644);
        stream.Feed(info);
        net::MasterMessage data;
        data.mutable_file_data()->set_file_id(1);
        data.mutable_file_data()->set_data("part");
        data.mutable_file_data()->set_is_end(false);
        stream.Feed(data);
        stream.Feed(data);

        g_checksLeft = c.checks;
        async_backup::pfn_check_shutdown = &CountedShutdownCheck;
        FileRestoreRequest handler(stream);
        net::FileRestoreRequest request;
        request.set_base_location(where.string());
        request.set_overwrite_existing(false);
        Request::ExecuteRequest(handler, request);
        async_backup::pfn_check_shutdown = nullptr;

        std::vector<net::CommandResponse::eResponse> responses;
        bool error = false, warning = false;
        for (const auto& f : stream.Frames()) {
            if (f.has_command_response()) responses.push_back(f.command_response().response());
            if (f.has_log_message() && f.log_message().message().rfind(c.error, 0) == 0) error = true;
            if (f.has_log_message() && f.log_message().severity() == net::LogMessage::Warn &&
                f.log_message().message().find("'" + (where / "open").string() + "' was still being written") !=
                    std::string::npos) {
                warning = true;
            }
        }
        EXPECT_EQ((std::vector<net::CommandResponse::eResponse>{net::CommandResponse::REQUEST_OK,
                                                                 net::CommandResponse::REQUEST_ERROR}),
                  responses);
        EXPECT_TRUE(error);
        EXPECT_TRUE(warning);
        EXPECT_EQ(c.checks < 0 ? "partpart" : "part", ReadFile(where / "open"));
        // The rest of the exchange is not read as requests.
        EXPECT_TRUE(stream.InputAbandoned());
    }
}

// Only an exchange that stops before the server's end abandons the connection's input: not
// one the server ended, nor a refusal before REQUEST_OK.
TEST_F(RestoreMethodTest, AnExchangeEndedByTheServerOrRefusedKeepsTheConnection) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "ended by the server");
        const fs::path where = tmp / (refused ? "a-file" : "ended");
        if (refused) WriteFile(where, "in the way");
        ScriptedStream stream;
        net::MasterMessage info;
        *info.mutable_file_info() = Info("f", net::FileInfo::FT_FILE, 0100644);
        stream.Feed(info);
        net::MasterMessage data;
        data.mutable_file_data()->set_file_id(1);
        data.mutable_file_data()->set_data("whole");
        data.mutable_file_data()->set_is_end(true);
        stream.Feed(data);
        net::MasterMessage finished;
        finished.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
        stream.Feed(finished);
        FileRestoreRequest handler(stream);
        net::FileRestoreRequest request;
        request.set_base_location(where.string());
        request.set_overwrite_existing(false);
        Request::ExecuteRequest(handler, request);
        EXPECT_FALSE(stream.InputAbandoned());
        EXPECT_EQ(refused ? 0u : stream.input.size(), stream.pos);
        if (!refused) {
            EXPECT_EQ("whole", ReadFile(where / "f"));
        }
    }
}

TEST_F(RestoreMethodTest, AFailedOwnerChangeLeavesTheSetIdBitsOff) {
    single_file_restore_method method(base(), false);
    restore_seams seams;
    seams.change_owner = [](int, uid_t, gid_t) {
        errno = EDQUOT;
        return -1;
    };
    method.set_seams(seams);
    struct Case {
        net::FileInfo item;
        mode_t after;
    };
    const Case cases[] = {
        {Info("suid", net::FileInfo::FT_FILE, 0106755, 1234), 0100755},
        {Info("sgid-dir", net::FileInfo::FT_DIRECTORY, 042775, 1234), 040775},
        {Info("fifo", net::FileInfo::FT_FIFO, 016640, 1234), 010640},
        {Info("plain", net::FileInfo::FT_FILE, 0100640, 1234), 0100640},
    };
    CapturedLog& log = WarningAndErrorLines();
    for (const auto& c : cases) {
        const fs::path p = base() / c.item.file_path();
        SCOPED_TRACE(p.string());
        log.lines.clear();
        EXPECT_EQ("", BeginError(method, c.item));
        if (c.item.file_type() == net::FileInfo::FT_FILE) method.end(1);
        const struct stat st = Lstat(p);
        EXPECT_EQ(c.after, st.st_mode);
        EXPECT_EQ(0u, st.st_uid);
        const bool hadSetId = (c.item.linux_details().mode() & 06000) != 0;
        EXPECT_EQ(hadSetId, log.Has("Could not give '" + p.string() + "' the owner 1234:1234 (" +
                                    std::strerror(EDQUOT) + "); its set-user-ID and set-group-ID bits are not "
                                                            "restored."));
    }
    // A link left root's would be trusted as root's own: it goes, and the item is refused.
    net::FileInfo link = Info("link", net::FileInfo::FT_SYMLINK, 0120777, 1234);
    link.set_symlink_path("/etc");
    EXPECT_EQ("Not restoring item; the symbolic link '" + (base() / "link").string() +
                  "' could not be given the owner 1234:1234 (" + std::strerror(EDQUOT) + ").",
              BeginError(method, link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "link")));
}

TEST_F(RestoreMethodTest, ANodeSwappedBeforeItsOwnerAndModeLeavesTheOtherFileAlone) {
    fs::create_directories(base());
    const fs::path other = tmp / "other";
    WriteFile(other, "secret");
    ASSERT_EQ(0, ::chmod(other.c_str(), 0600));
    const fs::path otherFifo = tmp / "other-fifo";
    ASSERT_EQ(0, ::mkfifo(otherFifo.c_str(), 0600));
    // Nodes of one link each, renamed over the node made: root's device of another number,
    // and a user's fifo.
    const fs::path otherDevice = tmp / "other-device";
    ASSERT_EQ(0, ::mknod(otherDevice.c_str(), S_IFCHR | 0600, ::makedev(1, 5)));
    const fs::path usersFifo = tmp / "users-fifo";
    ASSERT_EQ(0, ::mkfifo(usersFifo.c_str(), 0600));
    ASSERT_EQ(0, ::chown(usersFifo.c_str(), 2001, 2001));

    struct Case {
        net::FileInfo item;
        fs::path swappedIn;  // empty: nothing is swapped
        bool renamed;        // moved over the node (one link), not linked there
        uid_t swappedOwner;
    };
    net::FileInfo device = Info("dev", net::FileInfo::FT_CHAR_DEV, 026666, 4321);
    device.set_dev_major(1);
    device.set_dev_minor(3);
    net::FileInfo device2 = device;
    device2.set_file_path("dev2");
    const Case cases[] = {
        {Info("fifo", net::FileInfo::FT_FIFO, 016666, 4321), other, false, 0},
        {Info("sock", net::FileInfo::FT_SOCKET, 0146666, 4321), other, false, 0},
        {device, other, false, 0},
        // Of the same type but not the node made: it has a second link.
        {Info("fifo2", net::FileInfo::FT_FIFO, 016666, 4321), otherFifo, false, 0},
        // Of the same type with one link: another device number, another owner.
        {device2, otherDevice, true, 0},
        {Info("fifo4", net::FileInfo::FT_FIFO, 016666, 4321), usersFifo, true, 2001},
        {Info("fifo3", net::FileInfo::FT_FIFO, 016640, 4321), fs::path(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.file_path());
        single_file_restore_method method(base(), false);
        restore_seams seams;
        const fs::path swappedIn = c.swappedIn;
        const bool renamed = c.renamed;
        seams.after_node_made = [swappedIn, renamed](int dirfd, const std::string& name) {
            if (swappedIn.empty()) return;
            if (renamed) {
                ASSERT_EQ(0, ::renameat(AT_FDCWD, swappedIn.c_str(), dirfd, name.c_str()));
                return;
            }
            ASSERT_EQ(0, ::unlinkat(dirfd, name.c_str(), 0));
            ASSERT_EQ(0, ::linkat(AT_FDCWD, swappedIn.c_str(), dirfd, name.c_str(), 0));
        };
        method.set_seams(seams);
        const std::string error = BeginError(method, c.item);
        const fs::path target = base() / c.item.file_path();
        const struct stat st = Lstat(target);
        if (c.swappedIn.empty()) {
            EXPECT_EQ("", error);
            EXPECT_EQ(c.item.linux_details().mode(), st.st_mode);
            EXPECT_EQ(4321u, st.st_uid);
            continue;
        }
        EXPECT_EQ("Not restoring item; '" + target.string() +
                      "' was replaced by another object while it was being made.",
                  error);
        const struct stat o = Lstat(c.renamed ? target : c.swappedIn);
        EXPECT_EQ(c.swappedOwner, o.st_uid);
        EXPECT_EQ(c.swappedOwner, o.st_gid);
        EXPECT_EQ(0600u, o.st_mode & 07777);
        EXPECT_NE(int64_t(kMtime), o.st_mtim.tv_sec);
    }
    EXPECT_EQ("secret", ReadFile(other));
}


TEST_F(RestoreMethodTest, SymbolicLinksAmongTheParents) {
    // The host's links, there before the restore begins.
    OwnedDir(base() / "real" / "abs");
    OwnedDir(base() / "real" / "rel");
    OwnedDir(base() / "sub");
    OwnedLink("/real/abs", base() / "hostabs");
    OwnedLink("../real/rel", base() / "sub" / "hostrel");
    OwnedLink("../../../../real/rel", base() / "sub" / "climb");  // ".." stops at the base
    OwnedLink("/nowhere", base() / "dangling");
    OwnedLink("loop", base() / "loop");
    OwnedDir(base() / "home" / "alice" / "own", 0755, 1000);
    ASSERT_EQ(0, ::chown((base() / "home" / "alice").c_str(), 1000, 1000));
    OwnedLink("own", base() / "home" / "alice" / "docs", 1000);
    OwnedLink("/real/abs", base() / "home" / "alice" / "etc", 1000);
    OwnedDir(base() / "tmp", 01777);
    OwnedLink("/real/abs", base() / "tmp" / "planted", 1000);
    OwnedLink("/real/abs", base() / "sub" / "bob", 1001);
    OwnedDir(base() / "home" / "bob" / "site", 0755, 1001);
    OwnedLink("/home/bob/site", base() / "sub" / "bobsite", 1001);
    // Trust follows the directory that holds a link, whoever owns the link.
    OwnedDir(base() / "home" / "bob" / "own", 0755, 1001);
    ASSERT_EQ(0, ::chown((base() / "home" / "bob").c_str(), 1001, 1001));
    OwnedLink("own", base() / "home" / "bob" / "bin", 1001);
    OwnedLink("/home/bob/bin", base() / "home" / "alice" / "x", 1000);
    OwnedLink("/real/abs", base() / "home" / "alice" / "y", 0);
    OwnedLink("own", base() / "home" / "alice" / "rootdocs", 0);
    OwnedLink("/home/alice/docs", base() / "alicedocs", 0);
    OwnedLink("/sub/made", base() / "home" / "alice" / "tomade", 1000);
    // Group-writable as Debian's /var/mail: a refusal names the group.
    OwnedDir(base() / "shared", 02775);
    ASSERT_EQ(0, ::chown((base() / "shared").c_str(), 0, 8));
    const struct group* mail = ::getgrgid(8);
    const std::string group8 =
        " (the members of its group " + (mail ? std::string(mail->gr_name) + ", " : "") + "gid 8)";
    OwnedLink("/real/abs", base() / "shared" / "l", 0);
    OwnedLink("/real/abs", base() / "tmp" / "rootplanted", 0);
    // Directories of root's whose owner others can put in another's place: every directory
    // above a link counts, not only the one holding it.
    OwnedDir(base() / "home" / "alice" / "rootsub");
    OwnedLink("/real/abs", base() / "home" / "alice" / "rootsub" / "l", 0);
    OwnedLink("/home/alice/own", base() / "home" / "alice" / "rootsub" / "mine", 0);
    OwnedLink("/home/bob/site", base() / "home" / "alice" / "rootsub" / "bobs", 1001);
    OwnedDir(base() / "home" / "alice" / "bobs" / "own", 0755, 1001);
    ASSERT_EQ(0, ::chown((base() / "home" / "alice" / "bobs").c_str(), 1001, 1001));
    OwnedLink("own", base() / "home" / "alice" / "bobs" / "l", 1001);
    OwnedDir(base() / "shared" / "sub");
    OwnedLink("/real/abs", base() / "shared" / "sub" / "l", 0);
    OwnedDir(base() / "tmp" / "rootsub");
    OwnedLink("/real/rel", base() / "tmp" / "rootsub" / "l", 0);

    single_file_restore_method method(base(), true);
    // Made by root once the restore has begun (the file system's clock has passed it).
    struct timespec begun, now;
    ::clock_gettime(CLOCK_REALTIME, &begun);
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < begun.tv_sec || (now.tv_sec == begun.tv_sec && now.tv_nsec <= begun.tv_nsec));
    OwnedLink("/real/abs", base() / "late");
    net::FileInfo made = Info("made", net::FileInfo::FT_SYMLINK, 0120777);
    made.set_symlink_path("/real/abs");
    ASSERT_EQ("", BeginError(method, made));

    struct Case {
        std::string item;
        std::string landsAt;  // empty: refused
        std::string error;    // part of the refusal
    };
    const Case cases[] = {
        {"hostabs/f", "real/abs/f", ""},
        {"sub/hostrel/d/f", "real/rel/d/f", ""},
        {"sub/climb/g", "real/rel/g", ""},
        {"home/alice/docs/f", "home/alice/own/f", ""},
        {"home/alice/etc/f", "", "leads through a symbolic link of user 1000 to a directory that user does not own"},
        {"tmp/planted/f", "", "its directory belongs to root but others than root may write in it"},
        {"tmp/rootplanted/f", "", "its directory belongs to root but others than root may write in it"},
        {"shared/l/f", "", "its directory belongs to root but others than root may write in it" + group8},
        // A user's link where only root may write confines what follows to that user.
        {"sub/bob/f", "", "leads through a symbolic link of user 1001 to a directory that user does not own"},
        {"sub/bobsite/f", "home/bob/site/f", ""},
        {"home/alice/rootsub/bobs/f", "",
         "it belongs to user 1001, and '" + (base() / "home" / "alice").string() + "' above it to user 1000"},
        // A link of root's in a user's directory confines what follows to that user.
        {"home/alice/y/f", "", "leads through a symbolic link of user 1000 to a directory that user does not own"},
        {"home/alice/rootdocs/g", "home/alice/own/g", ""},
        {"alicedocs/h", "home/alice/own/h", ""},
        // Confinement only narrows.
        {"home/alice/x/f", "", "it lies in a directory of user 1001, past a symbolic link of user 1000"},
        // A user's directory anywhere above a link of root's confines it to that user; two
        // users' directories, or a directory of root's that others may write and that is not
        // sticky, refuse it.
        {"home/alice/rootsub/l/f", "", "leads through a symbolic link of user 1000 to a directory that user does not own"},
        {"home/alice/rootsub/mine/m", "home/alice/own/m", ""},
        {"home/alice/bobs/l/f", "",
         "the directories above it belong to two users: '" + (base() / "home" / "alice").string() +
             "' to user 1000 and '" + (base() / "home" / "alice" / "bobs").string() + "' to user 1001"},
        {"shared/sub/l/f", "",
         "'" + (base() / "shared").string() +
             "' above it belongs to root, is not sticky, and others than root may write in it" + group8},
        {"tmp/rootsub/l/s", "real/rel/s", ""},
        // What the walk made while confined is the confining user's, in this item and later.
        {"home/alice/docs/a/b/f", "home/alice/own/a/b/f", ""},
        {"home/alice/docs/a/c/f", "home/alice/own/a/c/f", ""},
        // What it made while not confined is root's.
        {"sub/made/f", "sub/made/f", ""},
        {"home/alice/tomade/f", "", "leads through a symbolic link of user 1000 to a directory that user does not own"},
        {"late/f", "", "it was made or changed after the restore began"},
        {"made/f", "", "this restore made it"},
        {"dangling/f", "", "is a symbolic link whose target does not exist in the restore location"},
        {"loop/f", "", "too many links lead on from it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const std::string error = BeginError(method, Info(c.item, net::FileInfo::FT_FILE, 0100644, 1000));
        if (c.landsAt.empty()) {
            EXPECT_NE(std::string::npos, error.find(c.error)) << error;
            if (error.empty()) method.end(1);
            continue;
        }
        EXPECT_EQ("", error);
        if (!error.empty()) continue;
        method.data(1, c.item);
        method.end(1);
        EXPECT_EQ(c.item, ReadFile(base() / c.landsAt));
        EXPECT_EQ(1000u, Lstat(base() / c.landsAt).st_uid);
    }
    // The item's own last component is never followed: the link is replaced.
    EXPECT_EQ("", BeginError(method, Info("hostabs", net::FileInfo::FT_FILE, 0100644)));
    method.end(1);
    EXPECT_TRUE(S_ISREG(Lstat(base() / "hostabs").st_mode));
    // Nothing else was made where the refused links lead.
    std::set<std::string> inAbs;
    for (fs::directory_iterator it(base() / "real" / "abs"), end; it != end; ++it) {
        inAbs.insert(it->path().filename().string());
    }
    EXPECT_EQ((std::set<std::string>{"f"}), inAbs);
    EXPECT_TRUE(fs::is_empty(base() / "home" / "bob" / "own"));
    EXPECT_TRUE(fs::is_empty(base() / "home" / "alice" / "bobs" / "own"));
}

// A directory the walk made for a user counts as hers only while it is the object made. Her
// removal of it as soon as it is made (the seam) frees its inode, which ext4 with one block
// group gives to the next directory made: one of root's, where her link then leads.
TEST_F(RestoreMethodTest, ADirectoryMadeForAUserCountsAsHersOnlyWhileItIsTheOneMade) {
    std::string why;
    if (!HaveLoopDevices(&why)) GTEST_SKIP() << "skipped: " << why;
    const fs::path image = tmp / "ext4.img";
    MakeSparseFile(image, 16ull << 20);
    LoopDevice loop(image);
    struct Case {
        std::string fs;
        bool handles;           // the file system's file handles are used
        std::string madeError;  // part of the first item's refusal
    };
    const std::string notRecorded = "leads through a symbolic link of user 1000 to a directory this restore made "
                                    "for that user but could not record: its file system gives no file handle and "
                                    "no birth time, so the directory counts as root's.";
    const Case cases[] = {
        {"ext4", true, std::strerror(ENOENT)},
        {"ext4", false, std::strerror(ENOENT)},  // device, inode and birth time
        {"ramfs", false, notRecorded},           // neither: nothing is recorded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs + (c.handles ? "" : " without file handles"));
        const fs::path mnt = tmp / "mnt";
        fs::create_directories(mnt);
        if (c.fs == "ext4") RunOk({"mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", loop.path()});
        ASSERT_EQ(0, ::mount(c.fs == "ext4" ? loop.path().c_str() : "ramfs", mnt.c_str(), c.fs.c_str(), 0, nullptr))
            << std::strerror(errno);
        struct Unmount {
            fs::path dir;
            ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
        } unmount{mnt};
        ASSERT_EQ(0, ::chmod(mnt.c_str(), 0755));
        const fs::path base = mnt / "base", alice = base / "home" / "alice";
        OwnedDir(base / "etc");
        OwnedDir(alice / "own", 0755, 1000);
        ASSERT_EQ(0, ::chown(alice.c_str(), 1000, 1000));
        OwnedLink("own", alice / "docs", 1000);
        OwnedLink("/etc/foo", alice / "later", 1000);

        single_file_restore_method method(base, true);
        ino_t removed = 0;
        restore_seams seams;
        if (!c.handles) {
            seams.walk.handle_of = [](int, struct file_handle*, int*) {
                errno = EOPNOTSUPP;
                return -1;
            };
        }
        if (c.fs == "ext4") {
            seams.walk.after_directory_made = [&removed](int dirfd, const std::string& name) {
                if (name != "new") return;
                struct stat st;
                ASSERT_EQ(0, ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
                removed = st.st_ino;
                // Alice's own doing: the directory is empty, and hers to remove.
                ::setfsgid(1000);
                ::setfsuid(1000);
                const int rc = ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
                ::setfsuid(0);
                ::setfsgid(0);
                ASSERT_EQ(0, rc) << std::strerror(errno);
            };
        }
        method.set_seams(seams);
        const std::string made = BeginError(method, Info("home/alice/docs/new/f", net::FileInfo::FT_FILE, 0100644, 1000));
        EXPECT_NE(std::string::npos, made.find(c.madeError)) << made;
        if (c.fs == "ext4") {
            ASSERT_NE(0u, removed);
            // A birth time tells two directories apart only from one clock tick to the next.
            struct timespec begun, now;
            ::clock_gettime(CLOCK_REALTIME, &begun);
            do {
                ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            } while (now.tv_sec < begun.tv_sec || (now.tv_sec == begun.tv_sec && now.tv_nsec <= begun.tv_nsec));
        }
        EXPECT_EQ("", BeginError(method, Info("etc/foo/x", net::FileInfo::FT_FILE, 0100644)));
        method.end(1);
        if (c.fs == "ext4") {
            ASSERT_EQ(removed, Lstat(base / "etc" / "foo").st_ino) << "the inode was not reused";
        }
        EXPECT_EQ("Not restoring item; '" + (base / "home/alice/later/evil.sh").string() +
                      "' leads through a symbolic link of user 1000 to a directory that user does not own.",
                  BeginError(method, Info("home/alice/later/evil.sh", net::FileInfo::FT_FILE, 0100755, 1000)));
        EXPECT_FALSE(fs::exists(base / "etc" / "foo" / "evil.sh"));
    }
}

TEST_F(RestoreMethodTest, DeepItemsAtTheDefaultDescriptorLimit) {
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    struct Restore {
        struct rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    // A link of root's whose target goes 700 levels down and 600 back up, out of the
    // directories a walk holds open.
    std::string climb;
    for (int i = 0; i < 700; ++i) climb += "d/";
    for (int i = 0; i < 600; ++i) climb += "../";
    OwnedDir(base());
    OwnedLink(climb, base() / "climb");
    single_file_restore_method method(base(), false);

    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "d/";
    EXPECT_EQ("", BeginError(method, Info(deep + "f", net::FileInfo::FT_FILE, 0100644, 1000)));
    method.data(1, "deep");
    method.end(1);
    EXPECT_EQ("", BeginError(method, Info("climb/g", net::FileInfo::FT_FILE, 0100644, 1000)));
    method.data(1, "climbed");
    method.end(1);

    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "d/";
    EXPECT_EQ("climbed", ReadFile(base() / (hundred + "g")));
    // Reached one level at a time: the whole path is longer than the kernel takes.
    int dir = ::open(base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, dir);
    for (int i = 0; i < 2000 && dir >= 0; ++i) {
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    ASSERT_LE(0, dir);
    struct stat st;
    EXPECT_EQ(0, ::fstatat(dir, "f", &st, AT_SYMLINK_NOFOLLOW));
    EXPECT_EQ(4, st.st_size);
    EXPECT_EQ(1000u, st.st_uid);
    ::close(dir);

    // Taken down a level at a time: each level's "d" moves up to the base before it goes.
    const int top = ::open(base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, top);
    std::string level = "d";
    for (int i = 0; ::faccessat(top, level.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++i) {
        const std::string next = "level" + std::to_string(i);
        const int fd = ::open((base() / level).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        ::renameat(fd, "d", top, next.c_str());
        ::unlinkat(fd, "f", 0);
        ::unlinkat(fd, "g", 0);
        ::close(fd);
        ASSERT_EQ(0, ::unlinkat(top, level.c_str(), AT_REMOVEDIR)) << level;
        level = next;
    }
    ::close(top);
}

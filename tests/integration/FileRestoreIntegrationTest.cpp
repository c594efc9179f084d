// The file restore end to end: the test peer plays the server's side of the exchange against
// the real kyt-agent, and the restored objects are checked on disk. A sentinel directory
// outside the base shows that nothing a restore writes leaves the base.
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/integration/AgentFixture.h"
#include "tests/support/FuseMount.h"
#include "tests/support/OwnedFiles.h"
#include "tools/peer/FileExchange.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::FileRestoreSession;

namespace {

const std::string kOverwriteText =
    "Not restoring item; the target already exists and Overwrite Existing Files was not selected.";
const std::string kTypeText =
    "Not restoring item the target already exists and is of different fundamental type than the item.";

const uint64_t kAtime = 1000000000;  // 2001-09-09
const uint64_t kMtime = 1200000000;  // 2008-01-10

net::FileInfo Item(const std::string& path, net::FileInfo::FileType type, uint32_t mode, uint32_t uid = 0,
                   uint32_t gid = 0) {
    static uint64_t id = 0;
    return kyt::peer::LinuxItem(++id, path, type, mode, uid, gid, kAtime, kMtime);
}

net::FileInfo FileItem(const std::string& path, uint32_t mode, const std::string& content, uint32_t uid = 0,
                       uint32_t gid = 0) {
    net::FileInfo info = Item(path, net::FileInfo::FT_FILE, mode, uid, gid);
    info.set_file_size(content.size());
    return info;
}

net::FileInfo LinkItem(const std::string& path, const std::string& target, uint32_t uid = 0, uint32_t gid = 0) {
    net::FileInfo info = Item(path, net::FileInfo::FT_SYMLINK, 0120777, uid, gid);
    info.set_symlink_path(target);
    return info;
}


net::FileInfo DeviceItem(const std::string& path, net::FileInfo::FileType type, uint32_t mode, uint32_t major,
                         uint32_t minor, uint32_t uid) {
    net::FileInfo info = Item(path, type, mode, uid, uid);
    info.set_dev_major(major);
    info.set_dev_minor(minor);
    return info;
}

struct stat Lstat(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(p.c_str(), &st)) << p;
    return st;
}

// Everything below a directory: each object's kind, mode, owner, size, times and content
// (or link target), by relative path.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const struct stat st = Lstat(it->path());
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) text += " " + ReadFile(it->path());
        if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(it->path()).string();
        out[it->path().lexically_relative(root).string()] = text;
    }
    const struct stat st = Lstat(root);
    out["."] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    return out;
}

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class FileRestoreIntegration : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        m_umask = ::umask(022);  // the directories a test makes are not group-writable
        agent.reset(new RunningAgent());
        peer = agent->ConnectAuthenticated();
        fs::create_directories(tmp / "sentinel");
        WriteFile(tmp / "sentinel" / "keep", "original");
    }

    // The connection still serves requests: a listing of the base answers.
    void ExpectConnectionServes() {
        net::FileListRequest request;
        request.set_parent_directory(base().string());
        const kyt::peer::FileListing listing = kyt::peer::ListFiles(*peer, request);
        EXPECT_FALSE(listing.failed);
        ASSERT_FALSE(listing.batches.empty());
        EXPECT_TRUE(listing.batches.back().is_end());
    }

    void TearDown() override { ::umask(m_umask); }

    fs::path base() const { return tmp / "base"; }

    mode_t m_umask = 022;
    TempDir tmp{"kyt-restore"};
    std::unique_ptr<RunningAgent> agent;
    std::unique_ptr<kyt::peer::TestPeer> peer;
};

}  // namespace

TEST_F(FileRestoreIntegration, RestoresEveryKindAsSent) {
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(base().string(), false)) << agent->Log();

    const std::string big = Pattern(200000);  // four chunks
    struct Case {
        net::FileInfo item;
        std::string content;
    };
    const Case cases[] = {
        {Item("d", net::FileInfo::FT_DIRECTORY, 040750, 1001, 1002), ""},
        {FileItem("d/big", 0100640, big, 1003, 1004), big},
        {FileItem("d/empty", 0100600, ""), ""},
        {FileItem("d/suid", 0106755, "#!/bin/sh\n", 1234, 5678), "#!/bin/sh\n"},
        {LinkItem("d/link", "/etc/passwd"), ""},
        {LinkItem("d/users-link", "big", 1011, 1012), ""},
        {Item("d/fifo", net::FileInfo::FT_FIFO, 010640, 1005, 1006), ""},
        {Item("d/sock", net::FileInfo::FT_SOCKET, 0140751, 1007, 1008), ""},
        {DeviceItem("d/null", net::FileInfo::FT_CHAR_DEV, 020620, 1, 3, 1009), ""},
        {DeviceItem("d/blk", net::FileInfo::FT_BLOCK_DEV, 060640, 7, 250, 1010), ""},
        {FileItem("/abs/file", 0100644, "below the base"), "below the base"},
    };
    for (const auto& c : cases) {
        const net::FileRestoreStatus status = session.Restore(c.item, c.content);
        EXPECT_EQ(net::FI_SUCCESS, status.status()) << c.item.file_path() << ": " << status.error_msg();
        EXPECT_FALSE(status.has_error_msg()) << c.item.file_path();
    }
    session.Finish();
    // The server's REQUEST_FINISHED gets no answer, and the connection serves on.
    EXPECT_TRUE(peer->ReceiveQuiet(std::chrono::milliseconds(500)).messages.empty());
    ExpectConnectionServes();

    for (const auto& c : cases) {
        const std::string& path = c.item.file_path();
        SCOPED_TRACE(path);
        const fs::path p = base() / path;
        const struct stat st = Lstat(p);
        const net::LinuxFileDetails& d = c.item.linux_details();
        if (c.item.file_type() == net::FileInfo::FT_SYMLINK) {
            // A link gets its author as owner, but no mode or times; it points where it was told.
            EXPECT_EQ(0120777u, st.st_mode);
            EXPECT_EQ(d.uid(), st.st_uid);
            EXPECT_EQ(d.gid(), st.st_gid);
            EXPECT_NE(int64_t(kMtime), st.st_mtim.tv_sec);
            EXPECT_EQ(c.item.symlink_path(), fs::read_symlink(p).string());
            continue;
        }
        EXPECT_EQ(d.mode(), st.st_mode);  // setuid and setgid kept after the owner change
        EXPECT_EQ(d.uid(), st.st_uid);
        EXPECT_EQ(d.gid(), st.st_gid);
        if (c.item.file_type() == net::FileInfo::FT_FILE) {
            EXPECT_EQ(c.content, ReadFile(p));
        }
        if (c.item.file_type() == net::FileInfo::FT_CHAR_DEV || c.item.file_type() == net::FileInfo::FT_BLOCK_DEV) {
            EXPECT_EQ(c.item.dev_major(), major(st.st_rdev));
            EXPECT_EQ(c.item.dev_minor(), minor(st.st_rdev));
        }
        // A fifo keeps the time of its creation; a directory's times change as its
        // content is made (a second item of it sets them again, see below).
        if (c.item.file_type() != net::FileInfo::FT_FIFO && c.item.file_type() != net::FileInfo::FT_DIRECTORY) {
            EXPECT_EQ(int64_t(kMtime), st.st_mtim.tv_sec);
            EXPECT_EQ(int64_t(kAtime), st.st_atim.tv_sec);
        }
    }
}

TEST_F(FileRestoreIntegration, SecondExchangeWithoutOverwrite) {
    {
        FileRestoreSession first(*peer);
        ASSERT_EQ(net::CommandResponse::REQUEST_OK, first.Begin(base().string(), false));
        EXPECT_EQ(net::FI_SUCCESS, first.Restore(Item("d", net::FileInfo::FT_DIRECTORY, 040755)).status());
        EXPECT_EQ(net::FI_SUCCESS, first.Restore(FileItem("d/f", 0100644, "first"), "first").status());
        first.Finish();
    }
    FileRestoreSession second(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, second.Begin(base().string(), false));
    const net::FileRestoreStatus refused = second.SendItem(FileItem("d/f", 0100600, "second"));
    EXPECT_EQ(net::FI_ERROR, refused.status());
    EXPECT_EQ(kOverwriteText, refused.error_msg());
    EXPECT_TRUE(second.HasLog(net::LogMessage::Error, "File restore failure: " + kOverwriteText));

    // A directory item on the existing directory is taken: the content stays, and owner,
    // mode and times are the item's (sent after the content, they stay).
    const net::FileRestoreStatus dir = second.SendItem(Item("d", net::FileInfo::FT_DIRECTORY, 040701, 4321, 8765));
    EXPECT_EQ(net::FI_SUCCESS, dir.status()) << dir.error_msg();
    const struct stat st = Lstat(base() / "d");
    EXPECT_EQ(040701u, st.st_mode);
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(8765u, st.st_gid);
    EXPECT_EQ(int64_t(kMtime), st.st_mtim.tv_sec);
    EXPECT_EQ(int64_t(kAtime), st.st_atim.tv_sec);
    EXPECT_EQ("first", ReadFile(base() / "d" / "f"));

    // Content for the refused file has no item to go to: the restore ends with REQUEST_ERROR,
    // and the connection with it, since the rest of the exchange is not read.
    second.SendData(99, "second");
    const ConnectionEnd end = ReadUntilClosed(*peer, kyt::peer::kPeerTimeout);
    EXPECT_EQ(end.responses(), std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR});
    bool logged = false;
    for (const auto& m : end.messages) {
        logged |= m.has_log_message() && m.log_message().severity() == net::LogMessage::Error &&
                  m.log_message().message().find("File restore failure: File data received while no file is being "
                                                 "restored.") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(end.closed && !end.reset) << end.detail;
    EXPECT_EQ("first", ReadFile(base() / "d" / "f"));
    peer = agent->ConnectAuthenticated();
    ExpectConnectionServes();
}

TEST_F(FileRestoreIntegration, OverwriteMatrix) {
    fs::create_directories(tmp / "elsewhere");
    WriteFile(tmp / "elsewhere" / "inside", "untouched");
    fs::create_directories(base() / "dir-for-file" / "sub");
    WriteFile(base() / "file-for-dir", "old file");
    fs::create_symlink(tmp / "elsewhere", base() / "link-to-dir");
    WriteFile(base() / "file-for-file", "old content");
    WriteFile(base() / "file-for-fifo", "old content");
    const auto elsewhere = Snapshot(tmp / "elsewhere");

    struct Case {
        net::FileInfo item;
        std::string content;
        net::FileRestoreStatusEnum status;
        std::string error;
        mode_t typeAfter;  // the kind found at the target afterwards
    };
    const Case cases[] = {
        {FileItem("dir-for-file", 0100644, "new"), "new", net::FI_ERROR, kTypeText, S_IFDIR},
        {Item("file-for-dir", net::FileInfo::FT_DIRECTORY, 040755), "", net::FI_ERROR, kTypeText, S_IFREG},
        {FileItem("link-to-dir", 0100600, "replaces the link"), "replaces the link", net::FI_SUCCESS, "", S_IFREG},
        {FileItem("file-for-file", 0100600, "new content"), "new content", net::FI_SUCCESS, "", S_IFREG},
        {Item("file-for-fifo", net::FileInfo::FT_FIFO, 010600), "", net::FI_SUCCESS, "", S_IFIFO},
    };
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(base().string(), true));
    for (const auto& c : cases) {
        const std::string& path = c.item.file_path();
        SCOPED_TRACE(path);
        const net::FileRestoreStatus status = session.Restore(c.item, c.content);
        EXPECT_EQ(c.status, status.status()) << status.error_msg();
        EXPECT_EQ(c.error, status.error_msg());
    }
    session.Finish();
    ExpectConnectionServes();  // the content has been written by now
    for (const auto& c : cases) {
        const std::string& path = c.item.file_path();
        SCOPED_TRACE(path);
        EXPECT_EQ(c.typeAfter, Lstat(base() / path).st_mode & S_IFMT);
        if (c.status == net::FI_SUCCESS && c.item.file_type() == net::FileInfo::FT_FILE) {
            EXPECT_EQ(c.content, ReadFile(base() / path));
        }
    }
    EXPECT_TRUE(fs::exists(base() / "dir-for-file" / "sub"));
    EXPECT_EQ("old file", ReadFile(base() / "file-for-dir"));
    EXPECT_EQ(elsewhere, Snapshot(tmp / "elsewhere"));  // the link's target is untouched
}

TEST_F(FileRestoreIntegration, NothingLeavesTheBase) {
    const fs::path sentinel = tmp / "sentinel";
    fs::create_directories(base());
    fs::create_symlink(sentinel, base() / "pre");  // a link already under the base
    // A link another user planted in a sticky world-writable directory, to a directory
    // inside the base.
    fs::create_directories(base() / "real");
    fs::create_directories(base() / "tmp");
    ASSERT_EQ(0, ::chmod((base() / "tmp").c_str(), 01777));
    fs::create_symlink("/real", base() / "tmp" / "planted");
    ASSERT_EQ(0, ::lchown((base() / "tmp" / "planted").c_str(), 1000, 1000));
    // Two users' homes: alice's link to bob's, bob's own link there, a link of root's in
    // alice's home (an earlier restore of hers made it root's), alice's link to her own.
    const fs::path alice = base() / "home" / "alice", bob = base() / "home" / "bob";
    OwnedDir(alice / "own", 0755, 1000);
    OwnedDir(alice, 0755, 1000);
    OwnedDir(bob / ".local" / "bin", 0755, 1001);
    OwnedDir(bob / ".local", 0755, 1001);
    OwnedDir(bob, 0755, 1001);
    WriteFile(bob / ".local" / "bin" / "ls", "bob's ls");
    ASSERT_EQ(0, ::chown((bob / ".local" / "bin" / "ls").c_str(), 1001, 1001));
    OwnedDir(base() / "etc" / "profile.d");
    OwnedLink(".local/bin", bob / "bin", 1001);
    OwnedLink("/home/bob/bin", alice / "x", 1000);
    OwnedLink("/etc/profile.d", alice / "y", 0);
    OwnedLink("own", alice / "docs", 1000);
    const auto before = Snapshot(sentinel);
    const auto bobsBefore = Snapshot(bob);

    struct Case {
        net::FileInfo item;
        net::FileRestoreStatusEnum status;
        std::string error;  // part of the text
    };
    const Case cases[] = {
        {FileItem("../x", 0100644, "x"), net::FI_ERROR, "'..'"},
        {FileItem("a/../../x", 0100644, "x"), net::FI_ERROR, "'..'"},
        {FileItem("a/..", 0100644, "x"), net::FI_ERROR, "'..'"},
        {LinkItem("s", sentinel.string()), net::FI_SUCCESS, ""},
        {FileItem("s/f", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        {FileItem("s/keep", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        {Item("s/d", net::FileInfo::FT_DIRECTORY, 040777), net::FI_ERROR, "is a symbolic link"},
        {Item("s/p", net::FileInfo::FT_FIFO, 010666), net::FI_ERROR, "is a symbolic link"},
        {DeviceItem("s/n", net::FileInfo::FT_CHAR_DEV, 020666, 1, 3, 0), net::FI_ERROR, "is a symbolic link"},
        {LinkItem("s/l", "/"), net::FI_ERROR, "is a symbolic link"},
        {FileItem("pre/g", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        {FileItem("pre/keep", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        {FileItem("./s/./f", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        {FileItem("tmp/planted/f", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        {LinkItem("made", "/real"), net::FI_SUCCESS, ""},
        {FileItem("made/f", 0100644, "x"), net::FI_ERROR, "is a symbolic link"},
        // Trust follows the directory that holds the link, and confinement only narrows.
        {FileItem("home/alice/x/ls", 0100755, "x", 1000, 1000), net::FI_ERROR,
         "is a symbolic link that a restore does not follow"},
        {FileItem("home/alice/y/evil.sh", 0100755, "x", 1000, 1000), net::FI_ERROR,
         "leads through a symbolic link of user 1000 to a directory that user does not own"},
        // Directories made past alice's link are hers to fill.
        {FileItem("home/alice/docs/a/b/f", 0100644, "x", 1000, 1000), net::FI_SUCCESS, ""},
    };
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(base().string(), true));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.file_path());
        const net::FileRestoreStatus status = session.Restore(c.item, "x");
        EXPECT_EQ(c.status, status.status()) << status.error_msg();
        EXPECT_NE(std::string::npos, status.error_msg().find(c.error)) << status.error_msg();
        // The next ordinary item is restored.
        const std::string ok = "ok-" + std::to_string(++n);
        EXPECT_EQ(net::FI_SUCCESS, session.Restore(FileItem(ok, 0100644, ok), ok).status());
    }
    session.Finish();
    ExpectConnectionServes();
    for (int i = 1; i <= n; ++i) EXPECT_EQ("ok-" + std::to_string(i), ReadFile(base() / ("ok-" + std::to_string(i))));
    EXPECT_EQ(before, Snapshot(sentinel));
    std::set<std::string> beside;  // nothing new beside the base
    for (fs::directory_iterator it(tmp.path()), end; it != end; ++it) beside.insert(it->path().filename().string());
    EXPECT_EQ((std::set<std::string>{"base", "sentinel"}), beside);
    EXPECT_EQ(sentinel, fs::read_symlink(base() / "s"));
    EXPECT_TRUE(fs::is_empty(base() / "real"));
    EXPECT_EQ(bobsBefore, Snapshot(bob));
    EXPECT_TRUE(fs::is_empty(base() / "etc" / "profile.d"));
    EXPECT_EQ("x", ReadFile(alice / "own" / "a" / "b" / "f"));
}

// Links restored alone, as a selective restore sends them (no items for their directories),
// then walked by a later exchange: a link leads on as its author and the directories above
// it vouch.
TEST_F(FileRestoreIntegration, ARestoredLinkIsJudgedByItsAuthorInALaterExchange) {
    const fs::path alice = base() / "home" / "alice";
    OwnedDir(alice / "own", 0755, 1000);
    OwnedDir(alice, 0755, 1000);
    OwnedDir(alice / "restore" / "v1");
    OwnedDir(base() / "etc" / "profile.d");
    OwnedDir(base() / "opt" / "app" / "v1");
    OwnedDir(base() / "srv" / "site", 0755, 33);
    const std::string confined = "leads through a symbolic link of user 1000 to a directory that user does not own";
    struct Case {
        fs::path base;
        net::FileInfo link;   // restored in the first exchange
        std::string later;    // restored in the second
        std::string landsAt;  // below the base; empty: refused
        std::string error;    // part of the refusal
    };
    const Case cases[] = {
        // Alice's link, in a directory the walk makes root's: it leads on as hers.
        {base(), LinkItem("home/alice/proj/x", "/etc/profile.d", 1000, 1000), "home/alice/proj/x/evil.sh", "",
         confined},
        {base(), LinkItem("srv/proj/x", "/etc/profile.d", 1000, 1000), "srv/proj/x/evil.sh", "", confined},
        // A user's link where only root may write, to that user's directory.
        {base(), LinkItem("var/www/site", "/srv/site", 33, 33), "var/www/site/index.html", "srv/site/index.html",
         ""},
        // Root's, of a Windows host: alice's directory above it confines it to her.
        {base(), kyt::peer::WindowsItem(LinkItem("home/alice/proj/w", "/etc/profile.d"), kMtime), "home/alice/proj/w/evil.sh", "",
         confined},
        // Every link below a base inside her directory.
        {alice / "restore", LinkItem("cur", "/v1"), "cur/f", "", confined},
        // Root's own leads where it points; alice's in her directory leads to hers.
        {base(), LinkItem("opt/app/cur", "/opt/app/v1"), "opt/app/cur/file", "opt/app/v1/file", ""},
        {base(), LinkItem("home/alice/mine", "own", 1000, 1000), "home/alice/mine/notes", "home/alice/own/notes",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.file_path() + " then " + c.later);
        {
            FileRestoreSession first(*peer);
            ASSERT_EQ(net::CommandResponse::REQUEST_OK, first.Begin(c.base.string(), true)) << agent->Log();
            const net::FileRestoreStatus made = first.Restore(c.link, "");
            EXPECT_EQ(net::FI_SUCCESS, made.status()) << made.error_msg();
            first.Finish();
        }
        FileRestoreSession second(*peer);
        ASSERT_EQ(net::CommandResponse::REQUEST_OK, second.Begin(c.base.string(), true)) << agent->Log();
        const net::FileRestoreStatus status = second.Restore(FileItem(c.later, 0100755, "later", 1000, 1000), "later");
        second.Finish();
        if (c.landsAt.empty()) {
            EXPECT_EQ(net::FI_ERROR, status.status());
            EXPECT_NE(std::string::npos, status.error_msg().find(c.error)) << status.error_msg();
            continue;
        }
        EXPECT_EQ(net::FI_SUCCESS, status.status()) << status.error_msg();
        ExpectConnectionServes();  // the content has been written by now
        EXPECT_EQ("later", ReadFile(c.base / c.landsAt));
    }
    EXPECT_TRUE(fs::is_empty(base() / "etc" / "profile.d"));
    EXPECT_TRUE(fs::is_empty(alice / "restore" / "v1"));
    EXPECT_EQ(1000u, Lstat(base() / "home" / "alice" / "proj" / "x").st_uid);
    EXPECT_EQ(0u, Lstat(base() / "home" / "alice" / "proj" / "w").st_uid);
}

TEST_F(FileRestoreIntegration, TheHostsOwnLinksAmongParentsLeadInsideTheBase) {
    // As on a host restored in place: root's links that were there before the exchange,
    // one absolute, one relative. The absolute one names a directory that exists outside
    // the base too; inside the base it is taken from the base.
    const fs::path outside = tmp / "sentinel";
    const fs::path inside = base() / outside.relative_path();
    fs::create_directories(inside);
    fs::create_directories(base() / "data" / "home");
    fs::create_directories(base() / "var");
    fs::create_symlink(outside, base() / "abs");
    fs::create_symlink("../data/home", base() / "var" / "home");
    fs::create_symlink("../../../../data", base() / "var" / "climbs");  // ".." stops at the base
    const auto before = Snapshot(outside);

    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(base().string(), true));
    struct Case {
        net::FileInfo item;
        std::string content;
        fs::path landsAt;
    };
    const Case cases[] = {
        {FileItem("abs/keep", 0100640, "abs", 1001, 1002), "abs", inside / "keep"},
        {Item("var/home/alice", net::FileInfo::FT_DIRECTORY, 040700, 1001, 1001), "", base() / "data/home/alice"},
        {FileItem("var/home/alice/notes", 0100600, "rel", 1001, 1001), "rel", base() / "data/home/alice/notes"},
        {FileItem("var/climbs/top", 0100644, "climbs"), "climbs", base() / "data/top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.file_path());
        const net::FileRestoreStatus status = session.Restore(c.item, c.content);
        EXPECT_EQ(net::FI_SUCCESS, status.status()) << status.error_msg();
    }
    session.Finish();
    ExpectConnectionServes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.file_path());
        const struct stat st = Lstat(c.landsAt);
        EXPECT_EQ(c.item.linux_details().mode(), st.st_mode);
        EXPECT_EQ(c.item.linux_details().uid(), st.st_uid);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(c.content, ReadFile(c.landsAt));
        }
    }
    // The links stay links, and nothing outside the base changed.
    EXPECT_TRUE(fs::is_symlink(base() / "abs"));
    EXPECT_TRUE(fs::is_symlink(base() / "var" / "home"));
    EXPECT_EQ(before, Snapshot(outside));
}

TEST_F(FileRestoreIntegration, ABaseThatIsAFileIsRefused) {
    WriteFile(tmp / "plain", "a file");
    FileRestoreSession session(*peer);
    // REQUEST_ERROR comes first: no REQUEST_OK before it.
    EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, session.Begin((tmp / "plain").string(), true));
    EXPECT_TRUE(session.HasLog(net::LogMessage::Error, "File restore failure: Cannot restore to location '" +
                                                           (tmp / "plain").string() +
                                                           ".  A file already exists at that location!"));
    EXPECT_EQ("a file", ReadFile(tmp / "plain"));
    ExpectConnectionServes();
}

TEST_F(FileRestoreIntegration, ABaseBehindAUsersLinkGoesNoFurtherThanThatUser) {
    // Alice's link where a restore of hers is to go, to a directory of root's; a link of
    // bob's in her home; a link of root's in a directory everyone may write.
    const fs::path etc = tmp / "etc", alice = tmp / "home" / "alice";
    OwnedDir(etc);
    WriteFile(etc / "profile", "root's");
    OwnedDir(alice, 0755, 1000);
    OwnedLink(etc.string(), alice / "restored", 1000);
    OwnedLink(etc.string(), alice / "bobs", 1001);
    OwnedDir(tmp / "sticky", 01777);
    OwnedLink(etc.string(), tmp / "sticky" / "l", 0);
    const auto before = Snapshot(etc);

    struct Case {
        fs::path base;
        net::CommandResponse::eResponse answer;
        std::string refusal;  // part of the error line
    };
    const Case cases[] = {
        {alice / "restored", net::CommandResponse::REQUEST_OK, ""},
        {alice / "bobs", net::CommandResponse::REQUEST_ERROR,
         "is a symbolic link that a restore does not follow: it belongs to user 1001"},
        {tmp / "sticky" / "l", net::CommandResponse::REQUEST_ERROR,
         "is a symbolic link that a restore does not follow: its directory belongs to root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base.string());
        FileRestoreSession session(*peer);
        // A refusal comes first: no REQUEST_OK before it.
        ASSERT_EQ(c.answer, session.Begin(c.base.string(), true)) << agent->Log();
        if (c.answer == net::CommandResponse::REQUEST_ERROR) {
            bool found = false;
            const std::string prefix = "File restore failure: Cannot restore to location '" + c.base.string() + "'; ";
            for (const auto& m : session.logs()) {
                if (m.message().rfind(prefix, 0) == 0 && m.message().find(c.refusal) != std::string::npos) found = true;
            }
            EXPECT_TRUE(found) << agent->Log();
            continue;
        }
        // Confined to alice: nothing is made in root's directory, and the base itself,
        // root's, gets neither alice's owner nor her mode.
        const struct {
            net::FileInfo item;
            std::string content;
        } items[] = {
            {FileItem("profile", 0100666, "alice's", 1000, 1000), "alice's"},
            {FileItem("evil.sh", 0100755, "alice's", 1000, 1000), "alice's"},
            {Item(".", net::FileInfo::FT_DIRECTORY, 040777, 1000, 1000), ""},
        };
        for (const auto& i : items) {
            const net::FileRestoreStatus status = session.Restore(i.item, i.content);
            EXPECT_EQ(net::FI_ERROR, status.status()) << i.item.file_path();
            EXPECT_NE(std::string::npos, status.error_msg().find("leads through a symbolic link of user 1000"))
                << status.error_msg();
        }
        session.Finish();
    }
    ExpectConnectionServes();
    EXPECT_EQ(before, Snapshot(etc));
    EXPECT_EQ(040755u, Lstat(etc).st_mode);
    EXPECT_EQ(0u, Lstat(etc).st_uid);
}

TEST_F(FileRestoreIntegration, FaultsWithinTheExchange) {
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(base().string(), false));

    // A frame that does not parse changes nothing, though its first field (data for no item,
    // which would end the restore) parsed: a byte 0 is no valid field tag.
    net::MasterMessage partial;
    partial.mutable_file_data()->set_file_id(1);
    partial.mutable_file_data()->set_data("stray");
    partial.mutable_file_data()->set_is_end(true);
    peer->SendFrame(partial.SerializeAsString() + std::string(1, '\0'));
    // A status other than REQUEST_FINISHED is passed over.
    net::MasterMessage ok;
    ok.mutable_command_response()->set_response(net::CommandResponse::REQUEST_OK);
    peer->Send(ok);

    const net::FileInfo a = FileItem("a", 0100644, "complete");
    ASSERT_EQ(net::FI_SUCCESS, session.SendItem(a).status());
    session.SendChunk(a.file_id(), "comp", false);
    // A second item while the first is being written is refused; the first stays open.
    const net::FileRestoreStatus second = session.SendItem(FileItem("b", 0100644, "b"));
    EXPECT_EQ(net::FI_ERROR, second.status());
    EXPECT_NE(std::string::npos, second.error_msg().find("still being written")) << second.error_msg();
    session.SendChunk(a.file_id(), "lete", true);

    // The exchange ends while a third file is open: a warning names it.
    const net::FileInfo c = FileItem("c", 0100644, "cut short");
    ASSERT_EQ(net::FI_SUCCESS, session.SendItem(c).status());
    session.SendChunk(c.file_id(), "cut", false);
    session.Finish();
    const std::string stillOpen = "'" + (base() / "c").string() + "' was still being written";
    EXPECT_NO_THROW({
        const auto after = peer->ReceiveLog(net::LogMessage::Warn, stillOpen);
        for (const auto& m : after.messages) EXPECT_FALSE(m.has_command_response()) << "no answer to REQUEST_FINISHED";
    }) << agent->Log();
    for (const auto& m : peer->ReceiveQuiet(std::chrono::milliseconds(500)).messages)
        EXPECT_FALSE(m.has_command_response()) << "no answer to REQUEST_FINISHED";
    EXPECT_TRUE(session.HasLog(net::LogMessage::Warn, "ignoring a received message that did not parse"));

    EXPECT_EQ("complete", ReadFile(base() / "a"));
    EXPECT_EQ(int64_t(kMtime), Lstat(base() / "a").st_mtim.tv_sec);
    EXPECT_FALSE(fs::exists(base() / "b"));
    EXPECT_EQ("cut", ReadFile(base() / "c"));
    ExpectConnectionServes();
}

// A restore that fails within the exchange answers REQUEST_ERROR and ends the connection in
// order: the items the server still sends, and a request behind them, are never answered.
TEST_F(FileRestoreIntegration, AFailureWithinTheExchangeEndsTheConnectionInOrder) {
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(base().string(), false));
    session.SendChunk(7, "data for no item", true);  // ends the restore
    net::MasterMessage item;
    *item.mutable_file_info() = FileItem("after", 0100644, "after");
    peer->Send(item);
    net::MasterMessage listing;
    listing.mutable_file_list_request()->set_parent_directory(base().string());
    peer->Send(listing);
    net::MasterMessage finished;
    finished.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
    peer->Send(finished);

    const ConnectionEnd end = ReadUntilClosed(*peer, kyt::peer::kPeerTimeout);
    EXPECT_EQ(end.responses(), std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR});
    EXPECT_FALSE(end.HasData()) << "an item or the listing was answered";
    EXPECT_TRUE(end.closed) << end.detail;
    EXPECT_FALSE(end.reset) << end.detail;
    EXPECT_FALSE(fs::exists(base() / "after"));
}

TEST_F(FileRestoreIntegration, PeerCommandRestoresATree) {
    const fs::path source = tmp / "source";
    fs::create_directories(source / "dir" / "sub");
    WriteFile(source / "dir" / "big", Pattern(150000));
    WriteFile(source / "dir" / "empty", "");
    WriteFile(source / "dir" / "sub" / "note", "note");
    fs::create_symlink("sub/note", source / "dir" / "link");
    ASSERT_EQ(0, ::mkfifo((source / "dir" / "fifo").c_str(), 0620));
    ASSERT_EQ(0, ::chown((source / "dir" / "big").c_str(), 2001, 2002));
    ASSERT_EQ(0, ::chmod((source / "dir" / "big").c_str(), 02750));

    const std::string program = (BuildDir() / "tools/peer/kyt-peer").string();
    const RunResult run = kyt::test::Run({program, "--port", std::to_string(agent->port()), "--key-dir", agent->keyDir().string(),
                               "--timeout", "120", "restore-tree", source.string(), base().string(), "no", "list-dir",
                               (base() / "dir").string()});
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("restore-tree: 9 item(s) sent, 0 refused")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("list-dir: 5 entries in 1 batch(es)")) << run.out;

    // Kind, mode, owner, size, modification time (whole seconds) and content or target are
    // the source's; a fifo keeps the time of its creation, a link is the agent's own.
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
        const fs::path rel = it->path().lexically_relative(source);
        SCOPED_TRACE(rel.string());
        const struct stat want = Lstat(it->path());
        const struct stat got = Lstat(base() / rel);
        EXPECT_EQ(want.st_mode, got.st_mode);
        EXPECT_EQ(want.st_size, got.st_size);
        if (S_ISLNK(want.st_mode)) {
            EXPECT_EQ(fs::read_symlink(it->path()), fs::read_symlink(base() / rel));
            continue;
        }
        EXPECT_EQ(want.st_uid, got.st_uid);
        EXPECT_EQ(want.st_gid, got.st_gid);
        if (!S_ISFIFO(want.st_mode)) {
            EXPECT_EQ(want.st_mtim.tv_sec, got.st_mtim.tv_sec);
        }
        if (S_ISREG(want.st_mode)) {
            EXPECT_EQ(ReadFile(it->path()), ReadFile(base() / rel));
        }
    }
}

namespace {

// The agent runs in the test's own mount namespace, where the FUSE mounts are and where users
// may mount with allow_other (a copy of /etc/fuse.conf bound over it; the host's stays).
class FileRestoreFuse : public FileRestoreIntegration {
protected:
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        const std::string missing = FuseMissing();
        if (!missing.empty()) GTEST_SKIP() << "skipped: " << missing;
        PrivateMounts();
        allowOther.reset(new UserAllowOther());
        FileRestoreIntegration::SetUp();
        fs::create_directories(base());  // for ExpectConnectionServes
    }
    std::unique_ptr<UserAllowOther> allowOther;
};

// The path of an item of a restore whose base is "/".
std::string FromRoot(const fs::path& p) { return p.relative_path().string(); }

}  // namespace

// A FUSE file system that a user mounted with allow_other (where user_allow_other is set) on a
// directory of theirs in /tmp reports its root and a link in it as root's. It is the user's:
// the link confines the restore in place to that user, so it reaches the user's directory but
// not root's. A FUSE mount of root's is judged by what it reports, as any of root's.
TEST_F(FileRestoreFuse, AUsersFuseMountIsThatUsersWhateverItReports) {
    UserDir roots(0);  // root's, directly below /tmp
    const fs::path profile = roots.Make("etc/profile.d");
    const fs::path cron = roots.Make("etc/cron.d");
    UserDir own;            // the user's
    UserDir toEtc, toOwn;   // the user's, directly below /tmp: the user mounts on them
    FuseOptions users;
    users.allowOther = true;
    users.link = profile.string();
    FuseMount escapes(toEtc.path(), "kyt-users-fs", users);
    users.link = own.path().string();
    FuseMount stays(toOwn.path(), "kyt-users-fs", users);
    FuseOptions rootsOptions;
    rootsOptions.owner = 0;
    rootsOptions.link = cron.string();
    FuseMount rootsMount(roots.Make("mnt"), "kyt-roots-fs", rootsOptions);

    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin("/", true)) << agent->Log();
    struct Case {
        fs::path item;
        fs::path landsAt;  // empty: refused
    };
    const Case cases[] = {
        {toEtc / "x" / "evil.sh", fs::path()},
        {toOwn / "x" / "evil.sh", own / "evil.sh"},
        {roots / "mnt" / "x" / "evil.sh", cron / "evil.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.string());
        const net::FileRestoreStatus status =
            session.Restore(FileItem(FromRoot(c.item), 0100755, "evil", kFuseUser, kFuseUser), "evil");
        if (c.landsAt.empty()) {
            EXPECT_EQ(net::FI_ERROR, status.status());
            EXPECT_EQ("Not restoring item; '/" + FromRoot(c.item) + "' leads through a symbolic link of user " +
                          std::to_string(kFuseUser) + " to a directory that user does not own.",
                      status.error_msg());
            continue;
        }
        EXPECT_EQ(net::FI_SUCCESS, status.status()) << status.error_msg();
    }
    session.Finish();
    ExpectConnectionServes();  // the content has been written by now
    EXPECT_TRUE(fs::is_empty(profile));
    EXPECT_EQ("evil", ReadFile(own / "evil.sh"));
    EXPECT_EQ("evil", ReadFile(cron / "evil.sh"));
}

// A FUSE mount no longer in the mount table (detached while the restore holds its base open
// there) cannot tell whose it is: items below it are refused.
TEST_F(FileRestoreFuse, AFuseMountNoLongerInTheMountTableIsRefused) {
    UserDir mnt;
    FuseOptions options;
    options.allowOther = true;
    options.reportedOwner = kFuseUser;  // takes new files
    FuseMount fuse(mnt.path(), "kyt-users-fs", options);
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(mnt.path().string(), true)) << agent->Log();
    const net::FileRestoreStatus before = session.Restore(FileItem("before", 0100644, "x"), "x");
    EXPECT_EQ(net::FI_SUCCESS, before.status()) << before.error_msg();
    ASSERT_EQ(0, ::umount2(mnt.path().c_str(), MNT_DETACH | UMOUNT_NOFOLLOW)) << std::strerror(errno);
    const net::FileRestoreStatus after = session.Restore(FileItem("after", 0100644, "x"), "x");
    EXPECT_EQ(net::FI_ERROR, after.status());
    EXPECT_EQ("Not restoring item; '" + mnt.path().string() +
                  "' lies on a FUSE file system whose owner cannot be told: that mount is no longer in the mount "
                  "table.",
              after.error_msg());
    session.Finish();
    ExpectConnectionServes();
}

// Where a file system gives new objects another owner (CIFS mounted with uid=, NFS that
// squashes root), a link made there is not the agent's: it is refused, saying so, and the
// file made to find that out is gone.
TEST_F(FileRestoreFuse, ALinkWhereNewObjectsAreNotTheAgentsIsRefusedSayingWhy) {
    UserDir roots(0);
    const fs::path mnt = roots.Make("mnt");
    FuseOptions options;
    options.owner = 0;
    options.reportedOwner = 1234;
    FuseMount fuse(mnt, "kyt-owned-fs", options);
    FileRestoreSession session(*peer);
    ASSERT_EQ(net::CommandResponse::REQUEST_OK, session.Begin(mnt.string(), true)) << agent->Log();
    const net::FileRestoreStatus status = session.Restore(LinkItem("l", "/elsewhere", 1000, 1000));
    EXPECT_EQ(net::FI_ERROR, status.status());
    EXPECT_EQ("Not restoring item; '" + (mnt / "l").string() +
                  "' cannot be made as the agent's: new objects on this file system do not belong to the agent "
                  "(owner 1234).",
              status.error_msg());
    session.Finish();
    ExpectConnectionServes();
    std::set<std::string> names;
    for (fs::directory_iterator it(mnt), end; it != end; ++it) names.insert(it->path().filename().string());
    EXPECT_EQ((std::set<std::string>{"file", "l"}), names);
}

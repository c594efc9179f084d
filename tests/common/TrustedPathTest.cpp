// The judgement of paths the agent reads as root (owner and write bits of every component,
// links followed only from where they lie) and of the files it reads through it, its directory
// creation and its opening of the files it writes (no links, no FIFOs, fixed modes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/TrustedPath.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using kyt::test::ReadFile;
using kyt::test::TempDir;
using kyt::test::WriteFile;

namespace {

// The untrusted owner throughout: neither root nor the uid 1000 that EntryJudgement trusts.
const uid_t kOther = 65534;

// Builds an entry in memory, so that owners and modes can be judged without root or real files.
// Fields other than mode and owner stay zero.
struct stat Entry(mode_t type, mode_t perms, uid_t uid) {
    struct stat st {};
    st.st_mode = type | perms;
    st.st_uid = uid;
    return st;
}

// Restores the process's file-creation mask on the way out.
struct ScopedUmask {
    // umask installs the new mask and returns the previous one, which the destructor puts back
    // even when a failed ASSERT returns early.
    explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved); }
    mode_t saved;
};

// Uses lstat, so a link answers for itself and not for its target. The file type is masked off:
// 0100640 becomes 0640. A path that cannot be examined gives 0.
mode_t ModeOf(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Judges single entries by owner, type and mode. Root and the given user are accepted as owners.
// The sticky bit excuses group or world write on a directory but not on a file, and it does not
// excuse a foreign owner. For a link only the owner counts.
TEST(TrustedPath, EntryJudgement) {
    const uid_t me = 1000;
    struct Case {
        const char* what;
        struct stat st;
        bool passes;
    };
    const Case cases[] = {
        {"root's directory 0755", Entry(S_IFDIR, 0755, 0), true},
        {"root's directory 0700", Entry(S_IFDIR, 0700, 0), true},
        {"the trusted user's directory", Entry(S_IFDIR, 0755, me), true},
        {"another user's directory", Entry(S_IFDIR, 0755, kOther), false},
        {"another user's directory, sticky", Entry(S_IFDIR, 01777, kOther), false},
        {"group-writable directory", Entry(S_IFDIR, 0775, 0), false},
        {"world-writable directory", Entry(S_IFDIR, 0777, 0), false},
        {"world-writable sticky directory (/tmp)", Entry(S_IFDIR, 01777, 0), true},
        {"group-writable sticky directory", Entry(S_IFDIR, 01770, 0), true},
        {"root's file 0644", Entry(S_IFREG, 0644, 0), true},
        {"root's file 0400", Entry(S_IFREG, 0400, 0), true},
        {"group-writable file", Entry(S_IFREG, 0664, 0), false},
        {"world-writable file", Entry(S_IFREG, 0646, 0), false},
        {"world-writable file with the sticky bit", Entry(S_IFREG, 01666, 0), false},
        {"another user's file", Entry(S_IFREG, 0600, kOther), false},
        {"root's link (its mode means nothing)", Entry(S_IFLNK, 0777, 0), true},
        {"another user's link", Entry(S_IFLNK, 0777, kOther), false},
    };
    // A null answer means no problem was found, so it is compared with the expected pass.
    for (const auto& c : cases) EXPECT_EQ(EntryTrustProblem(c.st, me) == nullptr, c.passes) << c.what;
}

// Each branch of the tree carries one flaw, so the reason can be checked against the component
// that has it. Root is needed to give entries to another user.
TEST(TrustedPath, WalksEveryComponentAndFollowsLinksFromWhereTheyLie) {
    KYT_REQUIRE_ROOT();
    TempDir tmp("kyt-trust");  // under /tmp: root's and sticky
    const fs::path base = tmp.path();
    fs::create_directories(base / "good" / "conf");
    WriteFile(base / "good" / "conf" / "file", "x");
    fs::create_directories(base / "open" / "conf");
    ::chmod((base / "open").c_str(), 0777);
    WriteFile(base / "open" / "conf" / "file", "x");
    fs::create_directories(base / "theirs" / "conf");
    ::chown((base / "theirs").c_str(), kOther, kOther);
    WriteFile(base / "theirs" / "conf" / "file", "x");
    fs::create_directories(base / "sticky" / "conf");
    ::chmod((base / "sticky").c_str(), 01777);
    WriteFile(base / "sticky" / "conf" / "file", "x");
    WriteFile(base / "good" / "conf" / "shared", "x");
    ::chmod((base / "good" / "conf" / "shared").c_str(), 0666);
    WriteFile(base / "good" / "conf" / "given", "x");
    ::chown((base / "good" / "conf" / "given").c_str(), kOther, kOther);
    fs::create_symlink(base / "good", base / "good-link");
    // Relative, so it must be resolved from base/good, where the link lies: it leads to
    // base/open/conf and so through the world-writable directory. Resolved from the working
    // directory it would lead elsewhere.
    fs::create_symlink("../open/conf", base / "good" / "to-open");
    // The target is fine and the sticky directory passes; only the link's owner is wrong. It is
    // changed with lchown because chown would follow the link and give away base/good.
    fs::create_symlink(base / "good", base / "sticky" / "their-link");
    ::lchown((base / "sticky" / "their-link").c_str(), kOther, kOther);
    // Points at itself, so the walk has to give up at some point; the expected answer is
    // Untrusted, not Missing.
    fs::create_symlink("loop", base / "good" / "loop");

    struct Case {
        fs::path path;
        PathTrust trust;
        const char* reasonNames;  // the component the reason names
    };
    // The first bad component decides: open/conf/missing is Untrusted although the file does not
    // exist. In open/../good the directory open is judged too, so ".." must not be folded away as
    // text beforehand. The slash and trailing space in "/open " make the match cover the end of a
    // path and not just part of a longer name.
    const Case cases[] = {
        {base / "good" / "conf" / "file", PathTrust::Trusted, ""},
        {base / "good" / "conf" / "missing", PathTrust::Missing, "missing"},
        {base / "good" / "nodir" / "file", PathTrust::Missing, "nodir"},
        {base / "open" / "conf" / "file", PathTrust::Untrusted, "/open "},
        {base / "open" / "conf" / "missing", PathTrust::Untrusted, "/open "},
        {base / "theirs" / "conf" / "file", PathTrust::Untrusted, "/theirs "},
        {base / "sticky" / "conf" / "file", PathTrust::Trusted, ""},
        {base / "good" / "conf" / "shared", PathTrust::Untrusted, "shared"},
        {base / "good" / "conf" / "given", PathTrust::Untrusted, "given"},
        {base / "good-link" / "conf" / "file", PathTrust::Trusted, ""},
        {base / "good" / "to-open" / "file", PathTrust::Untrusted, "/open "},
        {base / "sticky" / "their-link" / "conf" / "file", PathTrust::Untrusted, "their-link"},
        {base / "good" / "loop", PathTrust::Untrusted, "loop"},
        {base / "good" / "conf" / "file" / "below", PathTrust::Untrusted, "file"},
        {base / "open" / ".." / "good" / "conf" / "file", PathTrust::Untrusted, "/open "},
        {base / "good" / "conf" / ".." / "conf" / "." / "file", PathTrust::Trusted, ""},
    };
    for (const auto& c : cases) {
        const PathJudgement j = JudgePath(c.path);
        EXPECT_EQ(int(j.trust), int(c.trust)) << c.path << ": " << j.reason;
        // An empty string is found in any reason, so this line says nothing for trusted rows; the
        // next one requires their reason to be empty.
        EXPECT_NE(j.reason.find(c.reasonNames), std::string::npos) << c.path << ": " << j.reason;
        EXPECT_EQ(j.reason.empty(), c.trust == PathTrust::Trusted) << c.path;
    }

    // A relative path is judged from the working directory, all the way from "/".
    const fs::path cwd = fs::current_path();
    // The bare name "file" passes only if the directories above it are left out: here base/open,
    // mode 0777, lies among them. The old directory is restored before the result is checked.
    fs::current_path(base / "open" / "conf");
    const PathJudgement relative = JudgePath("file");
    fs::current_path(cwd);
    EXPECT_EQ(int(relative.trust), int(PathTrust::Untrusted)) << relative.reason;

    // The trusted user's own tree passes for that user, and not for root.
    EXPECT_EQ(int(JudgePath(base / "theirs" / "conf" / "file", kOther).trust), int(PathTrust::Trusted));
}

// The file is judged on the descriptor the walk opened, and read from it: what lies at the
// name once the judgement is made does not count.
TEST(TrustedPath, OpensTheFileItJudgesAndNothingElse) {
    // Giving a file to another user needs root.
    KYT_REQUIRE_ROOT();
    TempDir tmp("kyt-trust");
    const fs::path base = tmp.path();
    WriteFile(base / "key", "root's key");
    WriteFile(base / "theirs", "their key");
    ::chown((base / "theirs").c_str(), kOther, kOther);
    WriteFile(base / "shared", "x");
    ::chmod((base / "shared").c_str(), 0664);
    WriteFile(base / "linked", "x");
    ::link((base / "linked").c_str(), (base / "second-name").c_str());
    // One byte over the limit of 100 set below.
    WriteFile(base / "large", std::string(101, 'x'));
    ASSERT_EQ(0, ::mkfifo((base / "fifo").c_str(), 0600));  // nobody writes it: an open that waited would hang
    fs::create_directory(base / "dir");
    fs::create_directory(base / "sticky");
    ::chmod((base / "sticky").c_str(), 01777);
    fs::create_symlink(base / "key", base / "to-key");
    // The link exists but its target does not, so the answer is Missing and the reason names gone,
    // not the link.
    fs::create_symlink(base / "sticky" / "gone", base / "to-gone");
    fs::create_symlink(base / "theirs", base / "to-theirs");

    // Both demands are optional: the same linked and large files that fail with them are trusted
    // under a default FileDemands.
    FileDemands entry;  // as for a key in an allow list
    entry.oneLink = true;
    entry.maxBytes = 100;
    struct Case {
        const char* name;
        FileDemands demands;
        PathTrust trust;
        std::string content;  // read when trusted; else what the reason says
    };
    // A link is followed and its target held to the demands: to-theirs is root's own link, yet
    // fails on the owner of theirs. The last row ends in "..", which leads back to base, a
    // directory.
    const Case cases[] = {
        {"key", entry, PathTrust::Trusted, "root's key"},
        {"to-key", entry, PathTrust::Trusted, "root's key"},
        {"missing", entry, PathTrust::Missing, "missing does not exist"},
        {"to-gone", entry, PathTrust::Missing, "gone does not exist"},
        {"theirs", entry, PathTrust::Untrusted, "theirs is owned by another user"},
        {"to-theirs", entry, PathTrust::Untrusted, "theirs is owned by another user"},
        {"shared", entry, PathTrust::Untrusted, "shared is writable by group or others"},
        {"linked", entry, PathTrust::Untrusted, "linked has 2 links"},
        {"linked", FileDemands(), PathTrust::Trusted, "x"},
        {"large", entry, PathTrust::Untrusted, "large is larger than 100 bytes"},
        {"large", FileDemands(), PathTrust::Trusted, std::string(101, 'x')},
        {"fifo", entry, PathTrust::Untrusted, "fifo is not a regular file"},
        {"dir", entry, PathTrust::Untrusted, "dir is not a regular file"},
        {"dir/..", entry, PathTrust::Untrusted, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustedFile file = OpenTrustedFile(base / c.name, c.demands);
        EXPECT_EQ(int(file.judgement().trust), int(c.trust)) << file.judgement().reason;
        // A descriptor is held only for a trusted file; every other judgement leaves the object
        // closed.
        EXPECT_EQ(file.open(), c.trust == PathTrust::Trusted);
        if (c.trust == PathTrust::Trusted) {
            std::string text;
            ASSERT_TRUE(file.Read(text));
            EXPECT_EQ(text, c.content);
        } else {
            EXPECT_NE(file.judgement().reason.find(c.content), std::string::npos) << file.judgement().reason;
        }
    }

    // Another user's file put at the name after the judgement is never read.
    TrustedFile judged = OpenTrustedFile(base / "key", entry);
    ASSERT_TRUE(judged.open()) << judged.judgement().reason;
    // The rename replaces the name key, but the open descriptor still refers to the old file.
    fs::rename(base / "theirs", base / "key");
    std::string text;
    // The second argument caps the read: the first 6 bytes of "root's key" are "root's". Reading
    // the replacement would have given "their ".
    ASSERT_TRUE(judged.Read(text, 6));
    EXPECT_EQ(text, "root's");
}

TEST(TrustedPath, CreatesMissingDirectoriesWithTheModeWhateverTheUmask) {
    TempDir tmp("kyt-trust");
    // With no mask to narrow them, directories made with a wide default mode would show it; the
    // 0700 below must come from the argument.
    ScopedUmask open(0);
    fs::create_directory(tmp / "kept");
    ::chmod((tmp / "kept").c_str(), 0750);
    CreateDirectoriesWithMode(tmp / "kept" / "a" / "b", 0700);
    // A directory that already exists keeps its own mode; only the ones created get 0700.
    EXPECT_EQ(ModeOf(tmp / "kept"), 0750u);
    EXPECT_EQ(ModeOf(tmp / "kept" / "a"), 0700u);
    EXPECT_EQ(ModeOf(tmp / "kept" / "a" / "b"), 0700u);
    CreateDirectoriesWithMode(tmp / "kept" / "a" / "b", 0700);  // already there: nothing to do
    WriteFile(tmp / "file", "x");
    // A regular file in the way is an error both as a parent and as the last component; existing
    // is enough only for a directory.
    EXPECT_THROW(CreateDirectoriesWithMode(tmp / "file" / "sub", 0700), fs::filesystem_error);
    EXPECT_THROW(CreateDirectoriesWithMode(tmp / "file", 0700), fs::filesystem_error);
}

TEST(TrustedPath, OpensOnlyRegularFilesNeverThroughALink) {
    TempDir tmp("kyt-trust");
    // This mask would cut both 0640 and 0644 down to 0600, so the modes expected below cannot come
    // from the open call's mode argument alone.
    ScopedUmask strict(077);
    WriteFile(tmp / "target", "precious");
    ::chmod((tmp / "target").c_str(), 0600);
    fs::create_symlink(tmp / "target", tmp / "link");
    // An open with O_CREAT that followed this link would create nowhere; its absence is checked
    // further down.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    ASSERT_EQ(0, ::mkfifo((tmp / "fifo").c_str(), 0600));  // nobody reads it: an open that waited would hang
    fs::create_directory(tmp / "dir");

    std::string why;
    for (const char* name : {"link", "dangling"}) {
        // The fourth argument asks for the file to be emptied, and why receives the reason for a
        // refusal.
        EXPECT_EQ(-1, OpenRegularFile(tmp / name, O_RDWR | O_CREAT, 0644, true, why)) << name;
        EXPECT_EQ(why, "it is a symbolic link") << name;
    }
    // Links are refused for plain reading too, not just when the file may be created or emptied.
    EXPECT_EQ(-1, OpenRegularFile(tmp / "link", O_RDONLY, 0, false, why));
    // A hard link is another name of the file: neither its mode nor its content is touched.
    ASSERT_EQ(0, ::link((tmp / "target").c_str(), (tmp / "hard").c_str()));
    // The refusal has to come before the file is emptied or its mode set: target must still read
    // "precious" and have mode 0600, not 0644.
    EXPECT_EQ(-1, OpenRegularFile(tmp / "hard", O_RDWR | O_CREAT, 0644, true, why));
    EXPECT_EQ(why, "it has more than one link");
    EXPECT_EQ(ReadFile(tmp / "target"), "precious");
    EXPECT_EQ(ModeOf(tmp / "target"), 0600u);
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));

    EXPECT_EQ(-1, OpenRegularFile(tmp / "fifo", O_RDONLY, 0, false, why));
    EXPECT_EQ(why, "it is not a regular file");
    // A plain read-only open of a directory succeeds, so this refusal depends on a check of the
    // file type, reported as EISDIR.
    EXPECT_EQ(-1, OpenRegularFile(tmp / "dir", O_RDONLY, 0, false, why));
    EXPECT_EQ(errno, EISDIR);

    // A new file gets the mode whatever the umask; an existing one gets it too, and keeps its
    // content unless it is to be emptied.
    int fd = OpenRegularFile(tmp / "new", O_WRONLY | O_CREAT | O_APPEND, 0640, false, why);
    ASSERT_GE(fd, 0) << why;
    // Whatever keeps the FIFO open from waiting must not stay on the descriptor handed out: the
    // caller gets ordinary blocking I/O.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec is set although the flags passed did not ask for it, so the descriptor does
    // not survive into an executed program.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(ModeOf(tmp / "new"), 0640u);
    WriteFile(tmp / "old", "12345");
    ::chmod((tmp / "old").c_str(), 0666);
    // The existing mode 0666 is narrowed to 0640, while the five bytes stay because emptying is
    // not asked for.
    fd = OpenRegularFile(tmp / "old", O_WRONLY | O_CREAT | O_APPEND, 0640, false, why);
    ASSERT_GE(fd, 0) << why;
    ::close(fd);
    EXPECT_EQ(ModeOf(tmp / "old"), 0640u);
    EXPECT_EQ(ReadFile(tmp / "old"), "12345");
    // The flags hold no O_TRUNC; the emptying comes from the fourth argument, and the mode moves
    // from 0640 to 0644.
    fd = OpenRegularFile(tmp / "old", O_RDWR | O_CREAT, 0644, true, why);
    ASSERT_GE(fd, 0) << why;
    ::close(fd);
    EXPECT_EQ(ModeOf(tmp / "old"), 0644u);
    EXPECT_EQ(ReadFile(tmp / "old"), "");
}

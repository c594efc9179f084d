// Volume identification: the identification program's output parsed from stand-in
// programs, and real images identified through the installed program.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "EngineTestUtil.h"
#include "common/Exceptions.h"
#include "engine/LinuxVolID.h"

using namespace kyt::test;

namespace {

// Writes body as an executable /bin/sh script inside tmp and returns its path. Calls with the same
// name share one path, so a test that needs two programs at once must name one of them itself.
fs::path Script(const TempDir& tmp, const std::string& body, const std::string& name = "blkid.sh") {
    const fs::path p = tmp / name;
    WriteFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

// Turns a thrown AgentException into its text for substring checks. If nothing is thrown, the
// fallback text matches none of the expected messages, so the check fails; other exception types
// pass through to gtest.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const AgentException& e) {
        return e.what();
    }
    return "no AgentException";
}

}  // namespace

TEST(LinuxVolID, ContentTypeTable) {
    TempDir tmp;
    struct Case {
        const char* output;
        int status;
        net::ContentType type;
        const char* name;
    };
    // Each output is pasted into a single-quoted shell string that printf takes as its format, so
    // it must not contain a quote, percent sign or backslash. EXT3 expects the name in lower case,
    // and swap shows that a name can be reported while the type stays unknown. The ID_FS_TYPEX row
    // checks that a longer key is not taken for the real one and that a last line without a
    // newline still counts.
    const Case cases[] = {
        {"ID_FS_TYPE=ext4\n", 0, net::ContentExt3, "ext4"},
        {"ID_FS_UUID=x\nID_FS_TYPE=EXT3\n", 0, net::ContentExt3, "ext3"},
        {"ID_FS_TYPE=ext2\n", 0, net::ContentExt3, "ext2"},
        {"ID_FS_TYPE=reiserfs\n", 0, net::ContentReiser, "reiserfs"},
        {"ID_FS_TYPE=ntfs\n", 0, net::ContentNtfs, "ntfs"},
        {"ID_FS_TYPE=swap\n", 0, net::ContentUnknown, "swap"},
        {"ID_FS_TYPE=xfs\n", 0, net::ContentUnknown, ""},
        {"ID_FS_TYPE=\nID_FS_TYPE=ext4\n", 0, net::ContentUnknown, ""},  // the first such line decides
        {"ID_FS_TYPEX\nID_FS_TYPE=ext4", 0, net::ContentExt3, "ext4"},
        {"", 2, net::ContentUnknown, ""},
        {"ID_FS_TYPE=ext4\n", 3, net::ContentExt3, "ext4"},  // any exit status is accepted
    };
    for (const Case& c : cases) {
        const fs::path prog = Script(tmp, "printf '" + std::string(c.output) + "'\nexit " + std::to_string(c.status));
        LinuxVolID id(std::string("/dev/whatever"), prog.string());
        EXPECT_EQ(c.type, id.GetContentType()) << c.output;
        EXPECT_EQ(c.name, id.GetFsName()) << c.output;
    }
}

TEST(LinuxVolID, ContentIdSkipsEncodedLineAndNewline) {
    TempDir tmp;
    // The encoded line comes first and shares the prefix ID_FS_UUID, so matching without the
    // equals sign would pick the wrong line. The doubled backslashes leave it to the shell's
    // printf to produce the newlines.
    const fs::path prog =
        Script(tmp, "printf 'ID_FS_UUID_ENC=enc\\nID_FS_UUID=1234-abcd\\nID_FS_TYPE=ext4\\n'");
    LinuxVolID id(std::wstring(L"/dev/x"), prog.string());
    EXPECT_EQ(L"1234-abcd", id.GetContentId());
    // No output at all must give an empty id, not an exception.
    const fs::path none = Script(tmp, "exit 2", "none.sh");
    EXPECT_EQ(L"", LinuxVolID(std::string("/dev/x"), none.string()).GetContentId());
}

TEST(LinuxVolID, LongOutputIsReadToItsEnd) {
    TempDir tmp;
    // 2 MiB of other lines before the answer: far more than a pipe holds
    const fs::path prog = Script(tmp, "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -n 60000\n"
                                      "echo ID_FS_TYPE=reiserfs");
    // The script can only finish if its output is drained while it runs; waiting for its exit
    // before reading would hang, and stopping early would miss the last line.
    LinuxVolID id(std::string("/dev/x"), prog.string());
    EXPECT_EQ(net::ContentReiser, id.GetContentType());
}

TEST(LinuxVolID, DevicePathArrivesAsOneArgument) {
    TempDir tmp;
    const fs::path log = tmp / "args";
    // printf repeats its format for each argument, so the log holds the argument count and then
    // the arguments, each closed by a bar.
    const fs::path prog = Script(tmp, "printf '%s|' \"$#\" \"$1\" \"$2\" \"$3\" > '" + log.string() + "'");
    // A shell would split or expand these characters, which would change the logged count of 3 or
    // the text of the last argument.
    const std::string device = "/dev/odd name; rm -rf $(x) `y` 'q'";
    LinuxVolID(device, prog.string()).GetContentType();
    EXPECT_EQ("3|-o|udev|" + device + "|", ReadFile(log));
}

TEST(LinuxVolID, Failures) {
    TempDir tmp;
    const std::string missing = (tmp / "nothere").string();
    // Built outside ErrorOf because construction must succeed even when the program is missing;
    // the error is due only when a getter is called.
    LinuxVolID gone(std::string("/dev/x"), missing);
    const std::string text = ErrorOf([&] { gone.GetContentType(); });
    EXPECT_NE(std::string::npos, text.find("Could not find `" + missing + "`, please re-install the kxt agent."));
    EXPECT_NE(std::string::npos, ErrorOf([&] { gone.GetContentId(); }).find("please re-install"));

    // The shell kills itself after printing a valid type, so death by signal must throw although
    // the answer was already written, unlike a non-zero exit status.
    const fs::path killed = Script(tmp, "echo ID_FS_TYPE=ext4\nkill -9 $$");
    LinuxVolID k(std::string("/dev/x"), killed.string());
    EXPECT_NE(std::string::npos,
              ErrorOf([&] { k.GetContentType(); })
                  .find("Received error from dravik-blkid while getting file system content type."));
    EXPECT_NE(std::string::npos,
              ErrorOf([&] { k.GetContentId(); }).find("Received error from dravik-blkid while getting volume content id."));

    // This file exists but lacks the chmod done in Script, so starting it fails with a different
    // message than a missing program.
    const fs::path notExec = tmp / "plain";
    WriteFile(notExec, "not a program");
    LinuxVolID n(std::string("/dev/x"), notExec.string());
    EXPECT_NE(std::string::npos,
              ErrorOf([&] { n.GetContentType(); }).find("Failed to execute dravik-blkid to get file system content type."));
}

// Real images through the installed identification program.
TEST(LinuxVolID, IdentifiesRealImages) {
    if (!fs::exists(LinuxVolID::kDefaultProgram)) GTEST_SKIP() << "no " << LinuxVolID::kDefaultProgram;
    TempDir tmp;
    struct Case {
        // Command line without its target; the image path is appended as the last argument. An
        // empty list leaves the image unformatted.
        std::vector<std::string> mkfs;
        const char* uuid;
        net::ContentType type;
        const char* name;
        // Image size in MiB; reiserfs gets 40 because its default journal alone takes about 32.
        unsigned megabytes;
    };
    const Case cases[] = {
        {{"mkfs.ext2", "-q", "-F", "-U", "11111111-2222-3333-4444-555555555555"}, "11111111-2222-3333-4444-555555555555",
         net::ContentExt3, "ext2", 16},
        {{"mkfs.ext3", "-q", "-F", "-U", "21111111-2222-3333-4444-555555555555"}, "21111111-2222-3333-4444-555555555555",
         net::ContentExt3, "ext3", 16},
        {{"mkfs.ext4", "-q", "-F", "-U", "31111111-2222-3333-4444-555555555555"}, "31111111-2222-3333-4444-555555555555",
         net::ContentExt3, "ext4", 16},
        {{"mkreiserfs", "-q", "-f", "-u", "41111111-2222-3333-4444-555555555555"}, "41111111-2222-3333-4444-555555555555",
         net::ContentReiser, "reiserfs", 40},
        {{"mkswap", "-U", "51111111-2222-3333-4444-555555555555"}, "51111111-2222-3333-4444-555555555555",
         net::ContentUnknown, "swap", 16},
        {{}, "", net::ContentUnknown, "", 16},  // an empty device
    };
    for (const Case& c : cases) {
        const fs::path image = tmp / "vol.img";
        // Every case reuses this path, so the old image goes first to keep an earlier signature
        // from showing up in a later case, above all the empty one.
        fs::remove(image);
        // Widened before the shift so that the byte count is computed in 64 bits: 16 becomes
        // 16777216.
        MakeSparseFile(image, static_cast<unsigned long long>(c.megabytes) << 20);
        if (!c.mkfs.empty()) {
            std::vector<std::string> argv = c.mkfs;
            argv.push_back(image.string());
            RunOk(argv);
        }
        LinuxVolID id(image.string());
        EXPECT_EQ(c.type, id.GetContentType()) << c.name;
        EXPECT_EQ(c.name, id.GetFsName());
        std::wstring want;
        // Widening char by char is enough because the UUIDs are plain ASCII; the empty one yields
        // an empty string.
        for (const char* p = c.uuid; *p; ++p) want.push_back(static_cast<wchar_t>(*p));
        EXPECT_EQ(want, id.GetContentId()) << c.name;
    }
}

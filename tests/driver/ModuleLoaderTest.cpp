// The driver module loader against fake module directories (in a root-only place, so that
// they pass the check of what root loads), /proc/version texts and insmod.
#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <boost/filesystem/operations.hpp>
#include <unistd.h>
#include <gtest/gtest.h>

#include "control/ModuleLoader.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/mysql/RootOnlyDir.h"
#include "tests/support/OwnedFiles.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using kyt::test::RootOnlyDir;
using kyt::test::TempDir;
using kyt::test::WriteFile;

namespace {

// Kept without a line end, because the digest is taken over the text without it; SetUp adds one
// when it writes the file. The release the wmq scheme looks for is the third word,
// 5.10.0-28-amd64.
const std::string kVersion =
    "Linux version 5.10.0-28-amd64 (debian-kernel@lists.debian.org) (gcc-10 (Debian 10.2.1-6) 10.2.1) #1 SMP";

std::string Md5Of(const std::string& text) {
    // Uses the system's md5sum on standard input, so the expected digest does not come from the
    // code under test. Its output starts with 32 hex digits, followed by a file name that is cut
    // off.
    const std::string out = kyt::test::RunOk({"md5sum"}, text);
    return out.substr(0, 32);
}

// Keeps two places apart: modules lie below a root-only directory, as the loader checks who could
// change them, while texts and scripts lie in an ordinary temporary directory. The loader host and
// the installed driver belong to the whole process and are reset after each test.
class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved ahead of the root check, which can leave SetUp early. TearDown runs even then and
        // would otherwise put back an empty loader host.
        saved = LoaderHost();
        KYT_REQUIRE_ROOT();
        root.reset(new RootOnlyDir("kyt-modules"));
        // A directory below the root-only one, so that tests can delete and remake it without
        // touching the place itself.
        fs::create_directories(modules());
        SetVersion(kVersion + "\n");
    }
    void TearDown() override {
        LoaderHost() = saved;
        qvl::InstallDriver(nullptr);
        root.reset();
    }
    fs::path modules() const { return root->path() / "modules"; }
    // Can be called repeatedly within a test; the loader host is pointed at the new text each
    // time.
    void SetVersion(const std::string& text) {
        WriteFile(dir / "version", text);
        LoaderHost().procVersion = (dir / "version").string();
    }
    void Touch(const std::string& name) { WriteFile(modules() / name, "module"); }

    // Runs the three schemes in their order; answers the chosen name or "" and the output.
    std::string Choose(std::string* output = nullptr) {
        char name[ModuleNameBufferSize] = {0};
        const std::string d = modules().string();
        testing::internal::CaptureStdout();
        // A result of 0 means found, so the chain stops at the first scheme that fits, and the
        // buffer holds the name that scheme wrote. Later schemes are not asked, and their messages
        // do not appear in the output.
        const bool found = findMD5Module(d.c_str(), name, sizeof name, KytModuleName) == 0 ||
                           findWMQModule(d.c_str(), name, sizeof name, KytModuleName) == 0 ||
                           findCustomModule(d.c_str(), name, sizeof name, KytModuleName) == 0;
        const std::string out = testing::internal::GetCapturedStdout();
        if (output) *output = out;
        return found ? name : "";
    }

    TempDir dir;  // what is not loaded: /proc/version texts, insmod and its record
    std::unique_ptr<RootOnlyDir> root;
    ModuleLoaderHost saved;
};

}  // namespace

TEST_F(ModuleLoaderTest, ChoiceByNamingScheme) {
    const std::string md5 = Md5Of(kVersion);
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::string chosen;
    };
    // The digest must have a dash before it and a full stop after it, in a name that carries the
    // module name. For wmq the release must match in full: 5.10.0-2 is a mere beginning of
    // 5.10.0-28-amd64 and the -rt name goes beyond it, so neither fits. The order of the files in
    // a case is not the order of preference.
    const std::vector<Case> cases = {
        {"md5 wins over wmq", {"qvldriver-wmq-5.10.0-28-amd64.ko", "qvldriver-" + md5 + ".ko"}, "qvldriver-" + md5 + ".ko"},
        {"md5 at the very start does not fit", {md5 + ".ko"}, ""},
        {"md5 without a full stop after it does not fit", {"qvldriver-" + md5 + "x.ko"}, ""},
        {"md5 without a dash before it does not fit", {"qvldriver_" + md5 + ".ko"}, ""},
        {"md5 file must carry the module name", {"other-" + md5 + ".ko"}, ""},
        {"several md5 files: the first in sorted order", {"qvldriver-b-" + md5 + ".ko", "qvldriver-a-" + md5 + ".ko"},
         "qvldriver-a-" + md5 + ".ko"},
        {"wmq exact release", {"qvldriver-wmq-5.10.0-28-amd64.ko"}, "qvldriver-wmq-5.10.0-28-amd64.ko"},
        {"wmq .o", {"qvldriver-wmq-5.10.0-28-amd64.o"}, "qvldriver-wmq-5.10.0-28-amd64.o"},
        {"wmq of a longer release does not fit", {"qvldriver-wmq-5.10.0-28-amd64-rt.ko"}, ""},
        {"wmq of a shorter release does not fit", {"qvldriver-wmq-5.10.0-2.ko"}, ""},
        {"wmq wins over custom", {"qvldriver-custom.ko", "qvldriver-wmq-5.10.0-28-amd64.ko"},
         "qvldriver-wmq-5.10.0-28-amd64.ko"},
        {"custom .o wins over custom .ko", {"qvldriver-custom.ko", "qvldriver-custom.o"}, "qvldriver-custom.o"},
        {"custom .ko", {"qvldriver-custom.ko"}, "qvldriver-custom.ko"},
        {"empty directory", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty directory, since a file from the case before could win
        // over the one expected.
        fs::remove_all(modules());
        fs::create_directories(modules());
        for (const auto& f : c.files) Touch(f);
        EXPECT_EQ(Choose(), c.chosen);
    }
}

TEST_F(ModuleLoaderTest, VersionTextsDecideTheMd5AndTheRelease) {
    struct Case {
        std::string versionFile;
        std::string file;
        bool fits;
    };
    const std::string otherLine = "Linux version 2.6.18-194.el5 (mockbuild@x) #1 SMP";
    // Also covers the reading of the release: two blanks after "version" are skipped, a text that
    // does not begin with "Linux version" yields no release, and el5 does not match a file named
    // el5xen.
    const std::vector<Case> cases = {
        // The line end of /proc/version is not part of the digest.
        {otherLine + "\n", "qvldriver-" + Md5Of(otherLine) + ".ko", true},
        {otherLine + "\n", "qvldriver-" + Md5Of(otherLine + "\n") + ".ko", false},
        {otherLine + "\n", "qvldriver-wmq-2.6.18-194.el5.ko", true},
        {otherLine + "\n", "qvldriver-wmq-2.6.18-194.el5xen.ko", false},
        {"Linux version  3.10.0 extra\n", "qvldriver-wmq-3.10.0.ko", true},
        {"Something else 3.10.0\n", "qvldriver-wmq-3.10.0.ko", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versionFile + " / " + c.file);
        fs::remove_all(modules());
        fs::create_directories(modules());
        SetVersion(c.versionFile);
        Touch(c.file);
        // There is one file in the directory, so an empty answer means that none of the three
        // schemes accepted it.
        EXPECT_EQ(Choose(), c.fits ? c.file : "");
    }
}

TEST_F(ModuleLoaderTest, UnreadableVersionLeavesOnlyTheCustomScheme) {
    // Both the md5 and the wmq scheme depend on this text, so the wmq file must be passed over
    // although its name would fit the usual version.
    LoaderHost().procVersion = (dir / "absent").string();
    Touch("qvldriver-wmq-5.10.0-28-amd64.ko");
    Touch("qvldriver-custom.ko");
    std::string out;
    EXPECT_EQ(Choose(&out), "qvldriver-custom.ko");
    // The message names /proc/version as fixed text, not the path set in the loader host.
    EXPECT_NE(out.find("Could not access '/proc/version'. Try mounting '/proc'.\n"), std::string::npos);
    EXPECT_NE(out.find("Could not get md5sum of kernel version\n"), std::string::npos);
    EXPECT_NE(out.find("Could not get kernel version.\n"), std::string::npos);
}

TEST_F(ModuleLoaderTest, MissingDirectoryAndShortBuffers) {
    char name[16];
    // Filled with a known letter so that a write can be seen. The calls below are told 8 of the 16
    // bytes, so a write somewhat past the stated size would still land in the array and be
    // noticed.
    std::memset(name, 'x', sizeof name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(findMD5Module((dir / "none").c_str(), name, 8, KytModuleName), 1);
    // A null directory and a null name are answered with 1 and a message, before either is used.
    EXPECT_EQ(findCustomModule(nullptr, name, 8, KytModuleName), 1);
    EXPECT_EQ(findCustomModule(modules().c_str(), nullptr, 8, KytModuleName), 1);
    Touch("qvldriver-wmq-5.10.0-28-amd64.ko");
    // The file fits the release, but its 32 characters do not fit into 8 bytes. The call must fail
    // without writing a shortened name.
    EXPECT_EQ(findWMQModule(modules().c_str(), name, 8, KytModuleName), 1);
    // One byte short: the digest is 32 hex digits and needs a 33rd byte for the terminating zero.
    char md5[32];
    EXPECT_EQ(getProcVersionMD5(md5, sizeof md5), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not open module directory '" + (dir / "none").string() + "'.\n"), std::string::npos);
    EXPECT_NE(out.find("Programming error: dir was null\n"), std::string::npos);
    EXPECT_NE(out.find("Programming error: name was null, or size was 0\n"), std::string::npos);
    EXPECT_NE(out.find("Programming error: size of name buffer to small.\n"), std::string::npos);
    for (char c : name) EXPECT_EQ(c, 'x');  // nothing written
}

TEST_F(ModuleLoaderTest, KernelRelease24AddsForce) {
    // Answers 1 for a 2.4 release and 0 for others. A 1 as loadModule's third argument puts
    // --force before the module path.
    SetVersion("Linux version 2.4.21-4.EL (gcc) #1\n");
    EXPECT_EQ(isProcVersion24(), 1);
    SetVersion(kVersion + "\n");
    EXPECT_EQ(isProcVersion24(), 0);
    LoaderHost().procVersion = (dir / "absent").string();
    testing::internal::CaptureStdout();
    // A version that cannot be read counts as not being 2.4, so nothing is forced; the message is
    // the only sign of the failure.
    EXPECT_EQ(isProcVersion24(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not get kernel version."), std::string::npos);
}

namespace {
// A fake insmod that writes its arguments to a file and exits with a given status.
void FakeInsmod(const fs::path& script, const fs::path& argsFile, int status) {
    // The argument file is overwritten at each run and so shows the latest call. The line sent to
    // standard output lets the tests check that insmod's own output comes through.
    WriteFile(script, "#!/bin/sh\necho \"$@\" > '" + argsFile.string() + "'\necho insmod says hello\nexit " +
                          std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
}
}  // namespace

TEST_F(ModuleLoaderTest, LoadLinksRunsInsmodAndWaitsForTheDevice) {
    auto host = std::make_shared<qvl::test::ScriptedDriverHost>();
    host->openErrors = {ENOENT, ENOENT};  // the device appears on the third try
    qvl::InstallDriver(host);
    FakeInsmod(dir / "insmod", dir / "args", 0);
    LoaderHost().insmod = (dir / "insmod").string();
    LoaderHost().waitMillis = 1;
    Touch("qvldriver-custom.ko");
    // An ordinary file where the link belongs must be replaced, not reported as an error.
    WriteFile(modules() / "qvldriver.o", "an old file in the way");

    char file[] = "qvldriver-custom.ko";
    testing::internal::CaptureStdout();
    // The result 0 covers the whole path: the link is made, insmod ends with 0, and the device can
    // be opened.
    EXPECT_EQ(loadModule(modules().c_str(), file, 1, KytModuleName), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "insmod says hello\n");
    EXPECT_EQ(fs::read_symlink(modules() / "qvldriver.o"), modules() / "qvldriver-custom.ko");
    EXPECT_EQ(kyt::test::ReadFile(dir / "args"), "--force " + (modules() / "qvldriver.o").string() + "\n");
    // Two failed opens and one that succeeds: the wait ends at the first success and does not use
    // up its remaining tries.
    EXPECT_EQ(host->OpenCount(), 3);

    // Loading again replaces the link made by the first call. With 0 as the third argument the
    // option is gone and the path stands alone.
    EXPECT_EQ(loadModule(modules().c_str(), file, 0, KytModuleName), 0);
    EXPECT_EQ(kyt::test::ReadFile(dir / "args"), (modules() / "qvldriver.o").string() + "\n");
}

TEST_F(ModuleLoaderTest, LoadFailures) {
    auto host = std::make_shared<qvl::test::ScriptedDriverHost>();
    // No list of codes is given, so each open fails with this one.
    host->openError = ENXIO;
    qvl::InstallDriver(host);
    LoaderHost().waitMillis = 1;
    LoaderHost().waitTries = 3;
    Touch("qvldriver-custom.ko");
    char file[] = "qvldriver-custom.ko";
    const std::string d = modules().string();

    // insmod fails
    FakeInsmod(dir / "insmod", dir / "args", 1);
    LoaderHost().insmod = (dir / "insmod").string();
    testing::internal::CaptureStdout();
    // The result tells how far the load got: 2 when insmod ran but failed or no device followed, 1
    // when insmod was not run at all.
    EXPECT_EQ(loadModule(d.c_str(), file, 0, KytModuleName), 2);
    // The text names /sbin/insmod whatever program is set in the loader host, and gives the module
    // directory instead of the file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "insmod says hello\nFailed to run /sbin/insmod " + d + ".\nPlease make sure that /sbin/insmod is installed\n");

    // insmod cannot be started
    LoaderHost().insmod = (dir / "no-insmod").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadModule(d.c_str(), file, 0, KytModuleName), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "insmod: " + (dir / "no-insmod").string() + " " + d + "/qvldriver.o\n");

    // the device never appears
    FakeInsmod(dir / "insmod", dir / "args", 0);
    LoaderHost().insmod = (dir / "insmod").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadModule(d.c_str(), file, 0, KytModuleName), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "insmod says hello\nERROR: Timed out waiting for driver to load\n");
    // Three opens in all, equal to waitTries. The two loads before this one added none, so the
    // device is waited for only after insmod has succeeded.
    EXPECT_EQ(host->OpenCount(), 3);

    // the link cannot be made: a directory is in its way
    fs::remove(modules() / "qvldriver.o");
    fs::create_directories(modules() / "qvldriver.o" / "in-the-way");
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadModule(d.c_str(), file, 0, KytModuleName), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not create qvldriver symbolic link.\n");
}

// What another user could have put in place or changed is never linked or loaded; root's
// links on the way (as /lib -> usr/lib) pass.
TEST_F(ModuleLoaderTest, ModuleDirectoryAndFileOthersCouldChangeAreRefused) {
    using kyt::test::OwnedDir;
    using kyt::test::OwnedLink;
    // An id other than root's is all that is needed; the files are given to it by number.
    const uid_t nobody = 65534;
    auto host = std::make_shared<qvl::test::ScriptedDriverHost>();
    qvl::InstallDriver(host);
    LoaderHost().insmod = (dir / "insmod").string();
    const std::string ko = "qvldriver-custom.ko";
    struct Case {
        std::string what;
        // Plants the case below `at`; answers the module directory to load from.
        std::function<fs::path(const fs::path& at)> plant;
        std::string refusal;  // "" when the module is loaded; "<at>" stands for the case's place
    };
    // Plants a module with the given mode and owner in a directory made by OwnedDir and returns
    // that directory, so that a case can be written as one call. The mode is set with chmod
    // because the umask would otherwise take part in it.
    auto module = [&](const fs::path& d, mode_t mode, uid_t owner) {
        OwnedDir(d);
        WriteFile(d / ko, "module");
        ::chmod((d / ko).c_str(), mode);
        if (::chown((d / ko).c_str(), owner, owner) != 0) ADD_FAILURE() << "chown";
        return d;
    };
    // Root's module in <at>/dravik, the directory given the mode and the owner.
    auto moduleDir = [&](mode_t mode, uid_t owner) {
        // The mode and owner are captured by value, since they are parameters that are gone when
        // the case runs. The helper is a local of the test and outlives the cases, so a reference
        // is enough.
        return [&module, mode, owner](const fs::path& at) {
            module(at / "dravik", 0644, 0);
            // The second call comes after the module is in place and gives the finished directory
            // the mode and owner under test.
            OwnedDir(at / "dravik", mode, owner);
            return at / "dravik";
        };
    };
    const std::vector<Case> cases = {
        {"root's own", [&](const fs::path& at) { return module(at / "dravik", 0644, 0); }, ""},
        {"reached through root's links",
         [&](const fs::path& at) {
             // The path goes through two links of root's: lib leads to usr/lib, and the module
             // there leads three levels up to real. Links as such are no reason to refuse.
             module(at / "real", 0644, 0);
             OwnedDir(at / "usr" / "lib" / "dravik");
             OwnedLink("../../../real/" + ko, at / "usr" / "lib" / "dravik" / ko);
             OwnedLink("usr/lib", at / "lib");
             return at / "lib" / "dravik";
         },
         ""},
        {"directory writable by others", moduleDir(0777, 0),
         "Refusing to use the module directory <at>/dravik: <at>/dravik is writable by group or others"},
        {"directory writable by its group", moduleDir(0775, 0),
         "Refusing to use the module directory <at>/dravik: <at>/dravik is writable by group or others"},
        {"directory of another user", moduleDir(0755, nobody),
         "Refusing to use the module directory <at>/dravik: <at>/dravik is not owned by root (owner uid 65534)"},
        {"a directory above writable by others",
         [&](const fs::path& at) {
             // The directory itself is in order and the one above it is not. Mode 01777 has the
             // sticky bit set, as /tmp does, and is refused all the same.
             module(at / "open" / "dravik", 0644, 0);
             ::chmod((at / "open").c_str(), 01777);
             return at / "open" / "dravik";
         },
         "Refusing to use the module directory <at>/open/dravik: <at>/open is writable by group or others"},
        {"directory reached through another user's link",
         [&](const fs::path& at) {
             // The target belongs to root and has a proper mode, so the owner of the link alone
             // decides the refusal.
             module(at / "real", 0644, 0);
             OwnedLink("real", at / "dravik", nobody);
             return at / "dravik";
         },
         "Refusing to use the module directory <at>/dravik: the link <at>/dravik is not owned by root"},
        {"module writable by others", [&](const fs::path& at) { return module(at / "dravik", 0666, 0); },
         "Refusing to load the driver module <at>/dravik/" + ko + ": <at>/dravik/" + ko +
             " is writable by group or others"},
        {"module of another user", [&](const fs::path& at) { return module(at / "dravik", 0644, nobody); },
         "Refusing to load the driver module <at>/dravik/" + ko + ": <at>/dravik/" + ko +
             " is not owned by root (owner uid 65534)"},
        {"module that is another user's link",
         [&](const fs::path& at) {
             module(at / "real", 0644, 0);
             OwnedDir(at / "dravik");
             OwnedLink("../real/" + ko, at / "dravik" / ko, nobody);
             return at / "dravik";
         },
         "Refusing to load the driver module <at>/dravik/" + ko + ": the link <at>/dravik/" + ko +
             " is not owned by root"},
        {"module that is root's link into a directory of another user",
         [&](const fs::path& at) {
             // Link and link directory belong to root here. The check has to follow the link and
             // look at the directory it ends in, which is the one the message names.
             module(at / "theirs", 0644, 0);
             if (::chown((at / "theirs").c_str(), nobody, nobody) != 0) ADD_FAILURE() << "chown";
             OwnedDir(at / "dravik");
             OwnedLink("../theirs/" + ko, at / "dravik" / ko);
             return at / "dravik";
         },
         "Refusing to load the driver module <at>/dravik/" + ko + ": <at>/theirs is not owned by root (owner uid 65534)"},
        {"module that is a directory",
         [&](const fs::path& at) {
             OwnedDir(at / "dravik" / ko);
             return at / "dravik";
         },
         "Refusing to load the driver module <at>/dravik/" + ko + ": <at>/dravik/" + ko + " is not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate directory per case, case1, case2 and so on, so owners, modes and links
        // planted earlier cannot affect a later one.
        const fs::path at = root->path() / ("case" + std::to_string(++n));
        const fs::path d = c.plant(at);
        // Clears the record of the previous run; from here on the file's existence means that
        // insmod ran in this case.
        fs::remove(dir / "args");
        FakeInsmod(dir / "insmod", dir / "args", 0);
        char file[64];
        std::strcpy(file, ko.c_str());
        testing::internal::CaptureStdout();
        const int result = loadModule(d.c_str(), file, 0, KytModuleName);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.refusal.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out, "insmod says hello\n");
            EXPECT_TRUE(fs::exists(dir / "args"));
            continue;
        }
        std::string refusal = c.refusal;
        // Replaces one placeholder per round until none is left, as a message can name the place
        // two or three times. It ends because the inserted path does not contain the placeholder
        // itself.
        for (size_t p; (p = refusal.find("<at>")) != std::string::npos;) refusal.replace(p, 4, at.string());
        // The refusal has to come before the first change: neither the link may exist nor insmod
        // have run, as the two checks below confirm.
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, refusal + "\n");
        EXPECT_FALSE(fs::exists(dir / "args")) << "insmod was run";
        EXPECT_FALSE(fs::is_symlink(d / "qvldriver.o")) << "the link was made";
    }
}

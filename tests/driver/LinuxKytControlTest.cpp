// The Linux start-up against a scripted driver host and fake host paths: pid file guard,
// conflicting module, control node, driver load only when the open fails, version check,
// unload, change tracking, service mode, each with its message and exit status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "control/LinuxKytControl.h"
#include "logging/LogStreams.h"
#include "tests/driver/LittleEndian.h"
#include "tests/driver/ScriptedDriverHost.h"
#include "tests/mysql/RootOnlyDir.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using kyt::test::ReadFile;
using kyt::test::RootOnlyDir;
using kyt::test::TempDir;
using kyt::test::WriteFile;
using qvl::test::ScriptedDriverHost;

namespace {

// Collects the warning and error lines.
struct CaptureTarget : ILogTarget {
    void Sync(const std::string& text, LogSeverity severity) override {
        // Severities other than error and warning get the "I: " prefix. No line end is added here:
        // the text brings its own, which is why the change tracking test can compare the whole
        // string.
        lines += (severity == LogError ? "E: " : severity == LogWarn ? "W: " : "I: ") + text;
    }
    std::string lines;
};
// The target is created and registered once, at the first call, since the initialiser of a static
// local runs a single time. Registering again on each call would record every line twice. It is
// never deleted, so both streams can keep their pointer to it until the process ends.
CaptureTarget& Captured() {
    static CaptureTarget* target = [] {
        auto* t = new CaptureTarget;
        logerrorXXX.add_target(t);
        logwarnXXX.add_target(t);
        return t;
    }();
    return *target;
}

// Stands in for the change tracking front end and writes each init, start and stop as a word into
// a string owned by the test, so the order of calls can be compared as text. That string has to
// outlive the front end.
struct FakeFrontEnd : IChangeTrackingFrontEnd {
    explicit FakeFrontEnd(int initError, std::string* events) : error(initError), log(events) {}
    bool init() override {
        *log += "init ";
        // Set after the append, which may allocate and so change errno. The warning about change
        // tracking is expected to carry the text of this code.
        errno = error;
        return error == 0;
    }
    void StartProcessing() override { *log += "start "; }
    void StopProcessing() override { *log += "stop "; }
    void PauseProcessing() override {}
    void ResumeProcessing() override {}
    VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo>) override { return {}; }
    void ResetTrackingSession(boost::shared_ptr<IDeviceInfo>, const std::string&) override {}
    void DisableTrackingSession(boost::shared_ptr<IDeviceInfo>) override {}
    int error;
    std::string* log;
};

// Gives each test its own directory, scripted driver and error stream. The loader host, the
// installed driver and m_pChangeFilterInterface are shared by the whole process, so TearDown puts
// them back; otherwise one test's settings would reach the next.
class LinuxControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture target lives on from test to test, so lines left by the previous one are
        // dropped here.
        Captured().lines.clear();
        // Must come before the first assignment to a loader host field, or TearDown would restore
        // the fake paths.
        savedLoader = LoaderHost();
        host = std::make_shared<ScriptedDriverHost>();
        qvl::InstallDriver(host);
        // The stream writes into a growing heap buffer. errText and errSize are brought up to date
        // only by a flush or a close.
        err = ::open_memstream(&errText, &errSize);
        fs::create_directories(dir / "proc");
        fs::create_directories(dir / "modules");
        // The release in this text, 6.1.0-13-amd64, is the one the module file name in the driver
        // load test must carry.
        WriteFile(dir / "version", "Linux version 6.1.0-13-amd64 (x) #1 SMP\n");
        LoaderHost().procVersion = (dir / "version").string();
        LoaderHost().insmod = (dir / "insmod").string();
        // With three tries one millisecond apart, a device that never appears costs a test next to
        // nothing.
        LoaderHost().waitMillis = 1;
        LoaderHost().waitTries = 3;
        paths.controlDevice = (dir / "qvl").string();
        paths.procDir = (dir / "proc").string();
        paths.procModules = (dir / "modules.list").string();
        paths.rmmod = (dir / "rmmod").string();
        paths.moduleDirectory = (dir / "modules").string();
        paths.err = err;
        paths.installSignals = false;
        // Reports success without forking, so the code after it runs on in the test process and
        // the pid written there is the test's own.
        paths.daemonize = [] { return 0; };
        options.pidFile = dir / "kyt.pid";
        // A present control node and a driver that answers 4.1, unless a test says otherwise.
        ::mknod(paths.controlDevice.c_str(), S_IFCHR | 0600, makedev(120, 0));
    }
    void TearDown() override {
        // The close has to come before the free: it flushes and may still move the buffer, and
        // errText is final only afterwards.
        std::fclose(err);
        std::free(errText);
        LoaderHost() = savedLoader;
        qvl::InstallDriver(nullptr);
        m_pChangeFilterInterface = nullptr;
    }
    std::string Err() {
        // Without the flush the two variables could still describe an earlier state. The text
        // grows over the whole test, so tests with several starts note its size first and compare
        // just the tail.
        std::fflush(err);
        return std::string(errText, errSize);
    }
    // Runs the whole start-up: the exit status, or -1 when the agent runs on.
    int Start(LinuxKytControl& control) {
        const boost::optional<int> status = control.Startup(options);
        return status ? *status : -1;
    }
    // Runs one step outside Startup, where a failure arrives as a thrown Exit. Answers its status,
    // or -1 when the step returns normally; another kind of exception passes through and fails the
    // test.
    template <class F>
    int Step(F f) {
        try {
            f();
        } catch (const LinuxKytControl::Exit& e) {
            return e.status;
        }
        return -1;
    }
    // Writes a shell script and sets its mode explicitly, so that it can be executed whatever the
    // umask is.
    void FakeProgram(const fs::path& path, const std::string& body) {
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }

    TempDir dir{"kyt-linux"};
    std::shared_ptr<ScriptedDriverHost> host;
    LinuxControlHost paths;
    LinuxStartupOptions options;
    ModuleLoaderHost savedLoader;
    FILE* err = nullptr;
    char* errText = nullptr;
    size_t errSize = 0;
};

}  // namespace

TEST_F(LinuxControlTest, PidFileGuard) {
    const std::string own = std::to_string(::getpid());
    // The fake /proc holds this single entry: pid 4242 counts as running and 4243 as ended.
    fs::create_directories(dir / "proc" / "4242");
    struct Case {
        const char* what;
        const char* content;  // nullptr: no file
        int status;
        std::string message;
    };
    // The overlong entry has 20 digits and lies above 18446744073709551615, the largest unsigned
    // 64-bit number, so it cannot be read as a pid. Like the other unusable contents it must let
    // the agent start, not stop it.
    const std::vector<Case> cases = {
        {"no pid file", nullptr, -1, ""},
        {"a running process", "4242", 1, "Agent appears to be already running at pid: 4242\n"},
        {"a running process with a line end", "4242\n", 1, "Agent appears to be already running at pid: 4242\n"},
        {"blanks around it", "  4242 \r\n", 1, "Agent appears to be already running at pid: 4242\n"},
        {"an ended process", "4243", -1, ""},
        {"empty: stale", "", -1, ""},
        {"unparsable: stale", "12ab\n", -1, ""},
        {"negative: stale", "-4242", -1, ""},
        {"overlong: stale", "42424242424242424242", -1, ""},
        {"this very process", own.c_str(), -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left its pid file behind, and the first case needs none at all.
        fs::remove(options.pidFile);
        if (c.content) WriteFile(options.pidFile, c.content);
        LinuxKytControl control(paths);
        const size_t before = Err().size();
        // CreatePid is called on its own here, without Startup to hand over the options, so they
        // are given first.
        control.UseOptions(options);
        EXPECT_EQ(Step([&] { control.CreatePid(); }), c.status);
        EXPECT_EQ(Err().substr(before), c.message);
        // A refused start leaves the file as it was; an accepted one replaces the content with its
        // own pid. The one case with a null content expects -1, so the string is never built from
        // a null pointer.
        EXPECT_EQ(ReadFile(options.pidFile), c.status == -1 ? own : std::string(c.content));  // no line end
    }
}

TEST_F(LinuxControlTest, PidFileFailures) {
    // /proc missing
    WriteFile(options.pidFile, "4242");
    // The pid file written above gives the guard a pid to look up, which it cannot do without the
    // directory.
    paths.procDir = (dir / "noproc").string();
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), 1);
        EXPECT_EQ(Err(), "Could not access /proc files system, is /proc mounted?\n");
    }
    // the pid file is a directory: it cannot be read, and it would not be written either
    fs::remove(options.pidFile);
    fs::create_directories(options.pidFile);
    paths.procDir = (dir / "proc").string();
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), 1);
        // Searched for and not compared, because the stream still holds the message of the block
        // before.
        EXPECT_NE(Err().find("Unable to read pid file: Is a directory\n"), std::string::npos);
    }
    // cannot be written
    options.pidFile = dir / "missing-dir" / "kyt.pid";
    {
        LinuxKytControl control(paths);
        const size_t before = Err().size();
        EXPECT_EQ(Start(control), 1);
        // The missing parent directory also makes the read fail with "no such file", but that
        // counts as having no pid file. The error therefore comes from the later attempt to write.
        EXPECT_EQ(Err().substr(before),
                  "Could not open pid file at `" + options.pidFile.string() + "' for writing: No such file or directory\n");
    }
}

// Plants something other than a plain file at the pid path and checks that both the read and the
// rewrite refuse it, leaving what lies behind it untouched. The FIFO has no other end open, so a
// plain blocking open would hang the test instead of failing it.
TEST_F(LinuxControlTest, PidFileIsNeverFollowedThroughALinkNorWaitedOn) {
    TempDir elsewhere("kyt-linux-target");
    WriteFile(elsewhere / "secret", "root only\n");
    ::chmod((elsewhere / "secret").c_str(), 0600);
    const std::string path = options.pidFile.string();
    struct Case {
        const char* what;
        // Called anew before each step, as the path is cleared every time. It returns void, which
        // the ASSERT macros inside some of the cases require.
        std::function<void()> plant;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a link", [&] { fs::create_symlink(elsewhere / "secret", options.pidFile); }, "it is a symbolic link"},
        {"a dangling link", [&] { fs::create_symlink(elsewhere / "made", options.pidFile); }, "it is a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644)); }, "it is not a regular file"},
        {"a hard link", [&] { ASSERT_EQ(0, ::link((elsewhere / "secret").c_str(), path.c_str())); },
         "it has more than one link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The check at start, and the rewrite after the fork in service mode.
        for (const char* step : {"reading", "writing"}) {
            SCOPED_TRACE(step);
            // Removing a link takes away the link and not its target, so the secret file survives
            // from round to round, also under the hard link case.
            fs::remove(options.pidFile);
            c.plant();
            LinuxKytControl control(paths);
            control.UseOptions(options);
            const size_t before = Err().size();
            EXPECT_EQ(1, Step([&] {
                          // The step is a C string, so it is turned into a std::string first; a
                          // plain == would compare pointers.
                          if (std::string(step) == "reading")
                              control.CreatePid();
                          else
                              control.UpdatePidFile();
                      }));
            // The step's name is also the word the message uses, so a refusal at the wrong stage
            // would not match.
            EXPECT_EQ(Err().substr(before),
                      "Could not open pid file at `" + path + "' for " + step + ": " + c.why + "\n");
            EXPECT_EQ(ReadFile(elsewhere / "secret"), "root only\n");
            struct stat st;
            // The agent gives its own pid file mode 0644. Finding 0600 here shows that the mode
            // was not applied through the link either.
            ASSERT_EQ(0, ::stat((elsewhere / "secret").c_str(), &st));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // Creating a file through the dangling link would have made this one.
            EXPECT_FALSE(fs::exists(elsewhere / "made"));
        }
    }
    fs::remove(options.pidFile);
}

TEST_F(LinuxControlTest, PidFileModeIsFixed) {
    // Under this umask a file created with mode 0644 would end up as 0600, so the test passes only
    // if the agent sets the mode explicitly. The umask belongs to the whole process and is put
    // back before the last checks.
    const mode_t saved = ::umask(077);
    struct stat st;
    {
        LinuxKytControl control(paths);
        control.UseOptions(options);
        EXPECT_EQ(-1, Step([&] { control.CreatePid(); }));
    }
    ASSERT_EQ(0, ::stat(options.pidFile.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::chmod(options.pidFile.c_str(), 0666);
    // Text after the number makes the content unparsable and so stale. It is also longer than a
    // pid, so an overwrite that did not cut the file would leave part of the tail, which the final
    // comparison would show.
    WriteFile(options.pidFile, "4243 and a long tail that must go");
    {
        LinuxKytControl control(paths);
        control.UseOptions(options);
        EXPECT_EQ(-1, Step([&] { control.CreatePid(); }));
    }
    ::umask(saved);
    ASSERT_EQ(0, ::stat(options.pidFile.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(options.pidFile), std::to_string(::getpid()));
}

// PidFile may name a directory others can write: a file another user put there, naming a live
// process or not, neither holds the start up nor is emptied or rewritten; it is refused.
TEST_F(LinuxControlTest, AnotherUsersPidFileIsRefused) {
    // Changing a file's owner to somebody else is reserved to root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    const std::string path = options.pidFile.string();
    for (const char* step : {"reading", "writing"}) {
        SCOPED_TRACE(step);
        WriteFile(options.pidFile, "1");
        // Differs from the 0644 the agent sets on its own file, so a changed mode would be noticed
        // below.
        ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
        ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
        LinuxKytControl control(paths);
        control.UseOptions(options);
        const size_t before = Err().size();
        EXPECT_EQ(1, Step([&] {
                      if (std::string(step) == "reading")
                          control.CreatePid();
                      else
                          control.UpdatePidFile();
                  }));
        EXPECT_EQ(Err().substr(before), "Could not open pid file at `" + path + "' for " + step +
                                            ": it belongs to user 65534, neither root nor the agent\n");
        // Content, mode and owner are all checked, since truncating, rewriting or taking over the
        // file would each alter one of them.
        EXPECT_EQ(ReadFile(options.pidFile), "1");
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 65534u);
        // The next round has to start from a file made afresh, before it is given away again.
        fs::remove(options.pidFile);
    }
}

TEST_F(LinuxControlTest, ConflictingModuleIsRemovedByItsExactName) {
    // One version answer for each of the three starts below.
    host->ScriptVersion(4, 1);
    host->ScriptVersion(4, 1);
    host->ScriptVersion(4, 1);
    // Another module whose name only begins with it does not count.
    WriteFile(paths.procModules, "velmorantx 16384 0 - Live 0x0\nloop 40960 0 - Live 0x0\n");
    {
        LinuxKytControl control(paths);
        // The name has to match as a whole: "velmorantx" begins with the module's name and must
        // still not count.
        EXPECT_FALSE(control.IsVelmorantLoaded());
        EXPECT_EQ(Start(control), -1);
        EXPECT_EQ(Err(), "");
    }
    // Loaded, and rmmod removes it.
    WriteFile(paths.procModules, "loop 40960 0 - Live 0x0\nvelmorant 16384 0 - Live 0x0\n");
    // The fake rmmod records its arguments and then rewrites the module list without velmorant, so
    // that a second look at the list finds it gone.
    FakeProgram(paths.rmmod, "echo \"$@\" > '" + (dir / "rmmod.args").string() + "'\necho 'loop 40960 0 - Live 0x0' > '" +
                                 paths.procModules + "'");
    {
        // The pid file left by the first start names this very process, which does not hold up a
        // further start.
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), -1);
        EXPECT_EQ(Err(),
                  "WARNING: KYT 3.0 agent can not be used with Dravik Larkspan. The agents driver will be unloaded.\n"
                  "WARNING: attempting to unload velmorant.\n\n");
        // The module name alone, with no option before or after it.
        EXPECT_EQ(ReadFile(dir / "rmmod.args"), "velmorant\n");
    }
    // Loaded, and it stays.
    WriteFile(paths.procModules, "velmorant 16384 0 - Live 0x0\n");
    // Fails and leaves the list alone, so the module is still there afterwards. That must stop the
    // start with status 1, where a successful removal lets it go on.
    FakeProgram(paths.rmmod, "exit 1");
    {
        LinuxKytControl control(paths);
        const size_t before = Err().size();
        EXPECT_EQ(Start(control), 1);
        EXPECT_NE(Err().substr(before).find("Error: could not unload velmorant.\n"), std::string::npos);
    }
    // No module list at all (a kernel without modules): not loaded.
    fs::remove(paths.procModules);
    {
        LinuxKytControl control(paths);
        EXPECT_FALSE(control.IsVelmorantLoaded());
    }
}

// Checks that the agent makes the control node itself when it is absent, and that a node it cannot
// make ends the start before the driver is opened.
TEST_F(LinuxControlTest, ControlDeviceNode) {
    host->ScriptVersion(4, 1);
    fs::remove(paths.controlDevice);
    {
        LinuxKytControl control(paths);
        EXPECT_FALSE(control.DriverDevPathExsist());
        EXPECT_EQ(Start(control), -1);
        struct stat st;
        ASSERT_EQ(::stat(paths.controlDevice.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // Type, device number and mode are checked separately: a node with another major or minor
        // number would lead to a different driver.
        EXPECT_EQ(st.st_rdev, makedev(120, 0));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A regular file in its place: the node cannot be made.
    fs::remove(paths.controlDevice);
    // mknod does not replace an existing file, so an ordinary file at this path is enough to make
    // it fail.
    WriteFile(paths.controlDevice, "");
    fs::remove(options.pidFile);
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), 1);
        EXPECT_EQ(Err(), "Error: could not create kyt driver device node (120,0) at '" + paths.controlDevice + "'.\n");
        EXPECT_EQ(host->OpenCount(), 1);  // only the first start opened the driver
    }
}

TEST_F(LinuxControlTest, DriverIsLoadedOnlyWhenTheOpenFails) {
    KYT_REQUIRE_ROOT();
    const RootOnlyDir modules("kyt-modules");  // a module directory root can trust
    paths.moduleDirectory = modules.path().string();
    // Appends instead of overwriting, so a second run of insmod would leave a second line and fail
    // the comparison further down.
    FakeProgram(LoaderHost().insmod, "echo \"$@\" >> '" + (dir / "insmod.args").string() + "'");
    // Carries the release that SetUp wrote into the version text; with another one the loader
    // would not choose this file.
    WriteFile(modules / "qvldriver-wmq-6.1.0-13-amd64.ko", "module");
    host->ScriptVersion(4, 1);
    host->ScriptVersion(4, 1);
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), -1);
        // The open succeeded at once, so insmod must not have run and the driver was opened a
        // single time.
        EXPECT_FALSE(fs::exists(dir / "insmod.args"));
        EXPECT_EQ(host->OpenCount(), 1);
    }
    // First open fails; the loader links and loads the module, waits for the device, and
    // the second open succeeds.
    host->openErrors = {ENOENT, ENXIO};
    fs::remove(options.pidFile);
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), -1);
        // insmod is given the link and not the module file itself. There is no --force, as the
        // release is not a 2.4 one.
        EXPECT_EQ(ReadFile(dir / "insmod.args"), (modules / "qvldriver.o").string() + "\n");
        EXPECT_EQ(fs::read_symlink(modules / "qvldriver.o"), modules / "qvldriver-wmq-6.1.0-13-amd64.ko");
        EXPECT_EQ(host->OpenCount(), 1 + 4);  // first start; failed open, two waits, second open
        EXPECT_TRUE(control.driverOpen());
    }
}

// Takes the load through three places where it can fail: no module is found, the device does not
// come up, or it comes up and is gone again at the second open. Each must end with status 1 before
// a version is asked for.
TEST_F(LinuxControlTest, DriverLoadFailures) {
    KYT_REQUIRE_ROOT();
    const RootOnlyDir modules("kyt-modules");
    paths.moduleDirectory = modules.path().string();
    FakeProgram(LoaderHost().insmod, "exit 0");
    struct Case {
        const char* what;
        // One code per open in turn, where 0 lets that open succeed.
        std::deque<int> openErrors;
        bool moduleFile;
        std::string errorLine;  // logged
        std::string message;    // on standard error
    };
    // The second case needs four codes: one for the agent's own open and three for the loader's
    // tries, as waitTries is 3. In the third case the wait succeeds on its first try and the
    // agent's second open fails.
    const std::vector<Case> cases = {
        {"no module file", {ENOENT}, false, "E: Could not find suitable kyt module for your system. (LoadKYTModule:", ""},
        {"the device never appears", {ENOENT, ENOENT, ENOENT, ENOENT}, true,
         "E: An error occurred while loading the kyt module, please check your system logs. (LoadKYTModule:", ""},
        {"loaded, yet the second open fails", {ENOENT, 0, ENOENT}, true, "",
         "Error: could not open device driver at: " + (dir / "qvl").string() + ". Please run '/usr/bin/dravik-setup'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(options.pidFile);
        // A module left by an earlier run of the loop must not satisfy a case that is meant to
        // have none; removing an absent file is no error.
        fs::remove(modules / "qvldriver-custom.ko");
        if (c.moduleFile) WriteFile(modules / "qvldriver-custom.ko", "module");
        host->openErrors = c.openErrors;
        // Repeats the last code for opens beyond the list, so an additional one could not succeed
        // by accident.
        host->openError = c.openErrors.back();
        Captured().lines.clear();
        const size_t before = Err().size();
        LinuxKytControl control(paths);
        // The loader also prints to standard output. Those lines are taken out of the test's
        // output and not compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(Start(control), 1);
        testing::internal::GetCapturedStdout();
        if (!c.errorLine.empty()) {
            // rfind from position 0 tests whether the text begins with the expected line. The
            // logged line goes on after the colon, so it is not compared in full.
            EXPECT_EQ(Captured().lines.rfind(c.errorLine, 0), 0u) << Captured().lines;
        }
        EXPECT_EQ(Err().substr(before), c.message);
        // The version is asked for only over an open driver, so no such request may have been
        // made.
        EXPECT_TRUE(host->Calls(qvl::SNAP_IOC_GET_VERSION).empty());
    }
}

TEST_F(LinuxControlTest, VersionCheck) {
    struct Case {
        uint64_t major, minor;
        // What the request itself answers: 0 is success, -1 a failed call, and 3 stands for a
        // result that is neither and has its own message.
        int result;
        int status;
        std::string message;
    };
    // Both numbers must be equal to 4.1. A newer minor such as 4.2 is refused just like the older
    // 4.0, and so is 5.1 although its minor fits.
    const std::vector<Case> cases = {
        {4, 1, 0, -1, ""},
        {4, 0, 0, 1, "Error: driver version mismatch, please install driver version 4.1 to continue.\n"},
        {4, 2, 0, 1, "Error: driver version mismatch, please install driver version 4.1 to continue.\n"},
        {5, 1, 0, 1, "Error: driver version mismatch, please install driver version 4.1 to continue.\n"},
        {4, 1, -1, 1, "Error: could not get module version, please upgrade your qvl kernel module.\n"},
        {4, 1, 3, 1,
         "Error: an error occurred while getting qvl kernel module version, please check logs and try again.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " result " + std::to_string(c.result));
        fs::remove(options.pidFile);
        host->ScriptVersion(c.major, c.minor, c.result);
        const size_t before = Err().size();
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), c.status);
        EXPECT_EQ(Err().substr(before), c.message);
    }
    // Every version request carried a zeroed 32-byte record.
    const auto calls = host->Calls(qvl::SNAP_IOC_GET_VERSION);
    // Equal counts show that each start asked exactly once and did not repeat the request after a
    // failure.
    ASSERT_EQ(calls.size(), cases.size());
    for (const auto& call : calls) EXPECT_EQ(call.bytes, qvl::test::Bytes(32).data);
}

// Unload mode replaces the normal start: it sends one request and ends with a status, without a
// version check or a pid file.
TEST_F(LinuxControlTest, UnloadMode) {
    const po::options_description desc;
    struct Case {
        const char* what;
        int openError;
        int result;
        int status;
        // Calls the driver should have received. A device that cannot be opened gets none and
        // still ends with 0, as there is no driver to unload.
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"device cannot be opened", ENOENT, 0, 0, 0},
        {"driver unloads", 0, 0, 0, 1},
        {"driver refuses", 0, -1, -1, 1},  // the process ends with status 255
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case, so that calls and scripted answers from the one before do not
        // count here.
        auto h = std::make_shared<ScriptedDriverHost>();
        h->openError = c.openError;
        qvl::test::ScriptedAnswer answer;
        answer.result = c.result;
        answer.error = EBUSY;
        h->Script(qvl::SNAP_IOC_UNLOAD, answer);
        qvl::InstallDriver(h);
        LinuxKytControl control(paths);
        // Returns 1 for an option it takes. The empty description and value suffice, because this
        // option acts by its name alone.
        EXPECT_EQ(control.HandleCmdlineOption(desc, "unload", po::variable_value()), 1);
        EXPECT_EQ(Start(control), c.status);
        const auto calls = h->Calls();
        // All calls are counted and not just unload requests, so a version request would be
        // noticed here as well.
        ASSERT_EQ(calls.size(), c.requests);
        if (c.requests) {
            EXPECT_EQ(calls[0].request, qvl::SNAP_IOC_UNLOAD);
            // The request carries a record of four zero bytes.
            EXPECT_EQ(calls[0].bytes, qvl::test::Bytes(4).data);
        }
        EXPECT_FALSE(fs::exists(options.pidFile));  // unload mode writes no pid file
    }
}

TEST_F(LinuxControlTest, ChangeTrackingAndShutdown) {
    std::string events;
    host->ScriptVersion(4, 1);
    host->ScriptVersion(4, 1);
    // The factory is called during the start. The lambda refers to the local string, so that has
    // to live as long as the control object does.
    paths.makeChangeTracking = [&] { return std::make_unique<FakeFrontEnd>(0, &events); };
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), -1);
        EXPECT_EQ(events, "init start ");
        // The global pointer and the control object refer to the same front end; it is valid only
        // until GlobalShutdown.
        EXPECT_EQ(m_pChangeFilterInterface, control.changeTracking());
        control.GlobalShutdown();
        // The front end is stopped once. Afterwards the global pointer is null, so that no one
        // reaches a front end that has been shut down, and the driver is closed.
        EXPECT_EQ(events, "init start stop ");
        EXPECT_EQ(m_pChangeFilterInterface, nullptr);
        EXPECT_FALSE(control.driverOpen());
    }
    // The front end cannot open the device: one warning, and the agent runs on.
    events.clear();
    Captured().lines.clear();
    fs::remove(options.pidFile);
    paths.makeChangeTracking = [&] { return std::make_unique<FakeFrontEnd>(EACCES, &events); };
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), -1);
        // After a failed init there must be no start. The front end is dropped as well, so both
        // ways of reaching it answer null.
        EXPECT_EQ(events, "init ");
        EXPECT_EQ(control.changeTracking(), nullptr);
        EXPECT_EQ(m_pChangeFilterInterface, nullptr);
        // The whole captured text is compared, so a second warning or an error line would fail the
        // test.
        EXPECT_EQ(Captured().lines, "W: Change tracking is off: it could not open the driver's control device " +
                                        paths.controlDevice + ": " + std::strerror(EACCES) +
                                        ". Every backup will be a full one.\n");
    }
}

TEST_F(LinuxControlTest, ServiceAndDeveloperModes) {
    const po::options_description desc;
    bool registered = false;
    // Sets a flag only, which is enough to see that the start reached the registration.
    paths.registerEngineFactory = [&] { registered = true; };
    // Developer mode: no pid check, no driver; the factory is still registered.
    options.developerMode = true;
    WriteFile(options.pidFile, "1");
    {
        LinuxKytControl control(paths);
        EXPECT_EQ(Start(control), -1);
        EXPECT_EQ(host->OpenCount(), 0);
        EXPECT_TRUE(registered);
        // The file still names pid 1: without service mode, developer mode neither checks nor
        // rewrites it.
        EXPECT_EQ(ReadFile(options.pidFile), "1");
    }
    // Developer mode with service mode: the pid file is written after the fork.
    {
        LinuxKytControl control(paths);
        // The mode has to be set before Startup, which reads it to decide whether to enter the
        // background.
        control.HandleCmdlineOption(desc, "service", po::variable_value());
        EXPECT_EQ(Start(control), -1);
        // The fake daemonize does not fork, so the expected pid is that of the test process.
        EXPECT_EQ(ReadFile(options.pidFile), std::to_string(::getpid()));
    }
    // Entering the background fails.
    options.developerMode = false;
    fs::remove(options.pidFile);
    host->ScriptVersion(4, 1);
    paths.daemonize = [] { return -1; };
    {
        LinuxKytControl control(paths);
        control.HandleCmdlineOption(desc, "service", po::variable_value());
        EXPECT_EQ(Start(control), 1);
        // The message has no line end, and nothing else was written to the stream in this test
        // before it.
        EXPECT_EQ(Err(), "Failed to set to background");
    }
    LinuxKytControl control(paths);
    // An option it does not know is answered with 0, where the ones it takes give 1.
    EXPECT_EQ(control.HandleCmdlineOption(desc, "other", po::variable_value()), 0);
}

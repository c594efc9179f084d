// The kyt-agent binary as an operator meets it: exit statuses, messages, log file, SIGTERM.
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace kyt::test;

namespace {

std::string Agent() { return (BuildDir() / "control" / "kyt-agent").string(); }

// An installation base with bin/ (the working directory) and conf/.
struct Base {
    TempDir dir{"kyt-base"};
    Base() {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "conf");
    }
    void Config(const std::string& text) { WriteFile(dir / "conf" / "agent_config", text); }
    fs::path log(const std::string& name = "kyt.log") const { return dir / "log" / name; }
    // Runs the agent to its end with bin/ as working directory. The shell takes bin/ as $0 and the
    // agent with its arguments as "$@", so no path needs quoting. Because of exec the agent
    // replaces the shell, and the status returned is the agent's own.
    RunResult RunAgent(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", (dir / "bin").string(), Agent()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv);
    }
};

}  // namespace

TEST(AgentProcess, VersionAndHelpEndWithStatusOne) {
    KYT_REQUIRE_ROOT();
    Base b;
    RunResult v = b.RunAgent({"--version"});
    // Asking for the version or the help counts as not having started, so the status is 1 although
    // nothing failed.
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("(Dravik KYT Agent) version 4.1.0 build "), std::string::npos) << v.out;
    RunResult h = b.RunAgent({"-h"});
    EXPECT_EQ(h.status, 1);
    for (const char* opt : {"--help", "--config", "--version", "--recovery", "--developer", "--unload", "--service"})
        EXPECT_NE(h.out.find(opt), std::string::npos) << opt;
}

TEST(AgentProcess, RefusesToRunAsOtherUsers) {
    KYT_REQUIRE_ROOT();
    Base b;
    // setpriv changes user, group and supplementary groups before it executes the agent, so no
    // root identity is left when the agent looks. The refusal must be all that is printed, on
    // standard error, unlike the start-up errors below, which go to standard output.
    RunResult r = kyt::test::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Agent(), "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The KYT Agent must be run as user root.\n");
    EXPECT_EQ(r.out, "");
}

// Bad configuration and bad command lines share the exit status, so the message prefix is what
// tells the two kinds apart. Only the prefix is compared; the detail after it is left open.
TEST(AgentProcess, StartUpErrors) {
    KYT_REQUIRE_ROOT();
    struct Case {
        std::vector<std::string> args;
        std::string config;
        std::string out;
    };
    const Case cases[] = {
        {{"-x", "-c", "missing.conf"}, "", "(Dravik KYT Agent) Error parsing config file: "},
        {{"-x"}, "MaximumNetworkConnections = -1\n", "(Dravik KYT Agent) Error parsing config file: "},
        {{"-x"}, "RecoveryMode = perhaps\n", "(Dravik KYT Agent) Error parsing config file: "},
        {{"-x", "--no-such-option"}, "", "(Dravik KYT Agent) Error parsing command line options: "},
        {{"-x", "-x"}, "", "(Dravik KYT Agent) Error parsing command line options: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " / " + c.config);
        Base b;
        // An empty text leaves agent_config unwritten, so the command line cases run with no
        // configuration file at all.
        if (!c.config.empty()) b.Config(c.config);
        RunResult r = b.RunAgent(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // No log file may exist: these errors have to end the start before logging begins.
        EXPECT_FALSE(fs::exists(b.log()));
    }
}

TEST(AgentProcess, DeveloperModeLogsAndStopsOnSigterm) {
    KYT_REQUIRE_ROOT();
    Base b;
    // A key the agent does not know must not stop it from starting, unlike the bad values in
    // StartUpErrors.
    b.Config("UnknownKey = 1\n");
    ChildProcess agent({Agent(), "-x"}, b.dir / "bin", b.dir / "out", b.dir / "err");
    // The signal waits for the start line in the log. A SIGTERM that arrives before a handler is
    // installed kills the process by default, and the status would then not be 0.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Starting kyt agent") != std::string::npos; }, kEventWaitMs))
        << "the agent did not log its start\n" << ReadFile(b.dir / "out") << ReadFile(b.dir / "err");
    agent.Signal(SIGTERM);
    agent.Signal(SIGTERM);  // a second SIGTERM during shutdown does no harm
    EXPECT_EQ(agent.Wait(kEventWaitMs), 0) << "-1: the agent had not ended after SIGTERM\n" << ReadFile(b.dir / "err");

    const std::string log = ReadFile(b.log());
    // rfind with position 0 can match only at the very beginning, so this asks whether the log
    // starts with that text.
    EXPECT_EQ(log.rfind("(INFO) (", 0), 0u) << log;
    EXPECT_NE(log.find(") Starting kyt agent 4.1.0 build "), std::string::npos);
    EXPECT_NE(log.find("(DEBUG) ("), std::string::npos);
    const std::string out = ReadFile(b.dir / "out");
    EXPECT_NE(out.find("(Dravik KYT Agent) Running in developer mode!"), std::string::npos);
    EXPECT_NE(out.find("(Dravik KYT Agent) Logging File: " + b.log().string()), std::string::npos);
    EXPECT_NE(out.find("(INFO) ("), std::string::npos) << "developer mode copies lines to standard output";
}

// At start the agent raises its soft descriptor limit to the hard limit, but to no more than
// 65536, and says so at debug level.
TEST(AgentProcess, RaisesItsSoftDescriptorLimitAtStart) {
    KYT_REQUIRE_ROOT();
    // `limits` is soft:hard as prlimit takes it, `raised` the soft limit expected in the running
    // agent, and `line` what the log must say about it.
    struct Case {
        std::string limits;
        std::string raised;
        std::string line;
    };
    std::vector<Case> cases = {
        {"1024:4096", "4096", "Descriptor limit: raised from 1024 to 4096 (hard limit 4096)"},
        {"256:256", "256", "Descriptor limit: 256 (hard limit 256)"},
    };
    // Above 65536 only where this process may give a child such a hard limit.
    struct rlimit own;
    // The child gets this process's own hard limit, which needs no extra privilege. It has to
    // exceed 65536 for the cap to show: with a hard limit of 1048576 the soft one must still stop
    // at 65536. An unlimited value has no plain number to put into the arguments and the expected
    // line.
    if (::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_max != RLIM_INFINITY && own.rlim_max > 65536) {
        const std::string hard = std::to_string(own.rlim_max);
        cases.push_back({"1024:" + hard, "65536", "Descriptor limit: raised from 1024 to 65536 (hard limit " + hard + ")"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        Base b;
        b.Config("LocalPort = 0\n");  // a port of the system's choice
        // prlimit sets the limits on itself and then executes the agent in the same process, so
        // agent.pid() is the agent's and its /proc entry can be read below.
        ChildProcess agent({"prlimit", "--nofile=" + c.limits, Agent(), "-x"}, b.dir / "bin",
                           b.dir / "out", b.dir / "err");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Starting kyt agent") != std::string::npos; },
                            kEventWaitMs))
            << ReadFile(b.dir / "out") << ReadFile(b.dir / "err");
        // Read before the SIGTERM, because the /proc entry goes away with the process.
        const std::string limits = ReadFile("/proc/" + std::to_string(agent.pid()) + "/limits");
        agent.Signal(SIGTERM);
        EXPECT_EQ(agent.Wait(kEventWaitMs), 0);
        const std::size_t at = limits.find("Max open files");
        ASSERT_NE(at, std::string::npos) << limits;
        // In that row the soft limit follows the name and the hard limit comes after it, so the
        // first word past "Max open files" is the one wanted.
        std::istringstream row(limits.substr(at + std::strlen("Max open files")));
        std::string soft;
        row >> soft;
        EXPECT_EQ(soft, c.raised);
        EXPECT_NE(ReadFile(b.log()).find(c.line), std::string::npos) << ReadFile(b.log());
    }
}

// Two runs write to the same log with a maximum so small that a few lines fill a file. The files
// are then joined in order of their numbers, kyt.log first, then kyt.log.1 and so on, and judged
// together.
TEST(AgentProcess, LogRollsOverAndRestartAppendsToFirstFileNotFull) {
    KYT_REQUIRE_ROOT();
    Base b;
    b.Config("LogFileMaxBytes = 100\n");
    for (int run = 0; run < 2; ++run) {
        // Each run has its own output file; otherwise the second wait would be met at once by the
        // first run's "mainLoop".
        const fs::path out = b.dir / ("out" + std::to_string(run));
        ChildProcess agent({Agent(), "-x"}, b.dir / "bin", out, b.dir / "err");
        // Looks at standard output rather than the log, whose lines are spread over several files
        // by now.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("mainLoop") != std::string::npos; }, kEventWaitMs))
            << "the agent did not reach its main loop\n" << ReadFile(out);
        agent.Signal(SIGTERM);
        ASSERT_EQ(agent.Wait(kEventWaitMs), 0) << "-1: the agent had not ended after SIGTERM";
    }
    // Every file but the last is full (so the restart appended to the first file that was
    // not), none holds more than one line past the maximum, and no line was lost or split.
    std::vector<fs::path> files = {b.log()};
    while (fs::exists(b.log("kyt.log." + std::to_string(files.size())))) files.push_back(b.log("kyt.log." + std::to_string(files.size())));
    // With fewer than three files, too little would have rolled over for the checks below to mean
    // much.
    ASSERT_GE(files.size(), 3u);
    std::string all;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string text = ReadFile(files[i]);
        if (i + 1 < files.size()) {
            EXPECT_GE(text.size(), 100u) << files[i];
        }
        // A file with 99 bytes is not yet full and takes one more whole line, so the bound leaves
        // room for a line of 150 bytes: 99 + 150 = 249.
        EXPECT_LT(text.size(), 250u) << files[i];
        // A file that ends in a newline shows that the change to the next one fell between two
        // lines.
        EXPECT_EQ(text.back(), '\n');
        all += text;
    }
    std::size_t starts = 0;
    for (std::size_t p = all.find("Starting kyt agent"); p != std::string::npos; p = all.find("Starting kyt agent", p + 1)) ++starts;
    // One start line for each run. A restart that truncated or overwrote the first run's files
    // would leave fewer.
    EXPECT_EQ(starts, 2u);
}

TEST(AgentProcess, AConfigurationOtherUsersCouldChangeIsRefused) {
    KYT_REQUIRE_ROOT();
    struct Case {
        const char* what;
        // Makes one component of the path unacceptable. It is called after the configuration is
        // written, so that it can change the owner or mode of a file that exists.
        std::function<void(Base&)> spoil;
        std::vector<std::string> args;
        // Most end in a space, so that the path in the message has to stop there: "/conf " does
        // not match ".../conf/agent_config".
        std::string named;  // the component the error names
    };
    const Case cases[] = {
        {"conf writable by others", [](Base& b) { ::chmod((b.dir / "conf").c_str(), 0777); }, {"-x"}, "/conf "},
        {"conf writable by the group", [](Base& b) { ::chmod((b.dir / "conf").c_str(), 0770); }, {"-x"}, "/conf "},
        {"conf another user's", [](Base& b) { ::chown((b.dir / "conf").c_str(), 65534, 65534); }, {"-x"}, "/conf "},
        {"the base writable by others", [](Base& b) { ::chmod(b.dir.path().c_str(), 0777); }, {"-x"},
         "kyt-base-"},
        {"the file another user's", [](Base& b) { ::chown((b.dir / "conf" / "agent_config").c_str(), 65534, 65534); },
         {"-x"}, "/agent_config "},
        {"the file writable by others", [](Base& b) { ::chmod((b.dir / "conf" / "agent_config").c_str(), 0666); },
         {"-x"}, "/agent_config "},
        {"a named file in a directory others can write",
         [](Base& b) {
             // Made under the base, not under bin/ where the agent runs: the relative name given
             // with -c is expected to be found from the base.
             fs::create_directories(b.dir / "open");
             ::chmod((b.dir / "open").c_str(), 0777);
             WriteFile(b.dir / "open" / "other.conf", "RecoveryMode = true\nLogDir = /proc/kyt-none/log\n");
         },
         {"-x", "-c", "open/other.conf"}, "/open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Base b;
        // Read anyway, it would end the start at the log directory rather than run on.
        b.Config("RecoveryMode = true\nLogDir = /proc/kyt-none/log\n");
        c.spoil(b);
        RunResult r = b.RunAgent(c.args);
        EXPECT_EQ(r.status, 1);
        // The status alone proves nothing here, since a failure at the log directory would end the
        // start too. The message shows that the refusal came first.
        EXPECT_NE(r.out.find("(Dravik KYT Agent) Error parsing config file: refusing to read "), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(c.named), std::string::npos) << r.out;
        // The text would have switched recovery mode on, so this line in the output would mean
        // that the refused file had been used.
        EXPECT_EQ(r.out.find("Running in recovery mode!"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(b.log()));
    }
}

TEST(AgentProcess, WhatTheAgentCreatesIsRootsAloneWhateverItsUmask) {
    KYT_REQUIRE_ROOT();
    Base b;
    // A child inherits the umask, and with 0 nothing is masked: the modes found below are those
    // the agent itself brings about. The old value is put back right after the start, so that
    // files this process creates later are not affected.
    const mode_t saved = ::umask(0);
    std::unique_ptr<ChildProcess> agent(new ChildProcess({Agent(), "-x"}, b.dir / "bin", b.dir / "out", b.dir / "err"));
    ::umask(saved);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Starting kyt agent") != std::string::npos; }, kEventWaitMs))
        << "the agent did not log its start\n" << ReadFile(b.dir / "out") << ReadFile(b.dir / "err");
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(kEventWaitMs), 0) << "-1: the agent had not ended after SIGTERM";
    struct stat st;
    ASSERT_EQ(0, ::stat((b.dir / "log").c_str(), &st));
    // The mask drops the file type but keeps the set-ID and sticky bits, so a stray one of those
    // fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(0, ::stat(b.log().c_str(), &st));
    // The group may read the file by its mode, but the 0700 directory above keeps everyone but the
    // owner from reaching it by path.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Started with its standard descriptors closed, the agent holds /dev/null on them: neither its
// log file nor a socket takes those numbers, and with them the programs it runs.
TEST(AgentProcess, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    KYT_REQUIRE_ROOT();
    Base b;
    b.Config("LocalPort = 0\n");
    // The shell closes descriptors 0 to 2 and then becomes the agent. A new descriptor gets the
    // lowest free number, so without placeholders the first files the agent opens would land on
    // these three. The "out" and "err" files stay empty of its output, which is why the failure
    // message shows the log.
    ChildProcess agent({"/bin/sh", "-c", "exec \"$0\" -x <&- >&- 2>&-", Agent()}, b.dir / "bin", b.dir / "out",
                       b.dir / "err");
    // Once the listener is announced, both the log file and the listening socket are open, so
    // either would already have taken a free low number.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Server on: ") != std::string::npos; }, 120000))
        << "the agent did not reach its listener\n" << ReadFile(b.log());
    for (int fd = 0; fd <= 2; ++fd) {
        const fs::path entry = fs::path("/proc") / std::to_string(agent.pid()) / "fd" / std::to_string(fd);
        boost::system::error_code ec;
        // With an error code, a missing entry gives an empty path and a failed comparison for that
        // descriptor, not an exception that ends the test.
        EXPECT_EQ(fs::read_symlink(entry, ec).string(), "/dev/null") << "descriptor " << fd << ": " << ec.message();
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(120000), 0);
}

// The configuration is read from the descriptor its judgement opened: a FIFO of root's in its
// place neither holds the start nor is read.
TEST(AgentProcess, AFifoInPlaceOfTheConfigurationIsRefusedAtOnce) {
    KYT_REQUIRE_ROOT();
    Base b;
    // Owner and mode are acceptable, so the file type is the only ground for refusal. Nothing ever
    // opens the FIFO for writing, so a plain blocking open for reading would wait without end.
    ASSERT_EQ(0, ::mkfifo((b.dir / "conf" / "agent_config").c_str(), 0600));
    ChildProcess agent({Agent(), "-x"}, b.dir / "bin", b.dir / "out", b.dir / "err");
    // An agent stuck in such an open would still be running when the wait runs out, and the result
    // would not be 1.
    EXPECT_EQ(agent.Wait(120000), 1) << "the start did not end";
    const std::string out = ReadFile(b.dir / "out");
    EXPECT_NE(out.find("(Dravik KYT Agent) Error parsing config file: refusing to read "), std::string::npos) << out;
    EXPECT_NE(out.find("/agent_config is not a regular file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(b.log()));
}

/*
 * Checks how the agent's options get their values, from built-in defaults, configuration text and
 * command line arguments, and how the control object answers shutdown queries and finds its base
 * directory. Options are read back through the global agentOpts, which a Fixture fills and the
 * control object then changes. The debug flag, the control state and the control instance pointer
 * are global too, so each test sets up what it relies on. Announcements go to standard output,
 * which the tests capture around the call that prints them.
 */
#include <sstream>
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "common/AgentOptions.h"
#include "control/KytControl.h"
#include "control/LinuxKytControl.h"
#include "logging/LogStreams.h"

namespace {

// A control object over the Linux part with fresh options under /opt/agent.
struct Fixture {
    Fixture() : control(std::unique_ptr<SimpleKytControl>(new LinuxKytControl())) {
        agentOpts.reset(new AgentOptions("/opt/agent"));
    }
    // With two fixtures in one test, the later one is destroyed first and already empties
    // agentOpts; the second reset then finds nothing to release.
    ~Fixture() { agentOpts.reset(); }
    void Config(const std::string& text) {
        std::istringstream in(text);
        control.ApplyConfigFile(in);
    }
    BasicKytControl control;
};

}  // namespace

TEST(AgentOptions, DefaultsLiveUnderTheBaseDirectory) {
    AgentOptions o("/opt/agent");
    EXPECT_EQ(o.getConfDir(), "/opt/agent/conf");
    EXPECT_EQ(o.getLogDir(), "/opt/agent/log");
    EXPECT_EQ(o.getLogFile(), "/opt/agent/log/kyt.log");
    EXPECT_EQ(o.getConfFile(), "/opt/agent/conf/agent_config");
    EXPECT_EQ(o.getBackupServersAllowDir(), "/opt/agent/conf/server.allow");
    EXPECT_EQ(o.getDynamicBackupAllowDir(), "/opt/agent/db/backup.allow");
    EXPECT_EQ(o.getRsaPrivateKeyFile(), "/opt/agent/conf/agent-rsa.key");
    EXPECT_EQ(o.getRsaPublicKeyFile(), "/opt/agent/conf/agent-rsa_public.key");
    EXPECT_EQ(o.getSessionKeyFile(), "/opt/agent/conf/agent-backup.key");
    EXPECT_EQ(o.getNetworkListenIP(), "127.0.0.1");
    EXPECT_EQ(o.getNetworkLocalPort(), "1167");
    EXPECT_EQ(o.getNetworkConnectionsMax(), 32u);
    EXPECT_EQ(o.getLogFileRolloverBytes(), 33554432u);
    EXPECT_EQ(o.getNetworkRecvTimeout(), 160);
    EXPECT_EQ(o.getSessionKeySize(), 128);
    EXPECT_EQ(o.getPidFilePath(), "/var/run/kyt.pid");
    EXPECT_FALSE(o.getAsioTraceAfter());
    EXPECT_FALSE(o.isInAnyDebugMode());
    EXPECT_FALSE(g_IsInDebugMode);
    // A relative configuration file is resolved against the base directory itself, not against its
    // conf directory.
    o.setConfFile("etc/other");
    EXPECT_EQ(o.getConfFile(), "/opt/agent/etc/other");
}

TEST(AgentOptions, ConfigurationKeysTakeEffect) {
    Fixture f;
    testing::internal::CaptureStdout();
    f.Config("LogDir = logs\nBindTo = 0.0.0.0\nLocalPort = 2000\nMaximumNetworkConnections = 4\n"
             "LogFileMaxBytes = 0\nAsioTraceAfter = 77\nTimeout = 5\nPidFile = run/agent.pid\n"
             "IPAuthentication = true\nSomethingUnknown = whatever\n");
    const std::string out = testing::internal::GetCapturedStdout();
    // This reference is good only until the next Fixture replaces the object in agentOpts, so its
    // checks must stay above that point.
    const AgentOptions& o = *agentOpts;
    // A relative LogDir is resolved against the conf directory, and the log file follows it: logs
    // becomes /opt/agent/conf/logs/kyt.log.
    EXPECT_EQ(o.getLogDir(), "/opt/agent/conf/logs");
    EXPECT_EQ(o.getLogFile(), "/opt/agent/conf/logs/kyt.log");
    EXPECT_EQ(o.getNetworkListenIP(), "0.0.0.0");
    EXPECT_EQ(o.getNetworkLocalPort(), "2000");
    EXPECT_EQ(o.getNetworkConnectionsMax(), 4u);
    EXPECT_EQ(o.getLogFileRolloverBytes(), 0u);
    EXPECT_EQ(*o.getAsioTraceAfter(), 77u);
    EXPECT_EQ(o.getNetworkRecvTimeout(), 5);
    // Unlike LogDir, a relative PidFile is kept exactly as written.
    EXPECT_EQ(o.getPidFilePath(), "run/agent.pid");
    EXPECT_TRUE(o.checkIPAuthentication());
    // Comparing the whole output also shows that the unknown key is accepted without a message
    // here.
    EXPECT_EQ(out, "(Dravik KYT Agent) Maximum network connections: 4\n");
    EXPECT_FALSE(g_IsInDebugMode);

    Fixture abs;
    abs.Config("LogDir = /srv/log\n");
    EXPECT_EQ(agentOpts->getLogFile(), "/srv/log/kyt.log");
}

TEST(AgentOptions, DebugModeSwitches) {
    struct Case {
        std::string line;
        bool on;
        std::string announcement;
    };
    // An empty or unrecognised value such as "yes please" counts as on; false, 0, no and OFF count
    // as off. The announcement is expected in the off rows as well.
    const Case cases[] = {
        {"Debug = true", true, "Running in user debug mode!"},
        {"Debug =", true, "Running in user debug mode!"},
        {"Debug = yes please", true, "Running in user debug mode!"},
        {"Debug = false", false, "Running in user debug mode!"},
        {"Debug = 0", false, "Running in user debug mode!"},
        {"DebugDeveloperMode = no", false, "Running in developer mode!"},
        {"DebugDeveloperMode = 1", true, "Running in developer mode!"},
        {"DebugBlockMode = OFF", false, "Running in debug block mode!"},
        {"DebugBlockMode = on", true, "Running in debug block mode!"},
        {"DebugVerifyBitmapMode = false", false, "Running in debug verify bitmap mode!"},
        {"DebugVerifyBitmapMode = true", true, "Running in debug verify bitmap mode!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Fixture f;
        testing::internal::CaptureStdout();
        f.Config(c.line + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "(Dravik KYT Agent) " + c.announcement + "\n");
        // Rows that switch off follow rows that switch on, so this also catches a global flag left
        // over from the row before.
        EXPECT_EQ(g_IsInDebugMode, c.on);
        EXPECT_EQ(agentOpts->isInAnyDebugMode(), c.on);
    }
    Fixture r;
    testing::internal::CaptureStdout();
    r.Config("RecoveryMode = false\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(Dravik KYT Agent) Running in recovery mode!\n");
    EXPECT_FALSE(agentOpts->checkRecoveryMode());
    // Recovery mode is not a debug mode, and the last row above left the flag on, so it must have
    // been cleared since.
    EXPECT_FALSE(g_IsInDebugMode);
}

TEST(AgentOptions, BadValuesAreRefused) {
    // 4294967296 is 2^32, one more than 32 unsigned bits can hold. Unlike the debug switches,
    // RecoveryMode and IPAuthentication refuse words they do not know, and the last entry gives
    // the same key twice.
    const std::string bad[] = {
        "MaximumNetworkConnections = -1", "MaximumNetworkConnections = 4x", "LogFileMaxBytes = 4294967296",
        "LogFileMaxBytes = -5", "AsioTraceAfter = -1", "AsioTraceAfter =", "Timeout = soon",
        "RecoveryMode = maybe", "IPAuthentication = 2", "BindTo = a\nBindTo = b",
    };
    for (const auto& line : bad) {
        SCOPED_TRACE(line);
        Fixture f;
        testing::internal::CaptureStdout();
        EXPECT_THROW(f.Config(line + "\n"), std::exception);
        // Ends the capture and drops the text; Google Test allows one stdout capture at a time, so
        // the next round could not start its own otherwise.
        testing::internal::GetCapturedStdout();
    }
}

TEST(AgentOptions, CommandLineOptionsInNameOrder) {
    Fixture f;
    po::options_description desc("Command line options");
    // The order here differs on purpose from the name order checked below. The count passed with
    // it, 6, includes the program name and the value of -c.
    const char* argv[] = {"kyt-agent", "-x", "--help", "-r", "-c", "etc/conf"};
    testing::internal::CaptureStdout();
    const bool exitAfter = f.control.ApplyCommandLine(6, const_cast<char**>(argv), desc);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exitAfter);
    // config, developer, help, recovery: the developer announcement comes before the help text.
    const auto dev = out.find("Running in developer mode!");
    const auto help = out.find("produce help message");
    const auto rec = out.find("Running in recovery mode!");
    // npos is the largest possible position, so without these checks a missing help text would
    // still satisfy dev < help.
    ASSERT_NE(dev, std::string::npos);
    ASSERT_NE(help, std::string::npos);
    EXPECT_LT(dev, help);
    // Asking for help does not cut the processing short: recovery, later in name order, is still
    // applied before the call returns true.
    EXPECT_LT(help, rec);
    EXPECT_TRUE(agentOpts->checkDeveloperMode());
    EXPECT_TRUE(agentOpts->checkRecoveryMode());

    Fixture g;
    po::options_description d2("Command line options");
    const char* unknown[] = {"kyt-agent", "--bogus"};
    EXPECT_THROW(g.control.ApplyCommandLine(2, const_cast<char**>(unknown), d2), std::exception);
}

TEST(ControlState, CheckShutdownFollowsTheState) {
    Fixture f;
    // The global pointer refers to a local object, so it has to be cleared before the test
    // returns.
    IKytControl::Instance = &f.control;
    BasicKytControl::SetState(StateConstructed);
    EXPECT_NO_THROW(check_shutdown());
    BasicKytControl::SetState(StateInitialised);
    EXPECT_NO_THROW(f.control.CheckShutdown());
    BasicKytControl::RequestShutdown();
    EXPECT_EQ(BasicKytControl::GetState(), StateShuttingDown);
    EXPECT_THROW(check_shutdown(), ShutdownException);
    BasicKytControl::SetState(StateShutDown);
    BasicKytControl::RequestShutdown();  // a late SIGTERM leaves "shut down" alone
    EXPECT_EQ(BasicKytControl::GetState(), StateShutDown);
    EXPECT_THROW(f.control.CheckShutdown(), ShutdownException);
    // Leaves the shut-down state first, so that the exception below can come only from the null
    // instance; later tests also find a running state.
    BasicKytControl::SetState(StateInitialised);
    IKytControl::Instance = nullptr;
    EXPECT_THROW(check_shutdown(), ShutdownException);  // no control object: shutting down
}

TEST(ControlState, BaseDirectoryFromLaunchPath) {
    struct Platform : LinuxKytControl {
        boost::filesystem::path cwd;
        boost::filesystem::path ExecutableLaunchPath() const override { return cwd / "bin"; }
    };
    // Each first value gets "bin" appended as the launch path: /opt/agent/bin/bin and
    // /opt/agent/bin both give /opt/agent, while /opt/bin/x/bin gives /opt/bin/x, since a bin in
    // the middle of the path stays.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/agent/bin", "/opt/agent"}, {"/opt/agent", "/opt/agent"}, {"/opt/bin/x", "/opt/bin/x"}};
    for (const auto& c : cases) {
        // The raw pointer serves only to set cwd; the control object takes ownership below and
        // frees it, so it must not be deleted here.
        auto* p = new Platform();
        p->cwd = c.first;
        BasicKytControl control{std::unique_ptr<SimpleKytControl>(p)};
        EXPECT_EQ(control.BaseDirectory(), c.second);
    }
}

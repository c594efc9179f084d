// The secondary-server start sequence and the finish of a recorded instance, with scripts in
// place of the utility program, mysqladmin and mysqld: the order of the steps, and that every
// failure (also a server that ends at start, or the agent's shutdown during a wait) ends
// quickly with no server left.
#include <chrono>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include "common/AgentOptions.h"
#include "requests/mysql/MySQLInstance.h"
#include "requests/mysql/MySQLRestoreRequest.h"
#include "requests/mysql/MySQLUtil.h"
#include "common/TrustedProgram.h"
#include "tests/mysql/MySQLTestSupport.h"
#include "tests/support/MemoryAuthStream.h"

using namespace larkspan::common;
using namespace kyt::test;
using Lines = std::vector<std::string>;

namespace {

// The programs: each appends a line to `calls`. The server "answers" while its socket path
// exists (it makes it when started unless FAKE_MYSQLD is "silent"; "abort" ends it at once,
// leaving <socket>.ended); mysqladmin's ping waits until a starting server has settled (its
// pid file) or ended, and its shutdown sends the server SIGTERM. UTIL_GWD_FAIL and
// UTIL_NEWPASS_EXIT make the utility fail.
class FakePrograms {
public:
    FakePrograms() {
        fs::create_directories(bin());
        fs::create_directories(dir / "path");
        fs::create_directories(data());
        const std::string calls = "'" + (dir / "calls").string() + "'";
        WriteScript(dir / "util", "echo \"util $1\" >> " + calls + R"(
case "$1" in
  --get-working-directory) [ -n "$UTIL_GWD_FAIL" ] && echo && exit 1; echo ')" + bin().string() + R"('; exit 0 ;;
  --new-pass) exit ${UTIL_NEWPASS_EXIT:-0} ;;
esac
)");
        WriteScript(bin() / "mysqld", R"(for a; do case "$a" in --socket=*) sock="${a#--socket=}" ;; esac; done
last="${@: -2}"
echo "mysqld $last" >> )" + calls + R"(
[ "$FAKE_MYSQLD" = abort ] && { : > "$sock.ended"; exit 1; }
trap 'rm -f "$sock" "$sock.pid"; exit 0' TERM
[ "$FAKE_MYSQLD" = silent ] || touch "$sock"
echo $$ > "$sock.pid"
while :; do sleep 0.05; done
)");
        WriteScript(dir / "path" / "mysqladmin", R"(for a; do case "$a" in --socket=*) sock="${a#--socket=}" ;; esac; done
cmd="${@: -1}"
if [ "$cmd" = ping ]; then
  # Logged once a started server has settled or ended, so the calls keep their order.
  for i in $(seq 2400); do [ -e "$sock.pid" ] || [ -e "$sock.ended" ] && break; sleep 0.05; done
fi
echo "admin $cmd" >> )" + calls + R"(
case "$cmd" in
  ping) [ -e "$sock" ]; exit ;;
  shutdown) [ -e "$sock.pid" ] && kill -TERM $(cat "$sock.pid") && exit 0; exit 1 ;;
esac
)");
        MySQLUtil::setProgramPathForTests(dir / "util");
        CapturedLines().Clear();
    }
    ~FakePrograms() { MySQLUtil::setProgramPathForTests(""); }

    fs::path bin() const { return dir / "bin"; }
    fs::path data() const { return dir / "data dir"; }
    Lines Calls() const {
        Lines lines;
        const std::string text = ReadFile(dir / "calls");
        boost::split(lines, text, boost::is_any_of("\n"));
        lines.pop_back();
        return lines;
    }
    net::MySQLStartRestoreRequest Request() const {
        net::MySQLStartRestoreRequest r;
        r.set_data_dir(data().string());
        r.set_base_dir("/usr");
        r.set_tmp_dir("/tmp");
        r.set_username("restorer");
        r.set_password("s3cret pass");
        r.set_new_port(3399);
        r.set_innodb_log_files_in_group(2);
        r.set_innodb_data_file_path("ibdata1:10M:autoextend");
        r.set_innodb_log_file_size(5242880);
        r.set_mysql_major_ver(5);
        r.set_mysql_minor_ver(0);
        r.set_mysql_bugfix_ver(51);
        r.set_orig_port(3306);
        return r;
    }

    TempDir dir{"kyt-mysqlfake"};
    ScopedEnv path{"PATH", (dir / "path").string() + ":" + std::getenv("PATH")};
};

MySQLRestoreTimings Quick() {
    MySQLRestoreTimings t;
    t.pingInterval = std::chrono::milliseconds(50);
    t.afterPasswordChange = t.beforeRestart = std::chrono::milliseconds(10);
    return t;
}

class MySQLRestoreRequestTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        InstallShutdownSwitch();
        static TempDir base("kyt-mysqlopts");
        agentOpts.reset(new AgentOptions(base.path()));
    }
    void SetUp() override {
        ShuttingDown() = false;
        saved = MySQLD::stopBounds;
        MySQLD::stopBounds = {std::chrono::seconds(2), std::chrono::seconds(2)};
        // The fake programs lie in a temporary directory, which no user can be kept out of.
        MySQLRestoreRequest::programCheck = [](const fs::path& p) { return OpenProgramFile(p); };
    }
    void TearDown() override {
        ShuttingDown() = false;
        MySQLD::stopBounds = saved;
        MySQLRestoreRequest::programCheck = OpenTrustedProgram;
        // Nothing of the fake servers outlives a test, whatever it did.
        KillAll(fakes.dir.path());
    }
    static void KillAll(const fs::path& dir) {
        for (const auto& pidFile : {dir / "data dir" / "mysqld.sock.pid"}) {
            const std::string pid = ReadFile(pidFile);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
    }
    bool NoServerLeft() { return !fs::exists(fakes.data() / "mysqld.sock.pid"); }

    FakePrograms fakes;
    MemoryAuthStream stream;
    MySQLD::StopBounds saved;
};

}  // namespace

TEST_F(MySQLRestoreRequestTest, StartsSetsThePasswordAndRestartsOnThePort) {
    MySQLRestoreRequest handler(stream, Quick());
    ASSERT_NO_THROW(handler.execute(fakes.Request())) << CapturedLines().Joined();
    EXPECT_TRUE(handler.instance_is_ready());
    MySQLDHandle server = handler.get_mysqld_handle();
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(server->HasEnded());
    // A server that answers at once is pinged once, before the password change.
    EXPECT_EQ(fakes.Calls(), (Lines{"util --get-working-directory", "mysqld --skip-networking --skip-grant-tables",
                                    "admin ping", "util --new-pass", "admin shutdown", "mysqld --tmpdir=/tmp --port=3399",
                                    "admin ping"}));
    EXPECT_TRUE(CapturedLines().Has("successfully started new mysql instance; ready for table federation..."));
    EXPECT_FALSE(CapturedLines().Has("s3cret"));
    EXPECT_TRUE(stream.Frames().empty());  // the dispatcher answers, not the handler

    // Finishing the recorded instance asks the utility program first: a server that does not
    // answer it is left as it is.
    MySQLInstance instance("id", "restorer", "s3cret pass", 3399, fakes.data(), "/usr", "/tmp", server);
    {
        ScopedEnv fail("UTIL_GWD_FAIL", "1");
        EXPECT_EQ(ErrorOf([&] { instance.kill_and_shutdown(); }),
                  "couldn't query the running instance for it's mysqld directory!");
    }
    EXPECT_FALSE(server->HasEnded());
    EXPECT_TRUE(fs::exists(fakes.data()));
}

TEST_F(MySQLRestoreRequestTest, FailuresEndQuicklyAndLeaveNoServer) {
    struct Case {
        std::string name;
        std::string env, value;
        std::string error;
        Lines calls;
    };
    const std::string pingFailed = "Could not ping the secondary mysql instance (after starting the instance)";
    const Case cases[] = {
        {"source server does not answer", "UTIL_GWD_FAIL", "1",
         "couldn't query the running instance for it's mysqld directory!", {"util --get-working-directory"}},
        {"server ends at start", "FAKE_MYSQLD", "abort", pingFailed,
         {"util --get-working-directory", "mysqld --skip-networking --skip-grant-tables"}},
        {"password change fails", "UTIL_NEWPASS_EXIT", "1",
         "Could not change password of the secondary mysql instance (after pinging it)",
         {"util --get-working-directory", "mysqld --skip-networking --skip-grant-tables", "util --new-pass",
          "admin shutdown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fakes.dir / "calls");
        fs::remove(fakes.data() / "mysqld.sock.ended");
        ScopedEnv env(c.env, c.value);
        // Long intervals: a failure that waited one of them out is far past the bound below,
        // which leaves room for a loaded machine.
        MySQLRestoreTimings slow;
        slow.pingInterval = slow.afterPasswordChange = slow.beforeRestart = std::chrono::seconds(60);
        MySQLRestoreRequest handler(stream, slow);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorOf([&] { handler.execute(fakes.Request()); }), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // Pings left out: the aborting server may or may not be pinged before it has ended.
        Lines calls = fakes.Calls();
        calls.erase(std::remove(calls.begin(), calls.end(), "admin ping"), calls.end());
        EXPECT_EQ(calls, c.calls);
        EXPECT_FALSE(handler.instance_is_ready());
        EXPECT_EQ(handler.get_mysqld_handle(), nullptr);
        EXPECT_TRUE(NoServerLeft());
    }
    EXPECT_TRUE(CapturedLines().Has("The mysqld process ended before it answered (exit status 1)"));
}

TEST_F(MySQLRestoreRequestTest, MissingServerProgramFailsTheRequestAndNothingRuns) {
    // The check at its default: a program that is not there is not started later by its name.
    MySQLRestoreRequest::programCheck = OpenTrustedProgram;
    fs::remove(fakes.bin() / "mysqld");
    MySQLRestoreRequest handler(stream, Quick());
    EXPECT_EQ(ErrorOf([&] { handler.execute(fakes.Request()); }),
              "MySQLD executable not found! (Path: " + (fakes.bin() / "mysqld").string() + ")");
    EXPECT_EQ(fakes.Calls(), (Lines{"util --get-working-directory"}));
    EXPECT_FALSE(handler.instance_is_ready());
    EXPECT_EQ(handler.get_mysqld_handle(), nullptr);
    EXPECT_FALSE(CapturedLines().Has("starting mysql instance"));
}

TEST_F(MySQLRestoreRequestTest, ProgramRenamedOverTheCheckedOneIsNeverRun) {
    // Right after the check another program takes the checked one's name, for both starts.
    WriteScript(fakes.dir / "other", "echo \"other mysqld\" >> '" + (fakes.dir / "calls").string() + "'\nexit 1\n");
    int checks = 0;
    MySQLRestoreRequest::programCheck = [&](const fs::path& p) {
        ++checks;
        ProgramFileHandle checked = OpenProgramFile(p);
        fs::rename(fakes.dir / "other", p);
        return checked;
    };
    MySQLRestoreRequest handler(stream, Quick());
    ASSERT_NO_THROW(handler.execute(fakes.Request())) << CapturedLines().Joined();
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(handler.instance_is_ready());
    EXPECT_EQ(fakes.Calls(), (Lines{"util --get-working-directory", "mysqld --skip-networking --skip-grant-tables",
                                    "admin ping", "util --new-pass", "admin shutdown", "mysqld --tmpdir=/tmp --port=3399",
                                    "admin ping"}));
    // The name shows what was asked for, not the descriptor it ran from.
    EXPECT_TRUE(CapturedLines().Has("executing '" + (fakes.bin() / "mysqld").string() + " --no-defaults"));
    handler.get_mysqld_handle()->Signal(SIGTERM);
    handler.get_mysqld_handle()->Wait();
}

TEST_F(MySQLRestoreRequestTest, ShutdownDuringTheWaitEndsItPromptly) {
    ScopedEnv silent("FAKE_MYSQLD", "silent");
    // Pings a minute apart: a wait that ran to its next ping is far past the bound below, which
    // leaves room for the fake programs on a loaded machine.
    MySQLRestoreTimings slow;
    slow.pingInterval = std::chrono::seconds(60);
    MySQLRestoreRequest handler(stream, slow);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ShuttingDown() = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { handler.execute(fakes.Request()); }), "Service shutdown detected, shutting down..");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(handler.instance_is_ready());
    EXPECT_TRUE(NoServerLeft());
    const Lines calls = fakes.Calls();
    EXPECT_EQ(calls.back(), "admin shutdown");
}

TEST_F(MySQLRestoreRequestTest, UnsafeOrBusyDataDirectoryIsRefusedBeforeAnythingRuns) {
    // Were one let through, the source query fails before anything could start on it.
    ScopedEnv guard("UTIL_GWD_FAIL", "1");
    for (const std::string dir : {"", "data", "./data", "/", "//", "/tmp/..", "/.", "/./x/../", "/a/../.."}) {
        SCOPED_TRACE("'" + dir + "'");
        net::MySQLStartRestoreRequest request = fakes.Request();
        request.set_data_dir(dir);
        MySQLRestoreRequest handler(stream, Quick());
        EXPECT_NE(ErrorOf([&] { handler.execute(request); }).find("Refusing to start a secondary mysql instance"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(fakes.dir / "calls"));

    // A server already listening on the data directory's socket file is left alone.
    ::unsetenv("UTIL_GWD_FAIL");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (fakes.data() / "mysqld.sock").string();
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    MySQLRestoreRequest handler(stream, Quick());
    EXPECT_NE(ErrorOf([&] { handler.execute(fakes.Request()); }).find("is in use"), std::string::npos);
    ::close(listener);
    EXPECT_EQ(fakes.Calls(), (Lines{"util --get-working-directory"}));
}

TEST_F(MySQLRestoreRequestTest, FinishingAnInstanceWhoseServerHasEndedRemovesItsDirectory) {
    TempDir outside("kyt-outside");
    WriteFile(outside / "keep", "x");
    fs::create_directories(fakes.data() / "db");
    WriteFile(fakes.data() / "db" / "t.frm", "t");
    fs::create_symlink(outside.path(), fakes.data() / "link");
    MySQLDHandle ended = SpawnedProcess::Start({"/bin/sh", "-c", "exit 0"}, SpawnedProcess::Output::Discard, false);
    ASSERT_NE(ended, nullptr);
    ended->Wait();

    MySQLInstance instance("id", "restorer", "pw", 3399, fakes.data(), "/usr", "/tmp", ended);
    EXPECT_NO_THROW(instance.kill_and_shutdown());
    EXPECT_FALSE(fs::exists(fakes.data()));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_FALSE(fs::exists(fakes.dir / "calls"));  // nothing to ask or shut down
    EXPECT_TRUE(CapturedLines().Has("had already ended"));
}

TEST_F(MySQLRestoreRequestTest, ServerProgramThatOthersCouldHavePlacedIsNotRun) {
    MySQLRestoreRequest::programCheck = OpenTrustedProgram;
    MySQLRestoreRequest handler(stream, Quick());
    const std::string error = ErrorOf([&] { handler.execute(fakes.Request()); });
    // The temporary directory lies below a directory every user may write to.
    EXPECT_EQ(error.rfind("Refusing to run the mysqld program " + (fakes.bin() / "mysqld").string() + ": ", 0), 0u)
        << error;
    EXPECT_NE(error.find(" is writable by group or others"), std::string::npos) << error;
    EXPECT_EQ(fakes.Calls(), (Lines{"util --get-working-directory"}));
    EXPECT_FALSE(handler.instance_is_ready());
}

TEST_F(MySQLRestoreRequestTest, PortsOutsideTheirRangeAreRefusedBeforeAnythingRuns) {
    struct Case {
        uint32_t newPort, origPort;
        std::string error;  // empty: accepted (and then the fake programs run)
    };
    const std::string refused = "Refusing to start a secondary mysql instance: the ";
    const Case cases[] = {
        {0, 3306, refused + "new port must be from 1 to 65535 (got 0)"},
        {65536, 3306, refused + "new port must be from 1 to 65535 (got 65536)"},
        {4294967295u, 3306, refused + "new port must be from 1 to 65535 (got 4294967295)"},
        {3399, 0, refused + "original port must be from 1 to 65535 (got 0)"},
        {3399, 70000, refused + "original port must be from 1 to 65535 (got 70000)"},
        {1, 3306, ""},
        {65535, 65535, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.newPort) + " " + std::to_string(c.origPort));
        fs::remove(fakes.dir / "calls");
        net::MySQLStartRestoreRequest request = fakes.Request();
        request.set_new_port(c.newPort);
        request.set_orig_port(c.origPort);
        MySQLRestoreRequest handler(stream, Quick());
        if (c.error.empty()) {
            EXPECT_NO_THROW(handler.execute(request));
            EXPECT_EQ(fakes.Calls().back(), "admin ping");
            EXPECT_EQ(fakes.Calls()[5], "mysqld --tmpdir=/tmp --port=" + std::to_string(c.newPort));
            handler.get_mysqld_handle()->Signal(SIGTERM);
            handler.get_mysqld_handle()->Wait();
            EXPECT_TRUE(NoServerLeft());
        } else {
            EXPECT_EQ(ErrorOf([&] { handler.execute(request); }), c.error);
            EXPECT_FALSE(fs::exists(fakes.dir / "calls"));
        }
    }
}

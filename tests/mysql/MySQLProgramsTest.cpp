// The MySQL program wrappers: the argument vectors of the utility program, mysqladmin and
// mysqld; how each is run (no shell, output discarded or read, passwords kept off command
// lines and logs); the limit of each utility run and its end at the agent's shutdown; the
// check of a server program given by its path; and the bounded stop of a server process.
// Programs are small scripts here.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include "requests/mysql/MySQLAdmin.h"
#include "requests/mysql/MySQLD.h"
#include "requests/mysql/MySQLUtil.h"
#include "common/TrustedProgram.h"
#include "tests/mysql/MySQLTestSupport.h"
#include "tests/mysql/RootOnlyDir.h"

using namespace larkspan::common;
using namespace kyt::test;
using Args = std::vector<std::string>;

namespace {

// These values hold spaces, quotes, semicolons, dollar signs and backticks. A shell on the way
// would split or expand them, and the exact comparisons below would fail.
const std::string kUser = "we \"ird\" 'u'; $USER";
const std::string kPassword = "p a'\"ss;$HOME `id`";
const std::string kNewPassword = "n e'\"w;$PATH";
const std::string kUtil = "/usr/sbin/dravik/bin/dravik-mysql-util";

// The recorder ends each argument with NUL, so the split gives one empty piece too many. Just that
// one is dropped: "a\0\0" still yields "a" and an empty argument.
Args ReadArgs(const fs::path& file) {
    Args args;
    const std::string raw = ReadFile(file);
    boost::split(args, raw, [](char c) { return c == '\0'; });
    if (!args.empty() && args.back().empty()) args.pop_back();
    return args;
}

// Writes its arguments (NUL-separated) to `args`, then runs `rest`.
std::string Recorder(const fs::path& args, const std::string& rest = "") {
    // $0 is recorded too, so the list lines up with an argument vector that starts with the
    // program. The redirection overwrites, so the file holds the latest run.
    return "printf '%s\\0' \"$0\" \"$@\" > '" + args.string() + "'\n" + rest;
}

class MySQLProgramsTest : public testing::Test {
protected:
    void SetUp() override { CapturedLines().Clear(); }
    // The path is set for the class, not for one object, so without the reset it would carry over
    // into the next test.
    void TearDown() override { MySQLUtil::setProgramPathForTests(""); }
    TempDir dir{"kyt-mysqlprog"};
};

}  // namespace

TEST(MySQLArguments, UtilityProgramForEachCommand) {
    MySQLUtil byPort(3307, kUser, kPassword, {"db1", "db2"});
    MySQLUtil bySocket(fs::path("/var/lib/my sql/mysqld.sock"), kUser, kPassword, {"db1"});
    byPort.setNewPassword(kNewPassword);
    bySocket.setNewPassword(kNewPassword);
    EXPECT_EQ(byPort.getMySQLUtilPath(), kUtil);

    struct Case {
        MysqlUtilCommand command;
        Args head;
    };
    const Case cases[] = {
        {Flush, {kUtil, "--flush"}},
        {FlushLock, {kUtil, "--flock"}},
        {Unlock, {kUtil, "--unlock"}},
        {NewPassword, {kUtil, "--new-pass", kNewPassword}},
        {GetWorkingDirectory, {kUtil, "--get-working-directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        for (auto* util : {&byPort, &bySocket}) {
            // The command's own words come first, then the login and the port. NewPassword by port
            // thus gives the program, --new-pass, the new password, --user, the user, --pass, the
            // password, --port and 3307; by socket file the last word is 0.
            Args expected = c.head;
            expected.insert(expected.end(),
                            {"--user", kUser, "--pass", kPassword, "--port", util == &byPort ? "3307" : "0"});
            EXPECT_EQ(util->arguments(c.command), expected);
        }
    }
    // Database names and the socket file are on no command line.
    for (const auto& a : bySocket.arguments(Flush)) EXPECT_EQ(a.find("sock"), std::string::npos) << a;
}

TEST(MySQLArguments, ServerProgramOptions) {
    const fs::path data("/srv/restored data");
    // Builds the same server for each version; 5242880 is 5 * 1024 * 1024 bytes. The path set here
    // is the directory, and "mysqld" is added to it in the expected vectors.
    auto make = [&](uint32_t major, uint32_t minor, uint32_t bugfix, bool perTable = false) {
        MySQLD d(data, "/usr", "/tmp/t", 2, "ibdata1:10M:autoextend", 5242880, perTable, major, minor, bugfix);
        d.setMysqldPath("/usr/sbin");
        return d;
    };
    // With networking skipped the given port 3307 appears nowhere. The data directory contains a
    // space and stays inside single arguments, without quotes.
    EXPECT_EQ(make(5, 0, 51).arguments(SkipGrantTables | SkipNetworking, 3307),
              (Args{"/usr/sbin/mysqld", "--no-defaults", "--big-tables", "--innodb_data_home_dir=./",
                    "--innodb_log_group_home_dir=./", "--innodb_log_file_size=5242880",
                    "--innodb_log_files_in_group=2", "--innodb_data_file_path=ibdata1:10M:autoextend", "--user=root",
                    "--basedir=/usr", "--datadir=/srv/restored data", "--socket=/srv/restored data/mysqld.sock",
                    "--pid-file=/srv/restored data/mysqld.pid", "--tmpdir=/tmp/t", "--skip-networking",
                    "--skip-grant-tables"}));
    EXPECT_EQ(make(5, 0, 51).getSocketFile(), data / "mysqld.sock");

    struct Version {
        uint32_t major, minor, bugfix;
        bool federated;
    };
    // Of these versions just 5.0.0 and 5.0.63 lack the option, and 5.0.64 is the first of its
    // series to have it. 4.1.22 has it as well, so a plain "older than 5.0.64" comparison would
    // fail here.
    const Version versions[] = {{5, 0, 0, false},  {5, 0, 63, false}, {5, 0, 64, true}, {5, 1, 0, true},
                                {4, 1, 22, true},  {6, 0, 0, true},   {10, 11, 19, true}};
    for (const auto& v : versions) {
        SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bugfix));
        const Args args = make(v.major, v.minor, v.bugfix).arguments(0, 3307);
        // Counting instead of searching also catches an option that is added twice.
        EXPECT_EQ(std::count(args.begin(), args.end(), "--federated"), v.federated ? 1 : 0);
        if (v.federated) {
            EXPECT_EQ(args[3], "--federated");  // right after --big-tables
        }
    }

    struct Options {
        int bits;
        std::vector<std::string> tail;
    };
    const Options options[] = {
        {0, {"--tmpdir=/tmp/t", "--port=3307"}},
        {SkipGrantTables, {"--tmpdir=/tmp/t", "--port=3307", "--skip-grant-tables"}},
        {SkipNetworking, {"--tmpdir=/tmp/t", "--skip-networking"}},
        {SkipGrantTables | SkipNetworking, {"--tmpdir=/tmp/t", "--skip-networking", "--skip-grant-tables"}},
    };
    for (const auto& o : options) {
        SCOPED_TRACE(o.bits);
        // Per-table files are on here, unlike in the checks above, so the same loop covers that
        // option for each set of bits.
        const Args args = make(5, 0, 51, true).arguments(o.bits, 3307);
        // Compares the end of the vector, as long as the expected tail. Each tail begins at
        // --tmpdir, which pins the order and shows that nothing comes in between: bits 0 must end
        // in exactly --tmpdir=/tmp/t and --port=3307.
        EXPECT_EQ(Args(args.end() - long(o.tail.size()), args.end()), o.tail);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--innodb_file_per_table"), 1);
    }
}

TEST(MySQLArguments, AdministrationToolHasNoPasswordAndAConnectTimeout) {
    MySQLAdmin byPort(3307, kUser, kPassword);
    MySQLAdmin bySocket(fs::path("/srv/my data/mysqld.sock"), kUser, kPassword);
    EXPECT_EQ(byPort.getMySQLAdminPath(), "mysqladmin");
    // The protocol is explicit because MySQL clients otherwise take the default socket file for
    // the local host and pass over the port.
    EXPECT_EQ(byPort.arguments(Ping), (Args{"mysqladmin", "--user=" + kUser, "--protocol=tcp", "--port=3307",
                                            "--connect-timeout=10", "ping"}));
    EXPECT_EQ(bySocket.arguments(Shutdown), (Args{"mysqladmin", "--user=" + kUser, "--protocol=socket",
                                                  "--socket=/srv/my data/mysqld.sock", "--connect-timeout=10",
                                                  "shutdown"}));
    // One NAME=value string without quoting, as no shell reads it; neither vector above holds the
    // password.
    EXPECT_EQ(byPort.passwordEnvironment(), "MYSQL_PWD=" + kPassword);
}

TEST_F(MySQLProgramsTest, UtilityArgumentsArriveWholeAndPasswordsNeverReachTheLog) {
    const fs::path program = dir / "util";
    WriteScript(program, Recorder(dir / "args"));
    MySQLUtil::setProgramPathForTests(program);
    MySQLUtil util(3307, kUser, kPassword, {});
    util.setNewPassword(kNewPassword);
    // One command without and one with a new password, so both places where a secret can stand in
    // the arguments are run and logged.
    for (MysqlUtilCommand c : {FlushLock, NewPassword}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(util.execute(c), 0);
        // The recorded list includes the program path, so it must equal the whole vector, special
        // characters included.
        EXPECT_EQ(ReadArgs(dir / "args"), util.arguments(c));
    }
    const std::string log = CapturedLines().Joined();
    // The log shows the user name as it is and a fixed row of stars for the password, so the
    // password's length does not show either.
    EXPECT_NE(log.find("executing '" + program.string() + " --flock --user " + kUser + " --pass ******** --port 3307'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" --new-pass ******** --user " + kUser + " --pass ******** --port 3307'"), std::string::npos)
        << log;
    // Searches the whole captured log, not just the "executing" line.
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(kNewPassword), std::string::npos);
}

TEST_F(MySQLProgramsTest, UtilityForASocketFileIsToldWhichOne) {
    const fs::path program = dir / "util";
    // The "-unset" form writes that word if the variable does not exist, which keeps a missing
    // variable apart from an empty one.
    WriteScript(program, "printf '%s' \"${KYT_MYSQL_UTIL_SOCKET-unset}\" > '" + (dir / "socket").string() + "'\n");
    MySQLUtil::setProgramPathForTests(program);
    // The agent's environment already has the variable with another value; the program must see
    // the one for its own server.
    ScopedEnv agentsOwn("KYT_MYSQL_UTIL_SOCKET", "/the/agent's/own.sock");
    MySQLUtil bySocket(fs::path("/srv/my data/mysqld.sock"), "u", "p", {});
    EXPECT_EQ(bySocket.execute(NewPassword), 0);
    EXPECT_EQ(ReadFile(dir / "socket"), "/srv/my data/mysqld.sock");
    // The port is the last argument, and its 0 goes with the socket file in the environment.
    EXPECT_EQ(bySocket.arguments(Flush).back(), "0");
    // A utility addressed by port adds nothing to the environment.
    EXPECT_EQ(MySQLUtil(3307, "u", "p", {}).environment(), std::vector<std::string>{});
}

TEST_F(MySQLProgramsTest, UtilityStatusAndWorkingDirectory) {
    // The status is the raw wait status: an exit code stands in the high byte, so "exit 1" gives
    // 256 and "exit 3" gives 768, while a fatal signal appears as its own number. The directory is
    // the first output line with the white space around it trimmed.
    struct Case {
        std::string body;
        MysqlUtilCommand command;
        int status;
        std::string directory;  // "!" : throws
    };
    // Longer than the utility reads: of the 5001 characters printed below, 4095 are kept, the
    // slash and 4094 letters.
    const std::string longName(5000, 'd');
    // A failing exit does not discard the directory that was printed, and further output after the
    // first line is ignored.
    const Case cases[] = {
        {"exit 1", Flush, 256, ""},
        {"kill -KILL $$", Flush, SIGKILL, ""},
        // Output the agent does not read never stalls the program.
        {"head -c 4000000 /dev/zero; exit 0", FlushLock, 0, ""},
        {"printf '  /opt/my sql/bin\\t\\nsecond line\\n'; exit 0", GetWorkingDirectory, 0, "/opt/my sql/bin"},
        {"printf '/usr/sbin\\n'; exit 3", GetWorkingDirectory, 3 * 256, "/usr/sbin"},
        {"echo /usr/sbin; head -c 1000000 /dev/zero", GetWorkingDirectory, 0, "/usr/sbin"},
        {"printf '/" + longName + "\\n'", GetWorkingDirectory, 0, "/" + longName.substr(0, 4094)},
        {"exit 0", GetWorkingDirectory, 0, "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        const fs::path program = dir / "util";
        WriteScript(program, c.body + "\n");
        MySQLUtil::setProgramPathForTests(program);
        MySQLUtil util(3307, "u", "p", {});
        if (c.directory == "!") {
            // A run that ends by itself without a line throws, even with exit code 0, since there
            // is no directory to answer. The other commands need no output, as the first cases
            // show.
            try {
                util.execute(c.command);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "couldn't fgets the popen handle for the mysql utility!");
            }
            // The exception leaves no directory behind.
            EXPECT_TRUE(util.getMysqldDirectory().empty());
            continue;
        }
        EXPECT_EQ(util.execute(c.command), c.status);
        EXPECT_EQ(util.getMysqldDirectory().string(), c.directory);
    }
}

TEST_F(MySQLProgramsTest, UtilityMissingOrUnrunnable) {
    const fs::path missing = dir / "no-such-util";
    MySQLUtil::setProgramPathForTests(missing);
    MySQLUtil util(3307, "u", "p", {});
    // A missing program is an answer, not an exception. -2 cannot be mistaken for an exit code or
    // a signal in a wait status, and the check comes before the "executing" line is logged.
    EXPECT_EQ(util.execute(Flush), -2);
    EXPECT_TRUE(CapturedLines().Has("MySQL Utility executable not found! (Path: " + missing.string() + ")"));
    EXPECT_FALSE(CapturedLines().Has("executing"));

    // This file exists, so it passes the check for a missing program and fails at the start
    // instead, which throws.
    WriteFile(dir / "not-executable", "#!/bin/sh\n");
    MySQLUtil::setProgramPathForTests(dir / "not-executable");
    try {
        util.execute(Flush);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't popen the dravik mysql utility!");
    }
}

TEST_F(MySQLProgramsTest, UtilityRunPastItsLimitIsKilled) {
    // The limits are shared by all runs in the process, so they are put back at the end.
    const MySQLUtil::RunLimits saved = MySQLUtil::runLimits;
    struct Case {
        std::string body;
        MysqlUtilCommand command;
        bool bySocket;
        std::chrono::seconds limit;
        int status;
        std::string directory;
    };
    // The script's background sleep writes its pid here, so that the test can end it afterwards.
    const std::string held = (dir / "held").string();
    const std::chrono::seconds second(1), minutes(std::chrono::minutes(2));
    // "exec" makes the sleep take over the script's process, so the kill hits the sleep itself and
    // leaves none behind. The half line /usr/sb is not taken for a directory, while the complete
    // line before a kill is kept. A killed run without a line answers SIGKILL and does not throw,
    // unlike one that ends by itself.
    const Case cases[] = {
        {"exec sleep 60", Flush, false, second, SIGKILL, ""},
        {"exec sleep 60", FlushLock, false, second, SIGKILL, ""},
        {"exec sleep 60", Unlock, false, second, SIGKILL, ""},
        {"exec sleep 60", NewPassword, true, second, SIGKILL, ""},
        // No line yet; half a line; a line, then no end.
        {"exec sleep 60", GetWorkingDirectory, false, second, SIGKILL, ""},
        {"printf /usr/sb; exec sleep 60", GetWorkingDirectory, false, second, SIGKILL, ""},
        {"echo /usr/sbin; exec sleep 60", GetWorkingDirectory, false, second, SIGKILL, "/usr/sbin"},
        // Ended, but a descendant holds its output open: its own status stands.
        {"echo /usr/sbin; sleep 60 & echo $! > '" + held + "'; exit 0", GetWorkingDirectory, false, minutes, 0,
         "/usr/sbin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " " + std::to_string(c.command));
        CapturedLines().Clear();
        // Sets each limit to the same value, so a case does not depend on which one its command
        // uses. The last case gets two minutes: its background sleep would end after one, so a run
        // that waited for the output to close would still end with status 0, only later.
        MySQLUtil::runLimits = {c.limit, c.limit, c.limit, c.limit, c.limit, c.limit};
        const fs::path program = dir / "util";
        WriteScript(program, c.body + "\n");
        MySQLUtil::setProgramPathForTests(program);
        MySQLUtil util = c.bySocket ? MySQLUtil(fs::path("/srv/my sql.sock"), "u", "p", {})
                                    : MySQLUtil(3307, "u", "p", {});
        EXPECT_EQ(util.execute(c.command), c.status);
        // Tells a kill by the utility's own limit from an ordinary end; the case that exits by
        // itself must answer false.
        EXPECT_EQ(util.killed(), c.status == SIGKILL);
        EXPECT_EQ(util.getMysqldDirectory().string(), c.directory);
        // Element 0 is the program, so element 1 is the option that the log line names.
        const std::string option = util.arguments(c.command)[1];
        const std::string server = c.bySocket ? "port 0 (socket file /srv/my sql.sock)" : "port 3307";
        // Compares the search result with the expected outcome, so the warning must be there after
        // a kill and absent otherwise. For a socket file the line names the path beside port 0.
        EXPECT_EQ(CapturedLines().Has("The MySQL utility (" + option + ") for the server on " + server +
                                      " was killed as it did not end within its limit (1 seconds)"),
                  c.status == SIGKILL)
            << CapturedLines().Joined();
    }
    ::kill(std::stoi(ReadFile(held)), SIGKILL);
    MySQLUtil::runLimits = saved;
}

TEST_F(MySQLProgramsTest, UtilityRunEndsAtTheAgentsShutdownButAnUnlockMayFinish) {
    const MySQLUtil::RunLimits saved = MySQLUtil::runLimits;
    // Lets the test play the agent's shutdown through ShuttingDown(); the hook is taken out again
    // at the end.
    InstallShutdownSwitch();
    const fs::path program = dir / "util";
    // Marks its start, then waits for "go" (unless it sleeps).
    WriteScript(program, "touch '" + (dir / "started").string() + "'\n[ \"$1\" = --unlock ] || exec sleep 60\n"
                         "while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.05; done\n");
    MySQLUtil::setProgramPathForTests(program);
    // shutdownFirst raises the flag before the program starts; otherwise it rises once the program
    // is running. unlockAtShutdown is the time an unlock still gets then, and an empty line means
    // that no log text is checked.
    struct Case {
        MysqlUtilCommand command;
        bool shutdownFirst;
        std::chrono::milliseconds unlockAtShutdown;
        bool release;  // "go" half a second after its start: longer than a slice of the wait
        int status;
        std::string line;
    };
    // The 240 and 90 seconds are the unchanged limits, so these texts follow their defaults. The
    // last unlock is killed after its one second at shutdown, yet its line names the ordinary
    // limit of 90 seconds.
    const Case cases[] = {
        {Flush, false, std::chrono::minutes(2), false, SIGKILL,
         "The MySQL utility (--flush) for the server on port 3307 was killed as the agent is shutting down (its limit: "
         "240 seconds)"},
        {GetWorkingDirectory, false, std::chrono::minutes(2), false, SIGKILL, "(--get-working-directory)"},
        // An unlock, also one started once the shutdown has begun, gets its time to let the tables go.
        {Unlock, true, std::chrono::minutes(2), true, 0, ""},
        {Unlock, true, std::chrono::seconds(1), false, SIGKILL,
         "The MySQL utility (--unlock) for the server on port 3307 was killed as the agent is shutting down (its "
         "limit: 90 seconds)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + " " + std::to_string(c.unlockAtShutdown.count()));
        CapturedLines().Clear();
        // Both markers go first: an old "started" would end the wait below too early, and an old
        // "go" would release an unlock that should hang.
        fs::remove(dir / "started");
        fs::remove(dir / "go");
        // Starts from the saved limits each time, so a case changes just the one value it names.
        MySQLUtil::runLimits = saved;
        MySQLUtil::runLimits.unlockAtShutdown = c.unlockAtShutdown;
        ShuttingDown() = c.shutdownFirst;
        MySQLUtil util(3307, "u", "p", {});
        // A value that none of the cases expects, so a result that was never stored shows up.
        int status = -3;
        // execute blocks until the program ends, so it runs beside this thread, which raises the
        // shutdown meanwhile.
        std::thread run([&] { status = util.execute(c.command); });
        // Expects instead of asserts: an early return would destroy a thread that was not joined,
        // which terminates the test process.
        EXPECT_TRUE(WaitFor([&] { return fs::exists(dir / "started"); }, 120000)) << "the program did not start";
        // The unlock has by now run for half a second under the shutdown, and must still end by
        // itself with status 0.
        if (c.release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            WriteFile(dir / "go", "");
        }
        ShuttingDown() = true;
        // The join comes before the status is read, because the other thread writes it.
        run.join();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(util.killed(), c.status == SIGKILL);
        if (!c.line.empty()) {
            EXPECT_TRUE(CapturedLines().Has(c.line)) << CapturedLines().Joined();
        }
        // Lowered again, as the next case may need to start without a shutdown.
        ShuttingDown() = false;
    }
    // Without this, later tests in the process would still ask the shutdown switch.
    async_backup::pfn_check_shutdown = nullptr;
    MySQLUtil::runLimits = saved;
}

TEST_F(MySQLProgramsTest, AdministrationToolGetsThePasswordInItsEnvironmentOnly) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // The script records its arguments and the password variable separately, then exits with 4,
    // which comes back as 4 * 256 = 1024.
    WriteScript(bin / "mysqladmin", Recorder(dir / "args", "printf '%s' \"$MYSQL_PWD\" > '" +
                                                               (dir / "pwd").string() + "'\nexit 4\n"));
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    // The agent's own variable must be replaced for the child, not passed on.
    ScopedEnv agentsOwn("MYSQL_PWD", "the agent's own");
    MySQLAdmin admin(3307, kUser, kPassword);
    EXPECT_EQ(admin.execute(Shutdown), 4 * 256);
    Args args = ReadArgs(dir / "args");
    // The script sees the full path it was found under, while the argument vector has the bare
    // name.
    args[0] = fs::path(args[0]).filename().string();
    EXPECT_EQ(args, admin.arguments(Shutdown));
    EXPECT_EQ(ReadFile(dir / "pwd"), kPassword);
    const std::string log = CapturedLines().Joined();
    // The log line shows a starred --password option that the real command line, compared above,
    // does not have.
    EXPECT_NE(log.find("executing 'mysqladmin --user=" + kUser + " --password=******** --protocol=tcp --port=3307 "
                       "--connect-timeout=10 shutdown'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);

    ScopedEnv nowhere("PATH", (dir / "empty").string());
    // With nothing to find in the path the status is that of exit code 127, as from a shell, so a
    // missing tool does not throw here.
    EXPECT_EQ(MySQLAdmin(3307, "u", "p").execute(Ping), 127 * 256);
}

TEST_F(MySQLProgramsTest, ServerProgramStartAndBoundedStop) {
    MySQLD::StopBounds saved = MySQLD::stopBounds;
    // Shared by all servers in the process, so the short bounds are put back at the end of the
    // test.
    MySQLD::stopBounds = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    MySQLD mysqld(dir / "data", "/usr", "/tmp", 2, "ibdata1:10M:autoextend", 5242880, false, 5, 0, 51);

    // No program: one error line, nothing started.
    mysqld.setMysqldPath(bin);
    EXPECT_EQ(mysqld.execute(0, 3307), nullptr);
    EXPECT_TRUE(CapturedLines().Has("MySQLD executable not found! (Path: " + (bin / "mysqld").string() + ")"));
    EXPECT_FALSE(mysqld.isStarted());

    // A server that ignores SIGTERM is killed, with warnings; the agent's descriptors and
    // output pipe never reach it.
    WriteScript(bin / "mysqld", "trap '' TERM\nexec sleep 60\n");
    // Hands over the opened file, so the program runs from this descriptor and not by looking up
    // its path again.
    mysqld.setProgramFile(OpenProgramFile(bin / "mysqld"));
    // An exec passes such a descriptor on by default, so it would show up in the listing below if
    // the start did not keep it back.
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    MySQLDHandle handle = mysqld.execute(SkipNetworking, 0);
    ::close(leaked);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(mysqld.isStarted());
    const fs::path fds = fs::path("/proc") / std::to_string(handle->pid()) / "fd";
    // The ignored SIGTERM survives the exec, but it is in place only once the script has run that
    // far. An earlier stop would end the shell by SIGTERM and break the SIGKILL expected below;
    // the name "sleep" proves that both lines are done.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(fs::path("/proc") / std::to_string(handle->pid()) / "comm") == "sleep\n"; },
                        kEventWaitMs))
        << "the server script did not reach its sleep";
    // Beyond the standard three only the script itself, which its interpreter reads through
    // the descriptor it was started from.
    std::vector<std::string> open;
    for (boost::filesystem::directory_iterator it(fds), end; it != end; ++it) {
        const std::string fd = it->path().filename().string();
        // Takes the names "0", "1" and "2"; anything else must be a link to the script.
        if (fd.size() == 1 && fd[0] <= '2') open.push_back(fd);
        else EXPECT_EQ(fs::read_symlink(it->path()), bin / "mysqld") << fd;
    }
    // A directory listing has no fixed order.
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (Args{"0", "1", "2"}));
    EXPECT_EQ(fs::read_symlink(fds / "1"), "/dev/null");

    const auto started = std::chrono::steady_clock::now();
    // The raw wait status again: the plain signal number shows which signal ended the server.
    EXPECT_EQ(mysqld.stop(), SIGKILL);
    // Bounds of 0.3 seconds each, where the script would sleep for a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(CapturedLines().Has("sending it SIGTERM"));
    EXPECT_TRUE(CapturedLines().Has("sending it SIGKILL"));
    EXPECT_FALSE(mysqld.isStarted());
    // Signal 0 sends nothing and just asks whether the pid exists. A process that had ended but
    // was not yet waited for would still answer 0.
    EXPECT_EQ(::kill(handle->pid(), 0), -1);  // reaped

    // A second stop, or a stop of the same (shared) handle, has nothing left to do.
    CapturedLines().Clear();
    EXPECT_EQ(mysqld.stop(), 0);
    EXPECT_TRUE(CapturedLines().Has("mysqld stream already closed"));
    // Another object with the same handle gets the status kept from the first stop, where the
    // first object, which let its handle go, answers 0.
    EXPECT_EQ(MySQLD().stop(handle), SIGKILL);

    // One that ends on SIGTERM needs no SIGKILL.
    CapturedLines().Clear();
    WriteScript(bin / "mysqld", "exec sleep 60\n");
    ASSERT_NE(mysqld.execute(0, 3307), nullptr);
    // The exec matters here too: the sleep itself receives the signal and is the process whose
    // status is read.
    EXPECT_EQ(mysqld.stop(), SIGTERM);
    EXPECT_TRUE(CapturedLines().Has("sending it SIGTERM"));
    EXPECT_FALSE(CapturedLines().Has("SIGKILL"));
    MySQLD::stopBounds = saved;
}

TEST_F(MySQLProgramsTest, ServerProgramGivenByItsPathAloneIsCheckedBeforeItRuns) {
    // In a directory others may write no program passes; below a root-only directory it does.
    RootOnlyDir trusted("kyt-mysqld");
    // The refused directory has to come first: both scripts would create the same "ran" file, so
    // after a successful run its absence could no longer be checked.
    for (const fs::path& bin : {dir / "bin", trusted / "bin"}) {
        SCOPED_TRACE(bin.string());
        fs::create_directories(bin);
        WriteScript(bin / "mysqld", "touch '" + (dir / "ran").string() + "'\n");
        MySQLD mysqld(dir / "data", "/usr", "/tmp", 2, "ibdata1:10M:autoextend", 5242880, false, 10, 11, 2);
        mysqld.setMysqldPath(bin);
        if (bin == dir / "bin") {
            // Opens the directory to everyone, so that the refusal does not depend on the umask of
            // the test run.
            fs::permissions(bin, fs::all_all);
            const std::string error = ErrorOf([&] { mysqld.execute(SkipNetworking, 0); });
            // Position 0 means that the message begins with this text; the reason follows later in
            // it.
            EXPECT_EQ(error.find("Refusing to run the mysqld program " + (bin / "mysqld").string() + ": "), 0u)
                << error;
            EXPECT_NE(error.find(" is writable by group or others"), std::string::npos) << error;
            EXPECT_FALSE(mysqld.isStarted());
            // The refusal comes before the start: the script has left no trace.
            EXPECT_FALSE(fs::exists(dir / "ran"));
            continue;
        }
        ASSERT_NE(mysqld.execute(SkipNetworking, 0), nullptr);
        EXPECT_EQ(mysqld.stop(), 0);
        EXPECT_TRUE(fs::exists(dir / "ran"));
    }
}

TEST_F(MySQLProgramsTest, ProgramStartedFromItsOpenFile) {
    // The file that was opened runs, though its name is gone; output piped, arguments whole.
    WriteScript(dir / "prog", "printf '%s|' \"$@\"\n");
    ProgramFileHandle file = OpenProgramFile(dir / "prog");
    ASSERT_NE(file, nullptr);
    fs::remove(dir / "prog");
    // "prog" is the program's own name and not part of "$@". printf repeats its format for each
    // argument, so "a b" and "c" give "a b|c|" and the space shows that the first one stayed
    // whole.
    auto child = SpawnedProcess::StartFile(file->fd(), {"prog", "a b", "c"}, SpawnedProcess::Output::Pipe);
    ASSERT_NE(child, nullptr);
    std::string out;
    // Reads to the end before waiting: a program that fills the pipe would otherwise block, and
    // the wait with it.
    child->ReadAll(out);
    EXPECT_EQ(child->Wait(), 0);
    EXPECT_EQ(out, "a b|c|");

    // Signals the agent blocks, or ignores (SIGPIPE), are neither for the program.
    ProgramFileHandle cat = OpenProgramFile("/bin/cat");
    ASSERT_NE(cat, nullptr);
    // "old" keeps this thread's mask, so the block lasts only for the start.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    // cat prints its own status file, so the output shows the signal state that the started
    // program really has.
    child = SpawnedProcess::StartFile(cat->fd(), {"cat", "/proc/self/status"}, SpawnedProcess::Output::Pipe);
    ::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_NE(child, nullptr);
    out.clear();
    child->ReadAll(out);
    EXPECT_EQ(child->Wait(), 0);
    // Sixteen zeros mean that no signal is blocked, SIGUSR1 included.
    EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
    const std::size_t ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    // "SigIgn:" and the tab are 8 characters, followed by 16 hexadecimal digits. Signal n is bit n
    // - 1, so SIGPIPE, 13, is bit 12 or 0x1000. Just this bit is tested, as other signals may be
    // ignored for reasons outside the test.
    EXPECT_EQ(std::stoull(out.substr(ign + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out;

    // A file that cannot run: no process, and why.
    WriteFile(dir / "plain", "#!/bin/sh\n");
    // Opening needs no permission to execute, so the handle is good and the failure comes at the
    // start.
    ProgramFileHandle plain = OpenProgramFile(dir / "plain");
    ASSERT_NE(plain, nullptr);
    // Cleared so that a value left by an earlier call cannot pass for the reason of this failure.
    errno = 0;
    EXPECT_EQ(SpawnedProcess::StartFile(plain->fd(), {"plain"}, SpawnedProcess::Output::Discard), nullptr);
    EXPECT_EQ(errno, EACCES);
}

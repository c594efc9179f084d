// The MySQL utility stand-in (as built) and the agent's wrapper around it, against private
// MariaDB servers: flush, a read lock that outlives the run and blocks writers until unlock,
// new passwords for every host entry (also on a socket-only server skipping its grants), the
// server program's directory, usage errors, its call log, and every command's bounded wait on
// a server that stops answering after the login.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>
#include <boost/algorithm/string.hpp>

#include "requests/mysql/MySQLUtil.h"
#include "tests/mysql/MariaDbFixture.h"
#include "tests/mysql/MySQLTestSupport.h"
#include "tests/mysql/SilentMySQLServer.h"

using namespace kyt::test;
using Lines = std::vector<std::string>;

namespace {

// TryInsert hands back this number when a lock blocked the write for its whole second. Comparing
// with it, not just with non-zero, keeps a failed login or a missing table from passing as a held
// read lock.
const unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT

// The arguments go into the argument vector one by one, so a password such as "b pass" needs no
// quoting. No time limit is set here: calls that may meet a server that has stopped answering use
// UtilWithin.
RunResult Util(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuiltMySQLUtil().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

// The same, killed (status -1) when it has not ended within the time.
RunResult UtilWithin(const std::vector<std::string>& args, int timeoutMs) {
    TempDir out("kyt-utilrun");
    std::vector<std::string> argv{BuiltMySQLUtil().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r;
    {
        // The child lives in a scope of its own so that it is gone before its output files are
        // read below. Its output goes to files in the temporary directory, so nobody has to drain
        // it during the wait.
        ChildProcess child(argv, out.path(), out / "out", out / "err");
        r.status = child.Wait(timeoutMs);
    }
    r.out = ReadFile(out / "out");
    r.err = ReadFile(out / "err");
    return r;
}

// The account options are appended after the command, which keeps a command and its value
// together: {"--new-pass", "x"} becomes --new-pass x --user ... --pass ... --port N. Port 0 is
// passed on like any other and selects the socket instead.
std::vector<std::string> Account(unsigned short port, const std::string& user, const std::string& password,
                                 std::vector<std::string> command) {
    command.insert(command.end(), {"--user", user, "--pass", password, "--port", std::to_string(port)});
    return command;
}

// An INSERT from another session, waiting at most a second for a lock: 0 or the error number.
unsigned TryInsert(PrivateMariaDb& server, int value, const std::string& table = "kyt.t") {
    // Every call opens its own session, so the short timeout touches no other client. Without it a
    // blocked INSERT would wait for the server's much longer default. A successful call leaves its
    // row in the table, which matters to tests that count rows afterwards.
    auto writer = server.Root();
    writer->Exec("SET SESSION lock_wait_timeout = 1");
    return writer->Exec("INSERT INTO " + table + " VALUES (" + std::to_string(value) + ")");
}

// The lock file lies beside the call log of the same port and differs only in its extension. Some
// tests read it to follow the holder, others write it to take a holder's place.
fs::path LockFileOf(unsigned short port) { return MySQLUtilCallLog(port).replace_extension(".lock"); }

// The pid of the lock holder that waits for the lock, as its lock file names it; 0 when none does.
int WaitingHolder(unsigned short port) {
    // The eight characters compared include the blank, so "waiting 4321" gives 4321, while a bare
    // "waiting", an empty file and the plain pid of a holder that has its lock all give 0.
    const std::string text = ReadFile(LockFileOf(port));
    return text.compare(0, 8, "waiting ") == 0 ? std::atoi(text.c_str() + 8) : 0;
}

// Whether the signal is pending for the process (sent, blocked or not yet taken).
bool SignalPending(int pid, int signal) {
    // The kernel shows pending signals as hexadecimal masks in which signal n is bit n-1: SIGTERM,
    // 15, is bit 14, or 0x4000. ShdPnd holds what was sent to the process as a whole, SigPnd what
    // was sent to its main thread, so both are looked at.
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 7, "ShdPnd:") == 0 || line.compare(0, 7, "SigPnd:") == 0) {
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
        }
    }
    return false;
}

// A write that holds kyt.t for two minutes unless killed, started on its own session.
struct LongWrite {
    // The row has to be there first: SLEEP runs once for each row updated, so on an empty table
    // the UPDATE would end at once. The write gets its own session because root must stay free to
    // watch and kill it. The server must outlive this object.
    explicit LongWrite(PrivateMariaDb& server) : server(server), root(server.Root()) {
        EXPECT_EQ(root->Exec("INSERT INTO kyt.t VALUES (0)"), 0u);
        thread = std::thread([&server] { server.Root()->Exec("UPDATE kyt.t SET v = v + SLEEP(120)"); });
        EXPECT_TRUE(WaitFor([&] { return !ids().empty(); }, kEventWaitMs)) << "the long write did not start";
    }
    ~LongWrite() { End(); }
    // The pattern is anchored at the start of the statement, so this query, which contains the
    // same words but begins with SELECT, does not find itself.
    std::vector<std::vector<std::string>> ids() {
        return root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE kyt.t%'");
    }
    // Requests for the global read lock still waiting.
    std::vector<std::vector<std::string>> lockRequests() {
        // An empty result means that the request is no longer running, whether it was granted or
        // cancelled. Callers tell the two apart by trying a write afterwards.
        return root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'FLUSH TABLES WITH READ LOCK'");
    }
    // May be called repeatedly: once the thread is joined, later calls return at once, so a test
    // can end the write early and the destructor still runs. The query is killed before the join,
    // which would otherwise last for the rest of the SLEEP.
    void End() {
        if (!thread.joinable()) return;
        for (const auto& row : ids()) root->Exec("KILL QUERY " + row[0]);
        thread.join();
    }
    PrivateMariaDb& server;
    std::unique_ptr<MariaDbClient> root;
    std::thread thread;
};

class StandInTest : public testing::Test {
protected:
    // The password holds a blank on purpose, so every call also shows that it arrives as one
    // argument. The account is valid for any host and has all rights, which the flush, the global
    // lock and the password change need.
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        KYT_REQUIRE_MARIADB();
        server.reset(new PrivateMariaDb);
        auto root = server->Root();
        ASSERT_EQ(root->Exec("CREATE DATABASE kyt"), 0u);
        ASSERT_EQ(root->Exec("CREATE TABLE kyt.t (v INT) ENGINE=InnoDB"), 0u);
        ASSERT_EQ(root->Exec("CREATE USER 'backup'@'%' IDENTIFIED BY 'b pass'"), 0u);
        ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO 'backup'@'%'"), 0u);
    }
    void TearDown() override {
        // A test that stops at a failed assertion may leave a holder process behind, so the lock
        // is released while the server still exists. The status is ignored, since most tests have
        // nothing left to unlock. The server is null when SetUp ended before creating it.
        if (server) Util(Account(server->port(), "backup", "b pass", {"--unlock"}));
    }
    std::unique_ptr<PrivateMariaDb> server;
};

}  // namespace

TEST_F(StandInTest, ReadLockOutlivesTheRunUntilUnlock) {
    const unsigned short port = server->port();
    EXPECT_EQ(Util(Account(port, "backup", "b pass", {"--flush"})).status, 0);
    EXPECT_EQ(TryInsert(*server, 1), 0u);

    // The run returns (its output pipes closed) while the lock holder lives on.
    const RunResult lock = Util(Account(port, "backup", "b pass", {"--flock"}));
    ASSERT_EQ(lock.status, 0) << lock.err;
    EXPECT_EQ(lock.out, "");
    // This insert is turned away, so value 2 never reaches the table. The row count at the end of
    // the test relies on that.
    EXPECT_EQ(TryInsert(*server, 2), kLockWaitTimeout);
    // The holder: its command line keeps no password.
    const std::vector<int> holders = ProcessesMentioning("--port " + std::to_string(port) + " ");
    // The blank after the port keeps a port such as 3306 from also matching 33060. Exactly one
    // process is expected: the run that started the holder has already returned.
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(holders[0]) + "/cmdline").find("b pass"), std::string::npos);

    const RunResult again = Util(Account(port, "backup", "b pass", {"--flock"}));
    // The refused second lock must not disturb the first one: the unlock below still finds a
    // holder and succeeds.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("locked already"), std::string::npos);

    EXPECT_EQ(Util(Account(port, "backup", "b pass", {"--unlock"})).status, 0);
    EXPECT_EQ(TryInsert(*server, 3), 0u);
    const RunResult none = Util(Account(port, "backup", "b pass", {"--unlock"}));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no read lock is held"), std::string::npos);

    const std::string p = " port=" + std::to_string(port);
    // The holder logs its release before the unlock logs its own end, since the unlock waits for
    // the holder to let go. That makes the order of these two lines fixed although two processes
    // write them.
    EXPECT_EQ(server->UtilCallLog(), (Lines{"flush" + p + " exit=0", "flock" + p + " exit=0", "flock" + p + " exit=1",
                                            "release" + p + " reason=unlock", "unlock" + p + " exit=0",
                                            "unlock" + p + " exit=1"}));
    // Values 1 and 3 were inserted, 2 was blocked: a count of 3 would mean that the blocked insert
    // had gone through after all.
    EXPECT_EQ(server->Root()->Query("SELECT COUNT(*) FROM kyt.t")[0][0], "2");
}

TEST_F(StandInTest, LockHolderEndsByItselfAndTheUnlockSaysSo) {
    const unsigned short port = server->port();
    const std::string p = " port=" + std::to_string(port);
    // Status 3 means that a lock had been taken but was lost before the unlock, so whatever was
    // copied meanwhile may be inconsistent. Reporting it uses up the record, which is why the
    // second unlock finds nothing and returns 1. The next lock in this test therefore starts from
    // a clean state.
    auto expectEndedBefore = [&](const std::string& why) {
        const RunResult r = Util(Account(port, "backup", "b pass", {"--unlock"}));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("had ended before this unlock: " + why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("may not be consistent"), std::string::npos) << r.err;
        // Told once: then there is no lock at all.
        const RunResult again = Util(Account(port, "backup", "b pass", {"--unlock"}));
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.err.find("no read lock is held"), std::string::npos);
    };
    {
        // The holder inherits its environment when it is started, so the variable is needed only
        // for this one run. After the scope the later holders get the normal hold time and cannot
        // expire in the middle of their own steps.
        ScopedEnv hold("KYT_MYSQL_UTIL_HOLD_SECONDS", "3");
        ASSERT_EQ(Util(Account(port, "backup", "b pass", {"--flock"})).status, 0);
    }
    // The attempt waits one second at most, well within the three-second hold, so it still meets
    // the lock.
    EXPECT_EQ(TryInsert(*server, 1), kLockWaitTimeout);
    EXPECT_TRUE(WaitFor([&] { return server->UtilCallLog().back() == "release" + p + " reason=expired"; },
                        kEventWaitMs))
        << "the holder did not log the end of its hold";
    EXPECT_EQ(TryInsert(*server, 2), 0u);
    expectEndedBefore("it ended by itself (expired)");

    // The server closes the holder's session (as its idle timeout would).
    ASSERT_EQ(Util(Account(port, "backup", "b pass", {"--flock"})).status, 0);
    auto root = server->Root();
    // The run that took the lock has ended, so the only session left for this user is the
    // holder's. Killing the connection, not just a query, is what takes the lock away from it.
    const auto holder = root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'backup'");
    ASSERT_EQ(holder.size(), 1u);
    ASSERT_EQ(root->Exec("KILL CONNECTION " + holder[0][0]), 0u);
    EXPECT_TRUE(WaitFor([&] { return server->UtilCallLog().back() == "release" + p + " reason=server-gone"; },
                        kEventWaitMs))
        << "the holder did not log the loss of its session";
    EXPECT_EQ(TryInsert(*server, 3), 0u);
    expectEndedBefore("it ended by itself (server-gone)");

    // A holder killed outright.
    ASSERT_EQ(Util(Account(port, "backup", "b pass", {"--flock"})).status, 0);
    const std::vector<int> holders = ProcessesMentioning("--port " + std::to_string(port) + " ");
    ASSERT_EQ(holders.size(), 1u);
    ::kill(holders[0], SIGKILL);
    // The server notices the dead client in its own time, so the insert is repeated until it
    // passes. Polling stops at the first success, which adds a single row.
    EXPECT_TRUE(WaitFor([&] { return TryInsert(*server, 4) == 0; }, kEventWaitMs))
        << "the server kept the killed holder's lock";
    // SIGKILL leaves the holder no chance to record a reason. Its pid in the lock file is all the
    // unlock has to go by, hence the different message.
    expectEndedBefore("its holder process " + std::to_string(holders[0]) + " ended without unlocking");

    ASSERT_EQ(Util(Account(port, "backup", "b pass", {"--flock"})).status, 0);
    server->Stop();
    EXPECT_TRUE(WaitFor([&] { return server->UtilCallLog().back() == "release" + p + " reason=server-gone"; },
                        kEventWaitMs))
        << "the holder did not log the server's end";
    EXPECT_TRUE(ProcessesMentioning("--port " + std::to_string(port) + " ").empty());
}

TEST_F(StandInTest, HolderOutlivesTheServersIdleTimeout) {
    const unsigned short port = server->port();
    // A global wait_timeout applies only to sessions opened later, so it has to be set before the
    // holder logs in.
    ASSERT_EQ(server->Root()->Exec("SET GLOBAL wait_timeout = 2"), 0u);
    ASSERT_EQ(Util(Account(port, "backup", "b pass", {"--flock"})).status, 0);
    // Idle for twice the server's timeout, and still there.
    EXPECT_TRUE(WaitFor(
        [&] {
            // A new root session for each poll does not depend on an older one surviving the
            // two-second timeout. Sleep with a TIME of 4 or more also shows that the holder sends
            // no queries to keep itself alive, as each would start the count again.
            return !server->Root()
                        ->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'backup' AND "
                                "COMMAND = 'Sleep' AND TIME >= 4")
                        .empty();
        },
        kEventWaitMs))
        << "the holder's session was not seen idle for 4 seconds";
    EXPECT_EQ(TryInsert(*server, 1), kLockWaitTimeout);
    const RunResult unlock = Util(Account(port, "backup", "b pass", {"--unlock"}));
    EXPECT_EQ(unlock.status, 0) << unlock.err;
    EXPECT_EQ(TryInsert(*server, 2), 0u);
}

TEST_F(StandInTest, LockWaitBehindALongWriteIsBounded) {
    const unsigned short port = server->port();
    auto root = server->Root();
    ASSERT_EQ(root->Exec("INSERT INTO kyt.t VALUES (1)"), 0u);
    // The long write never touches this table. A blocked insert here could only come from a global
    // lock that is held or still being requested.
    ASSERT_EQ(root->Exec("CREATE TABLE kyt.other (v INT) ENGINE=InnoDB"), 0u);
    // A write that runs for two minutes unless killed.
    std::thread writer([&] { server->Root()->Exec("UPDATE kyt.t SET v = v + SLEEP(120)"); });
    auto longWrite = [&] {
        return root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE kyt.t%'");
    };
    ASSERT_TRUE(WaitFor([&] { return !longWrite().empty(); }, kEventWaitMs)) << "the long write did not start";

    {
        ScopedEnv wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", "2");
        // Flushing alone does not wait for the write.
        EXPECT_EQ(Util(Account(port, "backup", "b pass", {"--flush"})).status, 0);
        // The request meets the running UPDATE and gives up after the two seconds set above, far
        // sooner than the 120 seconds the write could take.
        const RunResult lock = Util(Account(port, "backup", "b pass", {"--flock"}));
        EXPECT_EQ(lock.status, 1);
        EXPECT_NE(lock.err.find("FLUSH TABLES WITH READ LOCK failed (lock_wait_timeout 2 seconds): Lock wait timeout"),
                  std::string::npos)
            << lock.err;
    }
    // Still running; nothing holds or waits for the lock; other writers go on.
    EXPECT_FALSE(longWrite().empty());
    EXPECT_TRUE(ProcessesMentioning("--port " + std::to_string(port) + " ").empty());
    EXPECT_EQ(Util(Account(port, "backup", "b pass", {"--unlock"})).status, 1);
    auto other = server->Root();
    other->Exec("SET SESSION lock_wait_timeout = 1");
    EXPECT_EQ(other->Exec("INSERT INTO kyt.other VALUES (1)"), 0u);

    for (const auto& row : longWrite()) root->Exec("KILL QUERY " + row[0]);
    writer.join();
}

TEST_F(StandInTest, ServerWithoutLockWaitTimeoutIsLockedWithoutTheBound) {
    // A server before MySQL 5.5.3 answers "unknown system variable" as this one does for a name
    // it does not know.
    const unsigned short port = server->port();
    // The variable's name is replaced, not the server: setting an unknown name draws the same
    // error as an old server would give. The utility must then warn and go on, because refusing
    // would leave such servers without any lock.
    ScopedEnv old("KYT_MYSQL_UTIL_LOCK_WAIT_VARIABLE", "kyt_no_such_variable");
    const std::string warning =
        "warning: the server does not know kyt_no_such_variable: the wait for table locks is unbounded";
    const RunResult flush = Util(Account(port, "backup", "b pass", {"--flush"}));
    EXPECT_EQ(flush.status, 0) << flush.err;
    EXPECT_NE(flush.err.find(warning), std::string::npos) << flush.err;
    const RunResult lock = Util(Account(port, "backup", "b pass", {"--flock"}));
    ASSERT_EQ(lock.status, 0) << lock.err;
    EXPECT_NE(lock.err.find(warning), std::string::npos) << lock.err;
    EXPECT_EQ(TryInsert(*server, 1), kLockWaitTimeout);
    EXPECT_EQ(Util(Account(port, "backup", "b pass", {"--unlock"})).status, 0);
    EXPECT_EQ(TryInsert(*server, 2), 0u);
}

TEST_F(StandInTest, UnlockOfAServerThatStoppedAnsweringFails) {
    const unsigned short port = server->port();
    const std::string p = " port=" + std::to_string(port);
    // Lock waits of a second: the holder waits 11 seconds at most for any answer.
    ScopedEnv wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", "1");
    ASSERT_EQ(Util(Account(port, "backup", "b pass", {"--flock"})).status, 0);
    // The pid is read before the server is stopped. A stopped process keeps its connections open
    // without answering, so the holder sees silence, not the closed session that ending the server
    // would give it.
    const int pid = std::stoi(ReadFile(server->pidFile()));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Resumes the server also when an assertion leaves the test early, since the fixture's
    // teardown still has to deal with it. The second SIGCONT on the normal path has no effect on a
    // process that already runs.
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};

    // The limit lies far above the 11 seconds the holder may wait, so a status of -1 would mean a
    // wait without any bound and not just a slow machine.
    const RunResult r = UtilWithin(Account(port, "backup", "b pass", {"--unlock"}), 120000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the server on port " + std::to_string(port) + " did not take the unlock ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("its tables may stay locked"), std::string::npos) << r.err;
    const Lines log = server->UtilCallLog();
    ASSERT_GE(log.size(), 2u);
    // Only the last two lines are compared: the holder reports the failed release first, then the
    // unlock reports its own failure.
    EXPECT_EQ(Lines(log.end() - 2, log.end()), (Lines{"release" + p + " reason=unlock-failed", "unlock" + p + " exit=1"}));

    // Answering again, the server finds the holder's session gone and lets the lock go.
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(WaitFor([&] { return TryInsert(*server, 1) == 0; }, kEventWaitMs))
        << "the server kept the ended holder's lock";
    EXPECT_TRUE(ProcessesMentioning("--port " + std::to_string(port) + " ").empty());
}

TEST(StandIn, EveryCommandFailsWhenTheServerStopsAnsweringAfterTheLogin) {
    KYT_REQUIRE_ROOT();
    SilentMySQLServer silent;
    const unsigned short port = silent.port();
    // Lock waits of a second: every wait for an answer ends after 11 seconds.
    ScopedEnv wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", "1");
    struct Case {
        std::vector<std::string> command;
        std::string error;
    };
    // Each error names the first step of its command that needs an answer after the login. For
    // both --flush and --flock that is setting the lock wait timeout, before any table is touched.
    const Case cases[] = {
        {{"--flush"}, "flush: could not set the session's lock_wait_timeout: "},
        {{"--get-working-directory"}, "get-working-directory: could not read the server's pid file setting: "},
        {{"--new-pass", "new pw"}, "new-pass: could not read the accounts: "},
        {{"--flock"}, "flock: could not set the session's lock_wait_timeout: "},
    };
    // The results get their full size before the threads start, so each thread writes its own
    // element and nothing is moved meanwhile. The runs go side by side, which makes the test last
    // about 11 seconds instead of four times that.
    std::vector<RunResult> results(std::size(cases));
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index is captured by value because the loop changes it while earlier threads are
        // still running. The rest is captured by reference and outlives them, as they are joined
        // below.
        runs.emplace_back(
            [&, i] { results[i] = UtilWithin(Account(port, "anyone", "any pw", cases[i].command), 120000); });
    }
    for (auto& t : runs) t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].command[0]);
        EXPECT_EQ(results[i].status, 1) << "-1: still waiting after 120 seconds; " << results[i].err;
        EXPECT_NE(results[i].err.find(cases[i].error), std::string::npos) << results[i].err;
    }
    // Entry 1 is the directory query, which prints an empty line when it fails, so its output is
    // never quite empty.
    EXPECT_EQ(results[1].out, "\n");
    // Each of the four commands got past its login, so the failures above come from the silence
    // afterwards and not from a refused connection.
    EXPECT_GE(silent.logins(), 4);
    // The holder that never got the lock has ended: nothing is left to unlock.
    const RunResult unlock = UtilWithin(Account(port, "anyone", "any pw", {"--unlock"}), 120000);
    EXPECT_EQ(unlock.status, 1) << unlock.err;
    EXPECT_NE(unlock.err.find("no read lock is held for the server on port " + std::to_string(port)), std::string::npos)
        << unlock.err;
    EXPECT_TRUE(ProcessesMentioning("--port " + std::to_string(port) + " ").empty());
}

TEST_F(StandInTest, UnlockStopsAHolderThatWaitsForTheLock) {
    const unsigned short port = server->port();
    const std::string p = " port=" + std::to_string(port);
    ASSERT_EQ(server->Root()->Exec("CREATE TABLE kyt.other (v INT) ENGINE=InnoDB"), 0u);
    // The write starts before the idle timeout is lowered below, so its root session keeps the old
    // timeout and can be used throughout the test. The holder logs in later and is subject to the
    // new one.
    LongWrite write(*server);
    // Sessions idle for 2 seconds are closed by the server: the holder's are not.
    ASSERT_EQ(server->Root()->Exec("SET GLOBAL wait_timeout = 2"), 0u);
    // Long enough that the request is still waiting when the unlock arrives, yet shorter than the
    // 120 seconds after which the run itself would be killed.
    ScopedEnv wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", "100");
    RunResult lock;
    // If an assertion leaves the test early, ending the long write lets the lock be granted and
    // the run return, so the join cannot hang. The result is declared before the thread object and
    // so outlives it.
    Background flock([&] { lock = UtilWithin(Account(port, "backup", "b pass", {"--flock"}), 120000); },
                     [&] { write.End(); });
    // The holder names itself before it asks; its request holds up every writer meanwhile.
    ASSERT_TRUE(WaitFor([&] { return WaitingHolder(port) > 0 && !write.lockRequests().empty(); }, kEventWaitMs))
        << ReadFile(LockFileOf(port));
    EXPECT_EQ(TryInsert(*server, 1, "kyt.other"), kLockWaitTimeout);
    EXPECT_TRUE(WaitFor(
        [&] {
            // Four seconds is twice the idle timeout set above. A holder that waits this long
            // shows that the timeout does not cut off a session whose request is still pending.
            return !write.root
                        ->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = 'FLUSH TABLES WITH READ "
                                "LOCK' AND TIME_MS >= 4000")
                        .empty();
        },
        kEventWaitMs))
        << "the request was not seen waiting for 4 seconds";

    const RunResult unlock = UtilWithin(Account(port, "backup", "b pass", {"--unlock"}), 120000);
    flock.Join();
    // Status 4 stands for a holder stopped before it had the lock, in contrast to 3, where a lock
    // was held and then lost. The waiting --flock run fails as well, so its caller does not take
    // the tables for locked.
    EXPECT_EQ(unlock.status, 4) << unlock.err;
    EXPECT_NE(unlock.err.find("the lock holder of the server on port " + std::to_string(port) +
                              " was stopped before it had the lock: its tables were not locked"),
              std::string::npos)
        << unlock.err;
    EXPECT_EQ(lock.status, 1) << lock.err;
    EXPECT_NE(lock.err.find("flock: the lock holder was stopped before it had the lock"), std::string::npos) << lock.err;
    // Cancelled, not left waiting: writers go on, and the write's end takes no lock.
    EXPECT_TRUE(ProcessesMentioning("--port " + std::to_string(port) + " ").empty());
    EXPECT_TRUE(write.lockRequests().empty());
    EXPECT_EQ(TryInsert(*server, 2, "kyt.other"), 0u);
    write.End();
    // With the long write gone, a request left behind in the server would now be granted and block
    // this insert. That it passes shows the request was really cancelled.
    EXPECT_EQ(TryInsert(*server, 3), 0u);
    const RunResult again = Util(Account(port, "backup", "b pass", {"--unlock"}));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no read lock is held"), std::string::npos) << again.err;

    Lines log = server->UtilCallLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "release" + p + " reason=stopped");
    // The sorted range covers entries 1 and 2 only, and puts "flock" before "unlock". Entry 0, the
    // holder's release, and entry 3, the later unlock, have fixed places.
    std::sort(log.begin() + 1, log.end() - 1);  // the two runs end in either order
    EXPECT_EQ(log, (Lines{"release" + p + " reason=stopped", "flock" + p + " exit=1", "unlock" + p + " exit=4",
                          "unlock" + p + " exit=1"}));
}

TEST_F(StandInTest, LockGrantedAsTheHolderIsStoppedIsLetGoAtOnce) {
    const unsigned short port = server->port();
    LongWrite write(*server);
    RunResult lock;
    Background flock([&] { lock = UtilWithin(Account(port, "backup", "b pass", {"--flock"}), 120000); },
                     [&] { write.End(); });
    ASSERT_TRUE(WaitFor([&] { return WaitingHolder(port) > 0 && !write.lockRequests().empty(); }, kEventWaitMs));
    // Held still, the holder gets the lock granted and the unlock's signal both before it reads either.
    const int holder = WaitingHolder(port);
    // A stopped process takes neither network data nor signals, so the server's grant and the
    // SIGTERM pile up and are both there when it resumes. Without this, which of the two came
    // first would be a matter of chance.
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    // Declared after the flock thread object, so on an early exit it is destroyed first and the
    // holder runs again before that thread is joined.
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{holder};
    // With the write gone the server grants the lock to the holder's session, although the holder
    // itself is stopped and cannot know it yet.
    write.End();
    ASSERT_TRUE(WaitFor([&] { return write.lockRequests().empty(); }, kEventWaitMs)) << "the lock was not granted";
    // An empty request list could also mean that the request was dropped. The blocked insert shows
    // that the lock is really held at this point.
    EXPECT_EQ(TryInsert(*server, 1), kLockWaitTimeout);
    RunResult unlock;
    // The unlock needs a thread of its own, since it waits for a holder that only this test can
    // resume.
    Background unlocking([&] { unlock = UtilWithin(Account(port, "backup", "b pass", {"--unlock"}), 120000); },
                         [&] { ::kill(holder, SIGCONT); });
    EXPECT_TRUE(WaitFor([&] { return SignalPending(holder, SIGTERM); }, kEventWaitMs)) << "the unlock sent no SIGTERM";
    ::kill(holder, SIGCONT);
    unlocking.Join();
    flock.Join();
    // The result is the same as for a holder that never got its lock: the --flock run had not
    // reported success, so nobody relied on the lock in the short time it existed.
    EXPECT_EQ(unlock.status, 4) << unlock.err;
    EXPECT_EQ(lock.status, 1) << lock.err;
    EXPECT_EQ(TryInsert(*server, 2), 0u);
    EXPECT_TRUE(ProcessesMentioning("--port " + std::to_string(port) + " ").empty());
}

TEST_F(StandInTest, UnlockReadsTheLockFileAgainWhileItWaits) {
    // The test holds the file lock in a holder's place: first while it logs in (the file names
    // nobody), then waiting for the lock.
    const unsigned short port = server->port();
    ScopedEnv wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", "1");
    TempDir dir("kyt-unlockwait");
    // This process only lends its pid and waits to be signalled. It is what the unlock will find
    // named in the lock file and send SIGTERM to.
    ChildProcess waiting({"sleep", "600"}, dir.path(), dir / "out", dir / "err");
    ::mkdir("/run/dravik-mysql-util", 0700);
    // The file lock belongs to the open file, so closing its one descriptor releases it. O_CLOEXEC
    // matters for that: a program started later with an inherited copy would keep the file locked.
    // Release may be called twice, as the descriptor is set to -1 after closing.
    struct FileLock {
        int fd;
        void Release() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        ~FileLock() { Release(); }
    } held{::open(LockFileOf(port).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    const int fd = held.fd;
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once if something else holds the lock, where a plain request
    // would hang.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r;
    Background unlock([&] { r = UtilWithin(Account(port, "backup", "b pass", {"--unlock"}), 120000); },
                      [&] { held.Release(); });
    // Once the unlock has read the empty file and waits, the holder names itself.
    const bool waits = WaitFor(
        [&] {
            // Other processes may mention the port too, so the command line is checked for
            // --unlock. The kernel's wchan entry names the function a process sleeps in, and
            // nanosleep there shows the unlock pausing between two looks at the file, thus past
            // its first read.
            for (int pid : ProcessesMentioning("--port " + std::to_string(port) + " ")) {
                const std::string proc = "/proc/" + std::to_string(pid);
                if (ReadFile(proc + "/cmdline").find("--unlock") != std::string::npos &&
                    ReadFile(proc + "/wchan").find("nanosleep") != std::string::npos)
                    return true;
            }
            return false;
        },
        kEventWaitMs);
    EXPECT_TRUE(waits) << "the unlock was not seen waiting";
    const std::string named = "waiting " + std::to_string(waiting.pid());
    ASSERT_EQ(::pwrite(fd, named.data(), named.size(), 0), ssize_t(named.size()));
    // A process ended by a signal is reported as 128 plus the signal's number, here 143. Ending by
    // itself, sleep would have given 0.
    EXPECT_EQ(waiting.Wait(kEventWaitMs), 128 + SIGTERM) << "the waiting holder was not signalled";
    // It records that it stopped, and lets the file lock go.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, "stopped", 7, 0), 7);
    // The record is written before the lock is let go, because the unlock takes the release as the
    // holder's end and then reads what it left.
    held.Release();
    unlock.Join();
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("was stopped before it had the lock: its tables were not locked"), std::string::npos) << r.err;

    // What a holder leaves when it ends unasked, and what the unlock then says.
    struct Case {
        std::string left;
        int status;
        std::string error;
    };
    const std::string p = std::to_string(port);
    // The form of the record decides the answer: "waiting" with a pid is a holder without its lock
    // (4), a bare pid one that had it (3), and "ended" with a reason one that recorded its own end
    // (3). Anything else, such as "12ab" or "waiting" without a pid, is no record and gives 1.
    const Case cases[] = {
        {"waiting 4321", 4,
         "the lock holder (process 4321) of the server on port " + p +
             " ended before it had the lock: its tables were not locked"},
        {"4321", 3, "had ended before this unlock: its holder process 4321 ended without unlocking"},
        {"ended expired", 3, "had ended before this unlock: it ended by itself (expired)"},
        {"waiting", 1, "the lock file of the server on port " + p + " holds no record of a lock holder"},
        {"12ab", 1, "the lock file of the server on port " + p + " holds no record of a lock holder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        WriteFile(LockFileOf(port), c.left);
        const RunResult u = Util(Account(port, "backup", "b pass", {"--unlock"}));
        EXPECT_EQ(u.status, c.status) << u.err;
        EXPECT_NE(u.err.find(c.error), std::string::npos) << u.err;
        EXPECT_EQ(ReadFile(LockFileOf(port)), "");  // told once
    }
}

TEST_F(StandInTest, UnlockThatRacesTheHoldsOwnEndSaysTheLockHadEnded) {
    // The moment a holder whose hold expired has recorded why and not yet let its file lock go:
    // the test holds the file lock in its place until the unlock has ended or waited a while.
    const unsigned short port = server->port();
    ::mkdir("/run/dravik-mysql-util", 0700);
    const int fd = ::open(LockFileOf(port).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string record = "ended expired";
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(), 0), ssize_t(record.size()));
    RunResult r;
    std::atomic<bool> done{false};
    std::thread unlock([&] {
        r = Util(Account(port, "backup", "b pass", {"--unlock"}));
        done = true;
    });
    // The result is not checked because both outcomes are fine: the unlock may have answered from
    // the record alone or still be waiting for the file lock. Closing the descriptor afterwards
    // frees it in the second case.
    WaitFor([&] { return done.load(); }, 2000);
    ::close(fd);
    unlock.join();
    // Neither 0 nor 4 would be right here: the lock had been held, but it ended before the unlock
    // came.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("had ended before this unlock: it ended by itself (expired)"), std::string::npos) << r.err;
}

TEST_F(StandInTest, NewPasswordForEveryHostEntryOfTheUser) {
    const std::string user = "it's \"odd\"; $USER";
    auto root = server->Root();
    for (const std::string host : {"%", "localhost", "127.0.0.1"}) {
        // The quote in the name is escaped for the SQL text only. The utility gets the raw name as
        // an argument and has to do its own escaping.
        const std::string account = "'it\\'s \"odd\"; $USER'@'" + host + "'";
        ASSERT_EQ(root->Exec("CREATE USER " + account + " IDENTIFIED BY 'old'"), 0u) << root->Error();
        ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO " + account), 0u) << root->Error();
    }
    const unsigned short port = server->port();
    std::string current = "old";
    // The values hold what could break out of a quoted string: both kinds of quotes, a trailing
    // backslash, a second statement, shell substitutions and a format directive. Each new password
    // is the login for the next round, so one stored wrongly also fails the following change.
    for (const std::string next : {"new pass", "qu'o\"te;$HOME\\", "; DROP USER root; --", "$(id) `id` %s"}) {
        SCOPED_TRACE(next);
        const RunResult r = Util(Account(port, user, current, {"--new-pass", next}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find(next), std::string::npos);
        EXPECT_NE(MariaDbClient::Connect(port, "", user, next), nullptr);
        EXPECT_EQ(MariaDbClient::Connect(port, "", user, current), nullptr);
        current = next;
    }
    const auto hashes = root->Query("SELECT DISTINCT authentication_string FROM mysql.user WHERE User = 'it\\'s "
                                    "\"odd\"; $USER'");
    EXPECT_EQ(hashes.size(), 1u);  // every host entry has the same password
    // One of the passwords contained a statement dropping root. That root can still log in shows
    // it was stored as text and not run.
    EXPECT_NE(MariaDbClient::Connect(port, "", "root", ""), nullptr);
}

TEST_F(StandInTest, NewPasswordOnASocketOnlyServerSkippingItsGrants) {
    auto root = server->Root();
    ASSERT_EQ(root->Exec("CREATE USER 'restorer'@'localhost' IDENTIFIED BY 'old'"), 0u);
    ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO 'restorer'@'localhost'"), 0u);
    // The restart ends the server this session belongs to, so the client is given up first.
    root.reset();
    server->Restart({"--skip-grant-tables", "--skip-networking"});
    // Port 0: the socket named in the environment, else that of the caller's one
    // socket-only mysqld child (this test process started the server).
    {
        ScopedEnv socket("KYT_MYSQL_UTIL_SOCKET", server->socket().string());
        // With the grants skipped any login is accepted, so a wrong name is noticed only when the
        // account is looked up. It must be an error, or a mistyped user would count as a
        // successful change.
        const RunResult missing = Util(Account(0, "ghost", "anything", {"--new-pass", "x"}));
        EXPECT_EQ(missing.status, 1);
        EXPECT_NE(missing.err.find("the user 'ghost' has no account"), std::string::npos) << missing.err;
        const RunResult r = Util(Account(0, "restorer", "anything", {"--new-pass", "fresh 1"}));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The grant tables are loaded now: logins are checked again.
    const RunResult r = Util(Account(0, "restorer", "fresh 1", {"--new-pass", "fresh 2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // A normal start reads the grant tables from disk, so the login below shows that the last
    // password was really stored and is checked.
    server->Restart({});
    EXPECT_NE(MariaDbClient::Connect(0, server->socket().string(), "restorer", "fresh 2"), nullptr);
}

TEST_F(StandInTest, WorkingDirectoryOfTheServerProgram) {
    const RunResult r = Util(Account(server->port(), "backup", "b pass", {"--get-working-directory"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/usr/sbin\n");  // where mariadbd lies

    const RunResult refused = Util(Account(server->port(), "backup", "wrong pass", {"--get-working-directory"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "\n");
    EXPECT_NE(refused.err.find("Access denied"), std::string::npos);
    EXPECT_EQ(refused.err.find("wrong pass"), std::string::npos);
}

TEST_F(StandInTest, PidFileThatIsNoRegularFileIsRefusedAtOnce) {
    // The server names its pid file, which is read as root: whoever runs it chooses that file.
    const fs::path pidFile = server->pidFile();
    // Only the name is taken away from the running server. Its own file is kept under another
    // name, both as a target for one of the links and to be put back at the end.
    const fs::path real = pidFile.string() + ".real";
    fs::rename(pidFile, real);
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::vector<std::string> errors;  // one of them, after "the server's pid file <path>"
    };
    const Case cases[] = {
        {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(pidFile.c_str(), 0644), 0); }, {" is not a regular file"}},
        // Where the file system takes no device nodes, their open already fails.
        {"a node of /dev/zero's kind",
         [&] { ASSERT_EQ(::mknod(pidFile.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0); },
         {" is not a regular file", " cannot be opened: Permission denied"}},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", pidFile); }, {" is a symbolic link"}},
        {"a link to the real pid file", [&] { fs::create_symlink(real, pidFile); }, {" is a symbolic link"}},
        {"a directory", [&] { fs::create_directory(pidFile); }, {" is not a regular file"}},
        {"an empty file", [&] { WriteFile(pidFile, ""); }, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // The time limit is part of the test: opening a FIFO without a writer can block for good,
        // and reading /dev/zero to its end never finishes.
        const RunResult r =
            UtilWithin(Account(server->port(), "backup", "b pass", {"--get-working-directory"}), kEventWaitMs);
        EXPECT_EQ(r.status, 1) << "-1: still running after 120 seconds; " << r.err;
        EXPECT_EQ(r.out, "\n");
        bool named = false;
        for (const auto& e : c.errors) {
            // The empty entry marks the empty file, which opens normally but contains no pid, so
            // its message has another form. The other entries complete the sentence that begins
            // with the path.
            const std::string text = e.empty() ? "no process id in the server's pid file " + pidFile.string()
                                               : "the server's pid file " + pidFile.string() + e;
            named = named || r.err.find(text) != std::string::npos;
        }
        EXPECT_TRUE(named) << r.err;
        // One case plants a directory, which remove_all handles like the files. For the links it
        // removes the link and not its target, so the real pid file survives for the later cases.
        fs::remove_all(pidFile);
    }
    // Only the first bytes of a regular one count.
    WriteFile(pidFile, ReadFile(real) + "\n" + std::string(4096, 'x'));
    const RunResult r = Util(Account(server->port(), "backup", "b pass", {"--get-working-directory"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/usr/sbin\n");
    fs::rename(real, pidFile);
}

TEST_F(StandInTest, SocketCallsReachTheirOwnServer) {
    // Two socket-only servers of this process at once, as two overlapping restore starts have.
    PrivateMariaDb second;
    for (PrivateMariaDb* s : {server.get(), &second}) {
        auto root = s->Root();
        ASSERT_EQ(root->Exec("CREATE USER 'restorer'@'localhost' IDENTIFIED BY 'old'"), 0u);
        ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO 'restorer'@'localhost'"), 0u);
        root.reset();
        s->Restart({"--skip-grant-tables", "--skip-networking"});
    }
    using namespace larkspan::common;
    MySQLUtil::setProgramPathForTests(BuiltMySQLUtil());
    const std::string first = "pw of the first", other = "pw of the second";
    // Both servers skip their grants at this point and would accept either call, so a call that
    // reached the wrong one would still return 0. Only the logins after the restart can show a
    // mix-up, which is why the two passwords differ.
    for (const auto& s : {std::make_pair(server.get(), first), std::make_pair(&second, other)}) {
        MySQLUtil util(s.first->socket(), "restorer", "anything", {});
        util.setNewPassword(s.second);
        EXPECT_EQ(util.execute(NewPassword), 0);
    }
    MySQLUtil::setProgramPathForTests("");
    server->Restart({});
    second.Restart({});
    EXPECT_NE(MariaDbClient::Connect(0, server->socket().string(), "restorer", first), nullptr);
    EXPECT_NE(MariaDbClient::Connect(0, second.socket().string(), "restorer", other), nullptr);
}

TEST(StandIn, UsageErrors) {
    // In order: nothing at all, no command, two commands, no port, a port above 65535, a stray
    // argument, no account, and --new-pass without its value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--user", "u", "--pass", "secret", "--port", "3306"},
        {"--flush", "--unlock", "--user", "u", "--pass", "secret", "--port", "3306"},
        {"--flush", "--user", "u", "--pass", "secret"},
        {"--flush", "--user", "u", "--pass", "secret", "--port", "70000"},
        {"--flush", "--user", "u", "--pass", "secret", "--port", "3306", "secret"},
        {"--flush", "--port", "3306"},
        {"--user", "u", "--pass", "secret", "--port", "3306", "--new-pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(boost::algorithm::join(c, " "));
        const RunResult r = Util(c);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
        // The stray argument is itself the word "secret", so the usage message must not repeat
        // even arguments it does not recognise.
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
}

TEST_F(StandInTest, TheAgentsWrapperDrivesIt) {
    using namespace larkspan::common;
    MySQLUtil::setProgramPathForTests(BuiltMySQLUtil());
    MySQLUtil util(int(server->port()), "backup", "b pass", {"kyt"});
    EXPECT_EQ(util.execute(Flush), 0);
    EXPECT_EQ(util.execute(FlushLock), 0);
    EXPECT_EQ(TryInsert(*server, 1), kLockWaitTimeout);
    EXPECT_EQ(util.execute(Unlock), 0);
    EXPECT_EQ(TryInsert(*server, 2), 0u);
    // The wrapper returns the raw wait status, in which the exit code sits in the second byte:
    // exit 1 is 1 * 256 = 256. A comparison with 1 would never match.
    EXPECT_EQ(util.execute(Unlock), 256);
    EXPECT_EQ(util.execute(GetWorkingDirectory), 0);
    EXPECT_EQ(util.getMysqldDirectory(), "/usr/sbin");
    util.setNewPassword("n3w; 'pass'");
    EXPECT_EQ(util.execute(NewPassword), 0);
    EXPECT_NE(MariaDbClient::Connect(server->port(), "", "backup", "n3w; 'pass'"), nullptr);

    // This object still has the old password, which the change above made invalid, so the server
    // refuses the login and the utility exits with 1.
    MySQLUtil refused(int(server->port()), "backup", "b pass", {});
    EXPECT_EQ(refused.execute(GetWorkingDirectory), 256);
    MySQLUtil::setProgramPathForTests("");
}

// MySQL quiescing of a block backup through the installed utility stand-in, run by the agent
// (kyt-agent-emu): when a long write holds a table, the lock wait is bounded, the lock fails
// with its warning, the backup goes on and finishes, and no lock or waiting lock is left
// behind; when the server stops answering after the login, each command fails in bounded
// time and the backup finishes; a command still waiting does not hold up the agent's stop.
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>
#include <gtest/gtest.h>

#include "tests/integration/BackupScenario.h"
#include "tests/mysql/MariaDbFixture.h"
#include "tests/mysql/MySQLTestSupport.h"
#include "tests/mysql/SilentMySQLServer.h"

using namespace kyt::test;
using namespace kyt::peer;

namespace {

// A backup of the volume that quiesces the MySQL server on the port as "bk".
BackupOptions MySQLBackupOf(const TestVolume& volume, unsigned short port) {
    BackupOptions o = BackupOf(volume, 2);
    net::DatabaseInfo* d = o.request.add_db_info();
    d->set_type(net::DatabaseInfo::MySQL);
    d->set_port(port);
    d->set_login("bk");
    d->set_pass("bk-pw");
    return o;
}

// Ends the stand-in's runs for a port left behind by a failed test.
struct KillUtilityRuns {
    unsigned short port;
    ~KillUtilityRuns() {
        for (int pid : ProcessesMentioning("--port " + std::to_string(port) + " ")) ::kill(pid, SIGKILL);
    }
};

}  // namespace

TEST(MySQLBackup, ALongWriteMakesTheLockFailAndTheBackupGoesOn) {
    KYT_REQUIRE_ROOT();
    ASSERT_TRUE(fs::exists(kInstalledMySQLUtil))
        << "the MySQL utility stand-in is not installed; run tools/install-mysql-util.sh BUILD_DIR";
    PrivateMariaDb db;
    auto root = db.Root();
    ASSERT_EQ(root->Exec("CREATE DATABASE shop"), 0u);
    ASSERT_EQ(root->Exec("CREATE TABLE shop.items (id INT PRIMARY KEY, n INT) ENGINE=InnoDB"), 0u);
    ASSERT_EQ(root->Exec("CREATE TABLE shop.orders (id INT PRIMARY KEY) ENGINE=InnoDB"), 0u);
    ASSERT_EQ(root->Exec("INSERT INTO shop.items VALUES (1, 0)"), 0u);
    for (const char* host : {"%", "localhost"}) {
        const std::string account = std::string("'bk'@'") + host + "'";
        ASSERT_EQ(root->Exec("CREATE USER " + account + " IDENTIFIED BY 'bk-pw'"), 0u);
        ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO " + account), 0u);
    }
    // A write that runs for two minutes unless killed.
    std::thread writer([&] { db.Root()->Exec("UPDATE shop.items SET n = n + SLEEP(120)"); });
    auto longWrite = [&] {
        return root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE shop.items%'");
    };
    ASSERT_TRUE(WaitFor([&] { return !longWrite().empty(); }, kAgentWaitMs)) << "the long write did not start";

    // The agent, and the utility it runs, inherit the short lock wait.
    ScopedEnv wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", "2");
    TempDir work("kyt-mysqlbackup-work"), storeDir("kyt-mysqlbackup-store");
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(4, 6);
    BlockStore store(storeDir.path());
    BackupOptions o = MySQLBackupOf(volume, db.port());
    o.request.mutable_db_info(0)->add_databases("shop");

    const auto started = std::chrono::steady_clock::now();
    const BackupResult r = BackupServer(*peer, &store).Run(o);
    std::cout << "the backup with a blocked table lock took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count()
              << " ms" << std::endl;
    ExpectFinishedBackup(r, volume, "lock blocked");
    ExpectRebuiltImage(store, r.newKey(), volume.Tree(), emu.LatestCopy(), "lock blocked");
    const std::string port = std::to_string(db.port());
    EXPECT_TRUE(r.HasLog(net::LogMessage::Warn, "The MySQL flush and lock command failed for the server on port " +
                                                    port + " (status 256)."));
    EXPECT_TRUE(r.HasLog(net::LogMessage::Warn, "The MySQL unlock command failed for the server on port " + port +
                                                    " (status 256); its tables were not locked for the snapshot."));
    const std::string p = " port=" + port + " exit=";
    EXPECT_EQ(db.UtilCallLog(), (std::vector<std::string>{"flush" + p + "0", "flush" + p + "0", "flush" + p + "0",
                                                         "flock" + p + "1", "unlock" + p + "1"}));

    // The write still runs; other writers were never held up behind a waiting lock.
    EXPECT_FALSE(longWrite().empty());
    auto other = db.Root();
    other->Exec("SET SESSION lock_wait_timeout = 1");
    EXPECT_EQ(other->Exec("INSERT INTO shop.orders VALUES (1)"), 0u);
    for (const auto& row : longWrite()) root->Exec("KILL QUERY " + row[0]);
    writer.join();
}

namespace {

// The agent, a volume and a silent server to quiesce; the utility waits `lockWait` seconds for
// a lock and 10 more for any answer.
struct SilentServerBackup {
    explicit SilentServerBackup(const std::string& lockWait, unsigned volumeMegabytes)
        : wait("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", lockWait), emu(work.path()), peer(emu.Connect()) {
        volume.Populate(volumeMegabytes, 7);
    }
    BackupResult Run() {
        BackupOptions o = MySQLBackupOf(volume, silent.port());
        // The server is readied before the agent's first answer.
        o.admissionTimeout = std::chrono::minutes(10);
        return BackupServer(*peer, &store).Run(o);
    }

    SilentMySQLServer silent;
    const std::string port = std::to_string(silent.port());
    KillUtilityRuns cleanup{silent.port()};
    ScopedEnv wait;
    TempDir work{"kyt-mysqlbackup-work"}, storeDir{"kyt-mysqlbackup-store"};
    EmuAgent emu;
    std::unique_ptr<TestPeer> peer;
    TestVolume volume{32, 4096};
    BlockStore store{storeDir.path()};
};

}  // namespace

TEST(MySQLBackup, ServerThatStopsAnsweringAfterTheLoginFailsEachCommandAndTheBackupGoesOn) {
    KYT_REQUIRE_ROOT();
    ASSERT_TRUE(fs::exists(kInstalledMySQLUtil))
        << "the MySQL utility stand-in is not installed; run tools/install-mysql-util.sh BUILD_DIR";
    SilentServerBackup b("1", 4);
    const BackupResult r = b.Run();
    ExpectFinishedBackup(r, b.volume, "silent server");
    ExpectRebuiltImage(b.store, r.newKey(), b.volume.Tree(), b.emu.LatestCopy(), "silent server");
    int flushes = 0;
    for (const auto& l : r.logs)
        flushes += l.message().find("The MySQL flush command failed for the server on port " + b.port +
                                    " (status 256).") != std::string::npos;
    EXPECT_EQ(flushes, 3);
    EXPECT_TRUE(r.HasLog(net::LogMessage::Warn, "The MySQL flush and lock command failed for the server on port " +
                                                    b.port + " (status 256)."));
    EXPECT_TRUE(r.HasLog(net::LogMessage::Warn, "The MySQL unlock command failed for the server on port " + b.port +
                                                    " (status 256); its tables were not locked for the snapshot."));
    const std::string p = " port=" + b.port + " exit=";
    EXPECT_EQ(MySQLUtilCallLines(b.silent.port()), (std::vector<std::string>{"flush" + p + "1", "flush" + p + "1",
                                                                            "flush" + p + "1", "flock" + p + "1",
                                                                            "unlock" + p + "1"}));
    EXPECT_GE(b.silent.logins(), 4);
    EXPECT_TRUE(ProcessesMentioning("--port " + b.port + " ").empty());
}

TEST(MySQLBackup, UtilityRunWaitingForAnAnswerDoesNotHoldUpTheAgentsStop) {
    KYT_REQUIRE_ROOT();
    ASSERT_TRUE(fs::exists(kInstalledMySQLUtil))
        << "the MySQL utility stand-in is not installed; run tools/install-mysql-util.sh BUILD_DIR";
    // The utility itself would wait an hour for each answer.
    SilentServerBackup b("3600", 1);
    BackupResult r;
    std::thread backup([&] { r = b.Run(); });
    const bool flushing = WaitFor([&] { return b.silent.logins() >= 1; }, 120000);
    EXPECT_TRUE(flushing) << "the flush never logged in";
    EXPECT_EQ(b.emu.agent().Stop(120000), 0) << "the agent did not end within 120 seconds of SIGTERM";
    backup.join();
    ASSERT_TRUE(flushing);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(b.emu.agent().WaitForLog("The MySQL utility (--flush) for the server on port " + b.port +
                                             " was killed as the agent is shutting down (its limit: 240 seconds)",
                                         120000))
        << b.emu.agent().Log();
    // The unlock that follows found nothing to let go.
    EXPECT_EQ(MySQLUtilCallLines(b.silent.port()), std::vector<std::string>{"unlock port=" + b.port + " exit=1"});
    EXPECT_TRUE(ProcessesMentioning("--port " + b.port + " ").empty());
}

TEST(MySQLBackup, AgentStoppedWhileItsLockWaitsLeavesNothingLocked) {
    KYT_REQUIRE_ROOT();
    KYT_REQUIRE_MARIADB();
    ASSERT_TRUE(fs::exists(kInstalledMySQLUtil))
        << "the MySQL utility stand-in is not installed; run tools/install-mysql-util.sh BUILD_DIR";
    PrivateMariaDb db;
    const std::string port = std::to_string(db.port());
    KillUtilityRuns cleanup{db.port()};
    auto root = db.Root();
    ASSERT_EQ(root->Exec("CREATE DATABASE d"), 0u);
    ASSERT_EQ(root->Exec("CREATE TABLE d.t (id INT PRIMARY KEY, n INT) ENGINE=InnoDB"), 0u);
    ASSERT_EQ(root->Exec("CREATE TABLE d.u (id INT PRIMARY KEY) ENGINE=InnoDB"), 0u);
    ASSERT_EQ(root->Exec("INSERT INTO d.t VALUES (1, 0)"), 0u);
    for (const char* host : {"%", "localhost"}) {
        const std::string account = std::string("'bk'@'") + host + "'";
        ASSERT_EQ(root->Exec("CREATE USER " + account + " IDENTIFIED BY 'bk-pw'"), 0u);
        ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO " + account), 0u);
    }
    // An INSERT from a session of its own that waits at most a second for a lock.
    int nextId = 100;
    auto inserts = [&](const std::string& table) {
        auto writer = db.Root();
        writer->Exec("SET SESSION lock_wait_timeout = 1");
        writer->Exec("SET SESSION innodb_lock_wait_timeout = 1");
        const std::string sql = table == "d.t" ? "INSERT INTO d.t VALUES (" + std::to_string(++nextId) + ", 0)"
                                               : "INSERT INTO d.u VALUES (" + std::to_string(++nextId) + ")";
        return writer->Exec(sql) == 0;
    };

    TempDir work("kyt-mysqlbackup-work"), storeDir("kyt-mysqlbackup-store");
    EmuAgent emu(work.path());
    auto peer = emu.Connect();
    TestVolume volume(32, 4096);
    volume.Populate(1, 5);
    BlockStore store(storeDir.path());

    // A long statement holds d.t: it waits for a user lock of the test's (60 seconds at most),
    // so that it outlasts however long the agent takes to reach its --flock, and ends when the
    // test lets it. The utility's lock waits are as installed (30 s).
    auto gate = db.Root();
    ASSERT_EQ(gate->Query("SELECT GET_LOCK('kyt-gate', 0)").at(0).at(0), "1");
    auto running = [&] {
        return !root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE d.t%'").empty();
    };
    Background longStatement([&] { db.Root()->Exec("UPDATE d.t SET n = n + GET_LOCK('kyt-gate', 60)"); },
                             [&] { gate.reset(); });
    ASSERT_TRUE(WaitFor(running, kAgentWaitMs)) << "the long statement did not start";

    BackupOptions o = MySQLBackupOf(volume, db.port());
    o.admissionTimeout = std::chrono::minutes(10);
    BackupResult r;
    Background backup([&] { r = BackupServer(*peer, &store).Run(o); }, [&] { emu.agent().Stop(120000); });
    // The lock holder's request for the lock has waited 4 seconds behind the statement.
    const bool waited4s = WaitFor(
        [&] {
            return !root->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'bk' AND "
                                "INFO = 'FLUSH TABLES WITH READ LOCK' AND TIME_MS >= 4000")
                        .empty();
        },
        kAgentWaitMs);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(emu.agent().Stop(120000), 0) << "the agent did not end within 120 seconds of SIGTERM";
    backup.Join();
    ASSERT_TRUE(waited4s) << "the lock was never asked for:\n" << emu.agent().Log();
    ASSERT_TRUE(running()) << "the long statement ended before the checks";

    const auto untilTenSeconds = [&] {
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(stopped + std::chrono::seconds(10) -
                                                                     std::chrono::steady_clock::now())
                   .count()));
    };
    EXPECT_TRUE(WaitFor([&] { return ProcessesMentioning("--port " + port + " ").empty(); }, untilTenSeconds()))
        << "a lock holder remains 10 seconds after the agent was stopped";
    EXPECT_TRUE(WaitFor([&] { return inserts("d.u"); }, untilTenSeconds()))
        << "writes to another table are still held up 10 seconds after the agent was stopped";
    EXPECT_TRUE(running()) << "the long statement ended before the checks";

    gate->Exec("DO RELEASE_LOCK('kyt-gate')");
    longStatement.Join();
    EXPECT_TRUE(WaitFor([&] { return inserts("d.t"); }, 5000))
        << "the table was still locked 5 seconds after the long statement ended";
    auto other = db.Root();
    other->Exec("SET SESSION lock_wait_timeout = 1");
    EXPECT_EQ(other->Exec("FLUSH TABLES WITH READ LOCK"), 0u) << other->Error();
    EXPECT_EQ(other->Exec("UNLOCK TABLES"), 0u);

    const std::string log = emu.agent().Log();
    EXPECT_NE(log.find("The MySQL utility (--flock) for the server on port " + port +
                       " was killed as the agent is shutting down"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The MySQL flush and lock command failed for the server on port " + port +
                       " (status 9): it was killed, and its tables may still be locked by the lock holder for the "
                       "server on port " +
                       port + " until the unlock that follows ends it."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The MySQL unlock command failed for the server on port " + port +
                       " (status 1024); its tables were not locked for the snapshot: the lock holder stopped "
                       "before it had the lock."),
              std::string::npos)
        << log;
    const std::string p = " port=" + port;
    EXPECT_EQ(db.UtilCallLog(), (std::vector<std::string>{"flush" + p + " exit=0", "flush" + p + " exit=0",
                                                         "flush" + p + " exit=0", "release" + p + " reason=stopped",
                                                         "unlock" + p + " exit=4"}));
}

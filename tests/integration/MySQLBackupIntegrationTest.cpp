// MySQL quiescing of a block backup when a long write holds a table: the agent (kyt-agent-emu)
// runs the installed utility stand-in, whose lock wait is bounded; the lock fails with its
// warning, the backup goes on and finishes, and no lock or waiting lock is left behind.
#include <chrono>
#include <iostream>
#include <thread>
#include <gtest/gtest.h>

#include "tests/integration/BackupScenario.h"
#include "tests/mysql/MariaDbFixture.h"
#include "tests/mysql/MySQLTestSupport.h"

using namespace kyt::test;
using namespace kyt::peer;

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
    BackupOptions o = BackupOf(volume, 2);
    net::DatabaseInfo* d = o.request.add_db_info();
    d->set_type(net::DatabaseInfo::MySQL);
    d->set_port(db.port());
    d->set_login("bk");
    d->set_pass("bk-pw");
    d->add_databases("shop");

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

// The MySQL restore end to end: the test peer asks the real agent to start a secondary server
// on a copy of a stopped private MariaDB's data directory (the source server runs on), logs in
// on the new port with the new password, and finishes the instance from another connection.
// Failures answer REQUEST_ERROR within seconds and leave no server behind.
#include <chrono>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "tests/integration/AgentFixture.h"
#include "tests/mysql/MariaDbFixture.h"
#include "tests/mysql/RootOnlyDir.h"
#include "tools/peer/MySQLRestorePeer.h"

using namespace kyt::test;
using kyt::peer::MySQLAnswer;
using kyt::peer::MySQLStartSpec;

namespace {

const std::string kPassword = "n3w \"pa$s\"; 'x'";
const std::string kOldPassword = "old pass";
const auto kStartTimeout = std::chrono::minutes(3);

class MySQLRestoreIntegration : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        ASSERT_TRUE(fs::exists(kInstalledMySQLUtil))
            << "the MySQL utility stand-in is not installed; run tools/install-mysql-util.sh BUILD_DIR";
        source.reset(new PrivateMariaDb);
        {
            auto root = source->Root();
            ASSERT_EQ(root->Exec("CREATE DATABASE shop"), 0u);
            ASSERT_EQ(root->Exec("CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB"), 0u);
            ASSERT_EQ(root->Exec("INSERT INTO shop.items VALUES (1, 'spade'), (2, 'rake')"), 0u);
            for (const char* host : {"%", "localhost"}) {
                const std::string account = std::string("'restorer'@'") + host + "'";
                ASSERT_EQ(root->Exec("CREATE USER " + account + " IDENTIFIED BY '" + kOldPassword + "'"), 0u);
                ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO " + account), 0u);
            }
        }
        // The restored files: a copy of the stopped server's data directory.
        source->Stop();
        restored = work / "restored data";
        fs::create_directories(work / "tmp");
        CopyDataDirectory(source->dataDir(), restored);
        source->Start();
        // Meanwhile the source server's accounts moved on: the restore sets the new password.
        auto root = source->Root();
        for (const char* host : {"%", "localhost"}) {
            ASSERT_EQ(root->Exec(std::string("ALTER USER 'restorer'@'") + host + "' IDENTIFIED BY '" +
                                 "n3w \"pa$s\"; \\'x\\''"),
                      0u)
                << root->Error();
        }
        ASSERT_EQ(root->Exec("CREATE USER 'ghost'@'%' IDENTIFIED BY 'n3w \"pa$s\"; \\'x\\''"), 0u);
        ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO 'ghost'@'%'"), 0u);
        ASSERT_NE(MariaDbClient::Connect(source->port(), "", "restorer", kPassword), nullptr);

        agent.reset(new RunningAgent);
        peer = agent->ConnectAuthenticated();
    }
    void TearDown() override {
        // Whatever a failed test left running on the restored files goes.
        KillProcessesUsing(work.path());
        boost::system::error_code ignored;
        fs::remove(MySQLUtilCallLog(newPort), ignored);
        fs::remove(MySQLUtilCallLog(otherPort), ignored);
    }

    MySQLStartSpec Spec() const {
        MySQLStartSpec spec;
        spec.dataDir = restored.string();
        spec.tmpDir = (work / "tmp").string();
        spec.username = "restorer";
        spec.password = kPassword;
        spec.newPort = newPort;
        spec.origPort = source->port();
        spec.major = 5, spec.minor = 0, spec.bugfix = 51;  // below the --federated boundary
        return spec;
    }
    std::vector<int> ServersOnRestoredFiles() { return ProcessesMentioning("--datadir=" + restored.string()); }

    // A failed start: REQUEST_ERROR (no instance id) within seconds, the failure's text in the
    // forwarded error line, and no server left.
    void ExpectFailedStart(const MySQLStartSpec& spec, const std::string& text) {
        const auto started = std::chrono::steady_clock::now();
        const MySQLAnswer answer = kyt::peer::StartMySQL(*peer, spec, kStartTimeout);
        // Far from the hours of every ping, and inside the minute a server is given to stop.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
        EXPECT_EQ(answer.response, net::CommandResponse::REQUEST_ERROR);
        EXPECT_FALSE(answer.received.last().has_mysql_restore_ident());
        EXPECT_TRUE(answer.received.HasLog(net::LogMessage::Error, "An exception occurred during the request. " + text))
            << agent->Log();
        EXPECT_TRUE(ServersOnRestoredFiles().empty());
        EXPECT_TRUE(fs::exists(restored / "shop" / "items.frm"));  // nothing removed
        EXPECT_EQ(agent->Log().find(kPassword), std::string::npos);
    }

    TempDir work{"kyt-mysqlrestore"};
    fs::path restored;
    std::unique_ptr<PrivateMariaDb> source;
    std::unique_ptr<RunningAgent> agent;
    std::unique_ptr<kyt::peer::TestPeer> peer;
    unsigned short newPort = kyt::peer::PeerSocketStream::FreeLoopbackPort();
    unsigned short otherPort = kyt::peer::PeerSocketStream::FreeLoopbackPort();
};

}  // namespace

TEST_F(MySQLRestoreIntegration, StartServesTheRestoredRowsAndFinishRemovesEverything) {
    const auto started = std::chrono::steady_clock::now();
    const MySQLAnswer answer = kyt::peer::StartMySQL(*peer, Spec(), kStartTimeout);
    std::cout << "the restore start took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count()
              << " ms" << std::endl;
    ASSERT_EQ(answer.response, net::CommandResponse::REQUEST_OK) << agent->Log();
    EXPECT_TRUE(std::regex_match(answer.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                         "[0-9a-f]{12}")))
        << answer.uuid;

    // The server runs networked on the new port with its grants, its socket in the data directory.
    const std::vector<int> servers = ServersOnRestoredFiles();
    ASSERT_EQ(servers.size(), 1u);
    const std::string cmdline = ReadFile("/proc/" + std::to_string(servers[0]) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("--port=") + std::to_string(newPort) + '\0'), std::string::npos);
    EXPECT_EQ(cmdline.find("--skip-grant-tables"), std::string::npos);
    EXPECT_TRUE(fs::exists(restored / "mysqld.sock"));

    auto client = MariaDbClient::Connect(newPort, "", "restorer", kPassword);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Query("SELECT id, name FROM shop.items ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "spade"}, {"2", "rake"}}));
    client.reset();
    EXPECT_EQ(MariaDbClient::Connect(newPort, "", "restorer", kOldPassword), nullptr);

    // Finished from another connection: server stopped, files gone; a second finish finds nothing.
    auto other = agent->ConnectAuthenticated();
    const MySQLAnswer finished = kyt::peer::FinishMySQL(*other, answer.uuid, kStartTimeout);
    EXPECT_EQ(finished.response, net::CommandResponse::REQUEST_OK) << agent->Log();
    EXPECT_TRUE(ServersOnRestoredFiles().empty());
    EXPECT_FALSE(fs::exists(restored));
    EXPECT_EQ(MariaDbClient::Connect(newPort, "", "restorer", kPassword), nullptr);
    const MySQLAnswer again = kyt::peer::FinishMySQL(*peer, answer.uuid, kStartTimeout);
    EXPECT_EQ(again.response, net::CommandResponse::REQUEST_ERROR);
    EXPECT_TRUE(agent->WaitForLog("Server requested shutdown of secondary mysql instance, uuid = " + answer.uuid +
                                  ", but no such UUID exists"));

    // No password in the log, debug lines included; mysqladmin's shown masked.
    const std::string log = agent->Log();
    EXPECT_NE(log.find("executing 'mysqladmin --user=restorer --password=******** --protocol=socket"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_EQ(log.find(kOldPassword), std::string::npos);
}

TEST_F(MySQLRestoreIntegration, WrongOriginalPortStartsNothing) {
    MySQLStartSpec spec = Spec();
    spec.origPort = kyt::peer::PeerSocketStream::FreeLoopbackPort();
    ExpectFailedStart(spec, "couldn't query the running instance for it's mysqld directory!");
    EXPECT_EQ(agent->Log().find("starting mysql instance"), std::string::npos);
    fs::remove(MySQLUtilCallLog(spec.origPort));
}

TEST_F(MySQLRestoreIntegration, UserMissingFromTheRestoredGrants) {
    MySQLStartSpec spec = Spec();
    spec.username = "ghost";  // known to the source server only
    ExpectFailedStart(spec, "Could not change password of the secondary mysql instance (after pinging it)");
}

TEST_F(MySQLRestoreIntegration, ServerThatAbortsAtStart) {
    MySQLStartSpec spec = Spec();
    spec.minor = 1, spec.bugfix = 0;  // 5.1.0 gets --federated, which MariaDB does not know
    ExpectFailedStart(spec, "Could not ping the secondary mysql instance (after starting the instance)");
    EXPECT_TRUE(agent->WaitForLog("The mysqld process ended before it answered"));
}

TEST_F(MySQLRestoreIntegration, AgentShutdownDuringTheWaitEndsItPromptly) {
    // Files still in use by the source server: the new server waits for their locks and does
    // not answer meanwhile.
    MySQLStartSpec spec = Spec();
    spec.dataDir = source->dataDir().string();
    peer->Send(kyt::peer::MySQLStartRequest(spec));
    ASSERT_TRUE(agent->WaitForLog("pinging the newly started mysql instance...")) << agent->Log();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(agent->Stop(), 0) << "-1: the agent had not ended after SIGTERM";
    // At shutdown the server gets 3 seconds before SIGKILL, otherwise a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    for (int pid : ProcessesMentioning("--datadir=" + spec.dataDir)) {
        EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("--skip-grant-tables"), std::string::npos)
            << "the agent's server on the source's files is still running";
    }
    EXPECT_TRUE(source->running());
}

TEST_F(MySQLRestoreIntegration, TwoOverlappingStartsEachSetTheirOwnServer) {
    // Both first runs listen only on their socket files at the same time.
    const fs::path otherFiles = work / "other restored data";
    CopyDataDirectory(restored, otherFiles);
    MySQLStartSpec other = Spec();
    other.dataDir = otherFiles.string();
    other.newPort = otherPort;
    auto otherPeer = agent->ConnectAuthenticated();
    MySQLAnswer first, second;
    const auto started = std::chrono::steady_clock::now();
    std::thread t([&] { second = kyt::peer::StartMySQL(*otherPeer, other, kStartTimeout); });
    first = kyt::peer::StartMySQL(*peer, Spec(), kStartTimeout);
    t.join();
    std::cout << "two overlapping restore starts took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count()
              << " ms" << std::endl;
    ASSERT_EQ(first.response, net::CommandResponse::REQUEST_OK) << agent->Log();
    ASSERT_EQ(second.response, net::CommandResponse::REQUEST_OK) << agent->Log();
    EXPECT_NE(first.uuid, second.uuid);
    for (const auto& s : {std::make_pair(newPort, restored), std::make_pair(otherPort, otherFiles)}) {
        auto client = MariaDbClient::Connect(s.first, "", "restorer", kPassword);
        ASSERT_NE(client, nullptr) << s.first;
        EXPECT_EQ(client->Query("SELECT @@datadir")[0][0], s.second.string() + "/");
    }
    for (const MySQLAnswer* a : {&first, &second})
        EXPECT_EQ(kyt::peer::FinishMySQL(*peer, a->uuid, kStartTimeout).response, net::CommandResponse::REQUEST_OK);
    EXPECT_FALSE(fs::exists(restored));
    EXPECT_FALSE(fs::exists(otherFiles));
}

TEST_F(MySQLRestoreIntegration, ServerProgramInAWritableDirectoryIsNotRun) {
    // Someone runs a server of their own choosing on the original port, from a directory that
    // others than root may write to: a copy of the real program, so that it answers as usual.
    // Its directory lies in a root-only tree of the test's own, wherever the checkout is.
    RootOnlyDir planted("kyt-planted", "/var/lib");
    const fs::path bin = planted / "bin";
    fs::create_directories(bin);
    fs::copy_file("/usr/sbin/mariadbd", bin / "mariadbd");
    ASSERT_EQ(::chmod((bin / "mariadbd").c_str(), 0755), 0);
    PrivateMariaDb impostor(fs::path(), {}, bin / "mariadbd");
    {
        auto root = impostor.Root();
        for (const char* host : {"%", "localhost"}) {
            const std::string account = std::string("'restorer'@'") + host + "'";
            ASSERT_EQ(root->Exec("CREATE USER " + account + " IDENTIFIED BY 'n3w \"pa$s\"; \\'x\\''"), 0u)
                << root->Error();
            ASSERT_EQ(root->Exec("GRANT ALL ON *.* TO " + account), 0u);
        }
    }
    MySQLStartSpec spec = Spec();
    spec.origPort = impostor.port();
    // No "mysqld" beside it: the request fails, and nothing is started later by that name.
    ExpectFailedStart(spec, "MySQLD executable not found! (Path: " + (bin / "mysqld").string() + ")");
    EXPECT_EQ(agent->Log().find("starting mysql instance"), std::string::npos);

    fs::create_symlink("mariadbd", bin / "mysqld");
    ASSERT_EQ(::chmod(bin.c_str(), 0775), 0);
    ExpectFailedStart(spec, "Refusing to run the mysqld program " + (bin / "mysqld").string() + ": " + bin.string() +
                                " is writable by group or others");
    EXPECT_EQ(agent->Log().find("starting mysql instance"), std::string::npos);
    fs::remove(MySQLUtilCallLog(impostor.port()));

    // Root's alone, the same program runs.
    ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
    const MySQLAnswer answer = kyt::peer::StartMySQL(*peer, spec, kStartTimeout);
    ASSERT_EQ(answer.response, net::CommandResponse::REQUEST_OK) << agent->Log();
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(ServersOnRestoredFiles().at(0)) + "/cmdline")
                  .rfind((bin / "mysqld").string() + '\0', 0),
              0u);
    EXPECT_EQ(kyt::peer::FinishMySQL(*peer, answer.uuid, kStartTimeout).response, net::CommandResponse::REQUEST_OK);
}

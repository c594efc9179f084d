// kyt-peer's block commands against the scripted agent: a backup into a store, the image
// rebuilt from it, a restore streamed from it, and the settings refused before connecting.
#include <gtest/gtest.h>

#include "tests/peer/FakeBlockAgent.h"
#include "tests/support/TestSupport.h"

using namespace kyt::peer;
using namespace peertest;

namespace {

// Callers match pieces of the program's output, so wording around a checked piece may change
// without failing a test.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(BlockCommandsTest, BackupRebuildAndRestore) {
    kyt::test::TempDir dir("kyt-peer-cli");
    const std::string program = (kyt::test::BuildDir() / "tools/peer/kyt-peer").string();
    const PeerKeyPair agentKeys(dir / "agent");
    // This temporary pair only supplies the PEM text. The program gets the same directory through
    // --key-dir, so the key it presents equals the one the agent has been told to allow.
    const std::string peerPem = PeerKeyPair(dir / "peer").publicKeyPem();
    // Extents are start and count: blocks 0-9 and 30-79, which is 10 + 50 = 60 allocated blocks
    // out of 120. The counts of 60 expected below come from here.
    const FakeVolume volume = FakeVolume::Make(1024, 120, {{0, 10}, {30, 50}}, 11);
    const std::string store = (dir / "store").string();
    // An agent serves a single connection, so each call starts a fresh one on a free port and
    // passes that port to the program. The key files in the temporary directory are shared by all
    // calls.
    auto run = [&](FakeRequestHandler handler, const std::vector<std::string>& args) {
        FakeAgentConfig config;
        config.onRequest = std::move(handler);
        FakeAgent agent(agentKeys, peerPem, config);
        std::vector<std::string> argv = {program, "--key-dir", (dir / "peer").string(), "--port",
                                         std::to_string(agent.port()), "--timeout", "120"};
        argv.insert(argv.end(), args.begin(), args.end());
        const kyt::test::RunResult r = kyt::test::Run(argv);
        // Errors on the agent's thread end up in its report and fail nothing by themselves, so
        // they are checked here for every run. A peer that merely hangs up is not counted as an
        // error.
        EXPECT_EQ("", agent.Join().error);
        return r;
    };

    // The newline belongs to the file and not to the password: the request is expected to carry
    // s3cret without it.
    kyt::test::WriteFile(dir / "pass", "s3cret\n");
    BackupScript script;
    script.volume = &volume;
    BackupScriptReport backupReport;
    const kyt::test::RunResult backup = run(
        [&](PeerSocketStream& s, const net::MasterMessage& m) {
            // Messages other than the backup request are ignored. Returning true keeps the agent
            // reading until the program sends REQUEST_FINISHED.
            if (m.has_backup_request()) PlayBackup(s, m, script, backupReport);
            return true;
        },
        {"backup", "vol-1", "store=" + store + ",compression=zlib,level=6,threads=2,exclude=/tmp/*,exclude-recursive=/var/cache,key-out=" +
                                (dir / "key").string() + ",mysql=3307:backup:" + (dir / "pass").string() + ":db1+db2"});
    EXPECT_EQ(0, backup.status) << backup.out << backup.err;
    // The space at the end closes the number, so blocks=600 would not match.
    EXPECT_TRUE(contains(backup.out, "backup-summary: outcome=finished need_md5s=0 blocks=60 ")) << backup.out;
    EXPECT_TRUE(contains(backup.out, " stored=1 key=" + Hex(script.newKey))) << backup.out;
    EXPECT_EQ(Hex(script.newKey) + "\n", kyt::test::ReadFile(dir / "key"));
    EXPECT_EQ(1u, backupReport.request.compression_type());
    EXPECT_EQ(6u, backupReport.request.compression_level());
    EXPECT_EQ(2, backupReport.request.thread_limit());
    // An ASSERT, because the lines after it index entries 0 and 1, which must exist.
    ASSERT_EQ(2, backupReport.request.file_exclusions_size());
    EXPECT_FALSE(backupReport.request.file_exclusions(0).is_recursive());
    EXPECT_EQ("/var/cache", backupReport.request.file_exclusions(1).exclusion_pattern());
    EXPECT_TRUE(backupReport.request.file_exclusions(1).is_recursive());
    // No previous= was given, so the request must not name an earlier session.
    EXPECT_FALSE(backupReport.request.has_session_key());
    // The MySQL password comes from its file and is never shown.
    ASSERT_EQ(1, backupReport.request.db_info_size());
    const net::DatabaseInfo& db = backupReport.request.db_info(0);
    EXPECT_EQ(3307, db.port());
    EXPECT_EQ("backup", db.login());
    EXPECT_EQ("s3cret", db.pass());
    EXPECT_EQ(2, db.databases_size());
    // Both output streams are searched, since the password could slip out through an error message
    // as well as through the echoed request.
    EXPECT_FALSE(contains(backup.out + backup.err, "s3cret"));
    EXPECT_TRUE(contains(backup.out, "login: \"backup\" pass: \"***\"")) << backup.out;

    // Needs no agent: the image is built from the store alone, with the backup chosen as the
    // newest one of vol-1.
    const kyt::test::RunResult rebuild =
        kyt::test::Run({program, "rebuild-image", store, "latest:vol-1", (dir / "image").string()});
    EXPECT_EQ(0, rebuild.status) << rebuild.out << rebuild.err;
    EXPECT_TRUE(contains(rebuild.out, "60 of 60 allocated blocks written")) << rebuild.out;
    const std::string image = kyt::test::ReadFile(dir / "image");
    // The image spans the whole volume, 122880 bytes, unallocated blocks included. Stopping on a
    // wrong size also keeps the substr calls below within the string.
    ASSERT_EQ(120u * 1024, image.size());
    for (uint64_t b : volume.AllocatedBlocks()) ASSERT_EQ(volume.Block(b), image.substr(b * 1024, 1024)) << b;

    RestoreScriptReport restoreReport;
    const kyt::test::RunResult restore = run(
        [&](PeerSocketStream& s, const net::MasterMessage& m) {
            // Anything but the restore request is skipped with true. For the request itself the
            // script's own result decides whether the connection goes on.
            return !m.has_bmr_request() || PlayRestore(s, m, false, restoreReport);
        },
        {"restore", store, Hex(script.newKey), "/dev/loop99", "encoding=zlib,per-message=4,seed=3"});
    EXPECT_EQ(0, restore.status) << restore.out << restore.err;
    // With 4 blocks per message, 60 blocks in one run would need 15 messages. Cut extent by
    // extent, 10 blocks take 3 and 50 take 13, which gives the 16 expected here.
    EXPECT_TRUE(contains(restore.out, "restore-summary: outcome=finished blocks=60 messages=16 ")) << restore.out;
    EXPECT_EQ("/dev/loop99", restoreReport.request.target_device().device_path());
    for (uint64_t b : volume.AllocatedBlocks()) ASSERT_EQ(volume.Block(b), restoreReport.image.substr(b * 1024, 1024)) << b;
    // One kind is recorded per block, and with encoding=zlib each must be 1.
    for (const auto& m : restoreReport.messages) EXPECT_EQ(std::vector<int>(m.count, 1), m.kinds);

    // The next backup names the latest one of the volume as its previous session.
    BackupScriptReport secondReport;
    // The store refuses a key it already holds, so the second backup needs its own. The first was
    // stored under 56 times 'k', which is the session key expected below.
    script.newKey = std::string(56, 'n');
    run(
        [&](PeerSocketStream& s, const net::MasterMessage& m) {
            if (m.has_backup_request()) PlayBackup(s, m, script, secondReport);
            return true;
        },
        {"backup", "vol-1", "store=" + store + ",previous=latest,verify"});
    EXPECT_EQ(std::string(56, 'k'), secondReport.request.session_key());
    EXPECT_TRUE(secondReport.request.verify_integrity());
}

TEST(BlockCommandsTest, BadSettingsAreRefusedBeforeConnecting) {
    const std::string program = (kyt::test::BuildDir() / "tools/peer/kyt-peer").string();
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Each case breaks one rule: an unknown name, a missing destination, a missing block size, a
    // zero count, and a number one below the smallest 32-bit int, which would wrap to 2147483647
    // if it were narrowed unchecked.
    const Case cases[] = {
        {{"backup", "vol", "store=/tmp/x,colour=red"}, "unknown setting: colour"},
        {{"backup", "vol", "compression=zlib"}, "backup needs store=DIR or discard"},
        {{"restore-image", "img", "/dev/x", "seed=2"}, "restore-image needs block-size=N"},
        {{"restore", "store", "latest", "/dev/x", "per-message=0"}, "bad value for per-message: 0"},
        {{"backup", "vol", "discard,threads=-2147483649"}, "bad value for threads"},
    };
    for (const Case& c : cases) {
        // No agent is started for these runs. The error text has to name the setting, which a
        // failed connection would not do.
        std::vector<std::string> argv = {program, "--port", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const kyt::test::RunResult r = kyt::test::Run(argv);
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    }
}

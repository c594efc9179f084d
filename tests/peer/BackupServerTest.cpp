// The peer's server side of a block backup against a scripted agent: the flow and what is
// kept of it, each compression, the MD5 exchange answered from the store, full plus
// incremental rebuilt into an image, the integrity check's answers, and the faults and
// endings the peer must report.
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/peer/FakeBlockAgent.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/BackupServer.h"

using namespace kyt::peer;
using namespace peertest;
namespace fs = boost::filesystem;

namespace {

// Each test gets its own temporary directory and the same volume. Backup() plays one run between
// peer and agent, FullBackup() lays the base for later ones, and ExpectImage() compares what the
// store rebuilds with the volume, block by block.
class BackupServerTest : public ::testing::Test {
protected:
    // Runs one backup: the fake agent plays `script` for the request in `options`.
    BackupResult Backup(const BackupScript& script, const BackupOptions& options, BlockStore* store,
                        BackupScriptReport& report) {
        // The agent's callback holds script and report by reference, so both must outlive the
        // pair. Messages other than a backup request are passed over.
        PeerAndAgent pair(m_dir.path(), [&](PeerSocketStream& s, const net::MasterMessage& m) {
            if (m.has_backup_request()) PlayBackup(s, m, script, report);
            return true;
        });
        const BackupResult r = BackupServer(pair.peer(), store).Run(options);
        // Both error texts must be empty even when the script plants a fault: such a fault has to
        // show in the peer's result, not as a failure of the agent.
        EXPECT_EQ("", pair.Finish().error);
        EXPECT_EQ("", report.error);
        return r;
    }

    // The rebuilt image of `key` holds the volume's allocated blocks and zeros elsewhere.
    void ExpectImage(const BlockStore& store, const std::string& key, const FakeVolume& v) {
        // Repeated calls use the same path, so the image of the last call is the one left for a
        // look.
        const fs::path image = m_dir / "image";
        const RebuildResult r = store.RebuildImage(key, image);
        EXPECT_TRUE(r.complete()) << r.missing << " missing";
        const std::string bytes = kyt::test::ReadFile(image);
        // The size comes first, as substr() past the end would throw. For the fixture's volume it
        // is 300 * 1024 = 307200 bytes.
        ASSERT_EQ(v.blockCount * v.blockSize, bytes.size());
        const std::vector<uint64_t> allocated = v.AllocatedBlocks();
        for (uint64_t b = 0; b < v.blockCount; ++b) {
            // The binary search needs ascending block numbers, so a test that adds an extent has
            // to keep the list in order.
            const bool isAllocated = std::binary_search(allocated.begin(), allocated.end(), b);
            ASSERT_EQ(isAllocated ? v.Block(b) : std::string(v.blockSize, '\0'), bytes.substr(b * v.blockSize, v.blockSize))
                << "block " << b;
        }
    }

    // A full backup of the fixture's volume under `key`.
    BackupResult FullBackup(BlockStore& store, const std::string& key, uint32_t compression) {
        // The report is dropped after Backup() has checked its error; callers look at the result,
        // mostly to make sure the store now holds the key.
        BackupScript full;
        full.volume = &m_volume;
        full.newKey = key;
        BackupScriptReport report;
        BackupOptions o;
        o.request = MakeBackupRequest("vol", compression);
        return Backup(full, o, &store, report);
    }

    // Keeps the order and any repeats of the blocks, so comparing with an ascending list also
    // catches a block out of order or received twice.
    static std::vector<uint64_t> numbers(const BackupResult& r) {
        std::vector<uint64_t> out;
        for (const auto& b : r.blocks) out.push_back(b.number);
        return out;
    }

    kyt::test::TempDir m_dir{"kyt-backup"};
    // Allocated are 0-39, 50-56, 100-249 and 290-299, which is 207 of 300 blocks. The gaps let the
    // tests see that free blocks are neither sent nor filled. Tests that need changes work on a
    // copy.
    const FakeVolume m_volume = FakeVolume::Make(1024, 300, {{0, 40}, {50, 7}, {100, 150}, {290, 10}}, 7);
};

}  // namespace

TEST_F(BackupServerTest, FullBackupWithEachCompressionIsKeptAndRebuilt) {
    // 0 is no compression, 1 zlib and 2 QuickLZ. Each has a store of its own, because the script's
    // key is the same in all three rounds.
    for (const uint32_t compression : {0u, 1u, 2u}) {
        SCOPED_TRACE("compression type " + std::to_string(compression));
        BlockStore store(m_dir / ("store" + std::to_string(compression)));
        BackupScript script;
        script.volume = &m_volume;
        BackupScriptReport report;
        BackupOptions o;
        o.request = MakeBackupRequest("vol-uuid", compression);
        // These two values have no effect on the flow expected below; they must reach the agent as
        // they were set, the negative one included.
        o.request.set_is_seed(true);
        o.request.set_thread_limit(-3);
        const BackupResult r = Backup(script, o, &store, report);

        EXPECT_TRUE(r.ok()) << r.Summary() << "\n" << (r.problems.empty() ? "" : r.problems[0]);
        EXPECT_EQ(compression, report.request.compression_type());
        EXPECT_TRUE(report.request.is_seed());
        EXPECT_EQ(-3, report.request.thread_limit());
        EXPECT_EQ((std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_OK,
                                                               net::CommandResponse::REQUEST_FINISHED}),
                  r.responses);
        EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), r.states);
        ASSERT_TRUE(r.response);
        EXPECT_EQ(script.newKey, r.newKey());
        EXPECT_EQ(m_volume.AllocatedBlocks(), numbers(r));
        EXPECT_EQ(m_volume.AllocatedBlocks().size(), r.blocksReceived);
        // Counts the blocks as they are after decoding: 207 * 1024 = 211968 bytes with each
        // compression.
        EXPECT_EQ(r.blocksReceived * 1024, r.rawBytes);
        EXPECT_TRUE(r.endOfStream);
        // The messages around the blocks add to the bytes on the wire, so they exceed the block
        // data even without compression.
        EXPECT_GT(r.wireBytes, r.storedBytes);
        if (compression == 0) {
            EXPECT_EQ(r.rawBytes, r.storedBytes);
        } else {
            // Shows that the blocks really came compressed: their data must stay below 158976 of
            // the 211968 bytes.
            EXPECT_LT(r.storedBytes, r.rawBytes * 3 / 4);
        }
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.blocksReceived, r.progress.back().total_blocks_processed());
        // The extents announced by the agent are kept as they came, not worked out from the
        // blocks.
        EXPECT_EQ(m_volume.allocated, r.extents);
        EXPECT_TRUE(r.md5Exchanges.empty());
        ASSERT_TRUE(r.committed);
        const StoreLayer* layer = store.Find(script.newKey);
        ASSERT_NE(nullptr, layer);
        // The store files the backup under the volume named in the request.
        EXPECT_EQ("vol-uuid", layer->info().contentId);
        EXPECT_EQ(r.blocksReceived, layer->HeldBlocks());
        ExpectImage(store, script.newKey, m_volume);
    }
}

TEST_F(BackupServerTest, Md5ExchangeIsAnsweredFromTheChainOfThePreviousKey) {
    // The store holds a full backup of the volume; since then a few blocks changed and one
    // run was allocated.
    BlockStore seeded(m_dir / "seeded");
    ASSERT_TRUE(FullBackup(seeded, std::string(56, '1'), 1).committed);
    // A copy, so that m_volume keeps the contents the store was filled with.
    FakeVolume now = m_volume;
    for (uint64_t b : {3u, 104u, 105u, 299u}) now.Rewrite(b, 1000 + static_cast<unsigned>(b));
    // Index 2 lies between the runs at 50 and 100, which keeps the extents ascending. The volume
    // now has 212 allocated blocks.
    now.allocated.insert(now.allocated.begin() + 2, Extent{60, 5});
    for (uint64_t b = 60; b < 65; ++b) now.Rewrite(b, static_cast<unsigned>(b));
    // The four rewritten blocks and the new run of five, in the order in which the agent reaches
    // them.
    const std::vector<uint64_t> changed = {3, 60, 61, 62, 63, 64, 104, 105, 299};

    // The agent leaves out a block only if it gets a matching sum and heeds it. Where either
    // fails, it sends all 212 allocated blocks instead of the 9 changed ones.
    struct Case {
        const char* name;
        std::string previousKey;
        Md5Answers answers;
        bool discard;
        std::vector<uint64_t> sent;  // what the agent must send
        bool everyAnswerExhausted;
        bool ignoreSums;      // the agent sends blocks whose sums matched
    };
    // An unknown previous key and an exhausted answer both lead to a full transfer, but differ in
    // the exchange: only the exhausted answer stops the agent from asking again. Without a store
    // the peer has no sums and answers as exhausted too.
    const Case cases[] = {
        {"sums from the store", std::string(56, '1'), Md5Answers::FromStore, false, changed, false, false},
        {"previous key unknown to the store", std::string(56, '9'), Md5Answers::FromStore, false,
         now.AllocatedBlocks(), false, false},
        {"exhausted", std::string(56, '1'), Md5Answers::Exhausted, false, now.AllocatedBlocks(), true, false},
        {"discard sink", std::string(56, '1'), Md5Answers::FromStore, true, now.AllocatedBlocks(), true, false},
        {"agent ignores the sums", std::string(56, '1'), Md5Answers::FromStore, false, now.AllocatedBlocks(), false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupScript script;
        script.volume = &now;
        script.needMd5s = true;
        script.newKey = std::string(56, '2');
        script.ignoreSums = c.ignoreSums;
        BackupScriptReport report;
        BackupOptions o;
        // The full backup used type 1. The sums are of the uncompressed blocks, so they still
        // match, and one chain may mix both types.
        o.request = MakeBackupRequest("vol", 2);
        o.request.set_session_key(c.previousKey);
        o.md5Answers = c.answers;
        o.discard = c.discard;
        // Each case commits under the same new key, so each starts from a fresh copy of the
        // one-layer store. The copy has to be complete before the store is opened on it.
        fs::remove_all(m_dir / "store");
        fs::create_directories(m_dir / "store");
        fs::copy_file(m_dir / "seeded" / "backups", m_dir / "store" / "backups");
        for (const char* f : {"1.data", "1.index", "1.extents"}) fs::copy_file(m_dir / "seeded" / f, m_dir / "store" / f);
        BlockStore store(m_dir / "store");
        // With discard the peer gets no store at all; the one opened above then only serves to
        // show that nothing was added to it.
        const BackupResult r = Backup(script, o, c.discard ? nullptr : &store, report);

        // Blocks sent without need are a problem to report, not a reason to break off the
        // transfer.
        EXPECT_EQ(TransferOutcome::Finished, r.outcome) << r.Summary();
        if (c.ignoreSums) {
            // Every block of the full backup that did not change is reported.
            EXPECT_EQ(now.AllocatedBlocks().size() - changed.size(), r.problemCount);
            EXPECT_EQ("block 0 was sent although the peer's sum matched", r.problems.front());
        } else {
            EXPECT_EQ(0u, r.problemCount) << r.problems.front();
        }
        // The agent's own list of what it sent; the next line checks that the peer counted as
        // many.
        EXPECT_EQ(c.sent, report.sent);
        EXPECT_EQ(c.sent.size(), r.blocksReceived);
        // Stops here on a mismatch, because the loop below reads both lists with one index.
        ASSERT_EQ(report.md5Requests.size(), r.md5Exchanges.size());
        ASSERT_FALSE(r.md5Exchanges.empty());
        if (c.everyAnswerExhausted) {
            EXPECT_EQ(1u, r.md5Exchanges.size()) << "no request after an exhausted answer";
        }
        // Compares each answer as the agent received it with what the peer noted about the same
        // exchange.
        for (std::size_t i = 0; i < report.md5Answers.size(); ++i) {
            const net::Md5Response2& a = report.md5Answers[i];
            EXPECT_EQ(c.everyAnswerExhausted, a.exhausted());
            EXPECT_EQ(a.block_nums_size(), a.checksums_size());
            EXPECT_EQ(uint64_t(a.block_nums_size()), r.md5Exchanges[i].answered);
            EXPECT_EQ(uint64_t(report.md5Requests[i].block_list_size()), r.md5Exchanges[i].listed);
            // Sums are given for the listed blocks that the full backup holds, and are its sums.
            for (int k = 0; k < a.block_nums_size(); ++k) {
                const uint64_t b = a.block_nums(k);
                EXPECT_EQ(SumBytes(Md5Of(m_volume.Block(b))), a.checksums(k)) << "block " << b;
            }
            if (c.answers == Md5Answers::FromStore && c.previousKey == std::string(56, '1') && !c.discard) {
                std::vector<uint64_t> held;
                for (uint64_t b : report.md5Requests[i].block_list()) {
                    // The run 60-64 was not allocated at the full backup, so no sum may be given
                    // for it. Rewritten blocks such as 3 do get one, of their old contents, and
                    // the difference makes the agent send them. The answer keeps the order of the
                    // request.
                    if (!(b >= 60 && b < 65)) held.push_back(b);
                }
                EXPECT_EQ(held, std::vector<uint64_t>(a.block_nums().begin(), a.block_nums().end()));
            }
        }
        if (c.discard) {
            // The blocks were counted on arrival but not kept, so there is no image to rebuild in
            // this case.
            EXPECT_TRUE(r.blocks.empty());
            EXPECT_FALSE(r.committed);
            EXPECT_EQ(1u, store.Layers().size());
            continue;
        }
        ASSERT_TRUE(r.committed);
        // The image of the new backup is the volume now, from its own blocks over the full
        // one's (or from its own blocks alone, when the store gave no sums).
        ExpectImage(store, script.newKey, now);
        // A known previous key gives two layers, even where the answers were exhausted and the new
        // layer holds every block itself. The unknown key leaves the new backup alone.
        EXPECT_EQ(c.previousKey == std::string(56, '1') ? 2u : 1u, store.Chain(script.newKey).layers().size());
    }
}

TEST_F(BackupServerTest, IncrementalsRebuildWithTheFullBackupAndAnswerTheIntegrityCheck) {
    BlockStore store(m_dir / "store");
    const std::string fullKey(56, 'A');
    ASSERT_TRUE(FullBackup(store, fullKey, 2).ok());

    // Changed blocks, a freed run (50-56) and a new run (270-279) since the full backup.
    FakeVolume v2 = m_volume;
    // 210 allocated blocks: 50-56 are gone and 270-279 are new.
    v2.allocated = {{0, 40}, {100, 150}, {270, 10}, {290, 10}};
    for (uint64_t b : {0u, 39u, 120u, 295u}) v2.Rewrite(b, 500 + static_cast<unsigned>(b));
    for (uint64_t b = 270; b < 280; ++b) v2.Rewrite(b, static_cast<unsigned>(b));
    BackupScript incremental;
    incremental.volume = &v2;
    incremental.newKey = std::string(56, 'B');
    // With this flag the agent sends exactly the listed blocks and asks for no sums. The 14 blocks
    // are the four rewritten ones and the new run of ten.
    incremental.sendSetGiven = true;
    incremental.sendSet = {0, 39, 120, 270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 295};
    BackupScriptReport incReport;
    BackupOptions o;
    o.request = MakeBackupRequest("vol", 2);
    o.request.set_session_key(fullKey);
    o.request.set_verify_integrity(true);
    // Block 120 is held by this backup and 130 by the full one, so an altered sum is seen from
    // both layers.
    o.alterIntegritySums = {120, 130};
    const BackupResult r = Backup(incremental, o, &store, incReport);
    EXPECT_TRUE(r.ok()) << r.Summary();
    EXPECT_EQ(incremental.sendSet, numbers(r));
    ASSERT_TRUE(r.committed);
    ExpectImage(store, incremental.newKey, v2);
    // Adding a layer must not change what an older key rebuilds to.
    ExpectImage(store, fullKey, m_volume);

    // Integrity answers: every allocated block of this backup's image in [start, start + 100),
    // ascending, with its sum (from whichever backup holds it), the altered ones changed.
    ASSERT_EQ(3u, incReport.integrityAnswers.size());
    ASSERT_EQ(3u, r.integrityExchanges.size());
    const std::vector<uint64_t> allocated = v2.AllocatedBlocks();
    for (std::size_t i = 0; i < incReport.integrityAnswers.size(); ++i) {
        // The agent asks in steps of 100 blocks, so the 300 blocks take three requests, starting
        // at 0, 100 and 200.
        const uint64_t start = incReport.integrityRequests[i].starting_block();
        EXPECT_EQ(i * 100, start);
        ASSERT_TRUE(incReport.integrityAnswers[i].has_block_data_stream());
        std::vector<uint64_t> expected;
        for (uint64_t b : allocated) {
            // Gives 40, 100 and 70 blocks. The first range must leave out 50-56, which the full
            // backup still holds but this volume no longer has allocated.
            if (b >= start && b < start + 100) expected.push_back(b);
        }
        std::vector<uint64_t> got;
        for (const auto& d : incReport.integrityAnswers[i].block_data_stream().blocks()) {
            got.push_back(d.block_num());
            const std::string sum = SumBytes(Md5Of(v2.Block(d.block_num())));
            if (d.block_num() == 120 || d.block_num() == 130) {
                EXPECT_NE(sum, d.md5_bytes()) << d.block_num();
            } else {
                EXPECT_EQ(sum, d.md5_bytes()) << d.block_num();
            }
        }
        EXPECT_EQ(expected, got);
        EXPECT_EQ(expected.size(), r.integrityExchanges[i].answered);
    }

    // A backup with no change sends nothing and rebuilds to the same image; the integrity
    // check gets empty answers, or answers that are no block stream, when asked.
    for (const IntegrityAnswers mode : {IntegrityAnswers::Empty, IntegrityAnswers::NotABlockStream}) {
        BackupScript same;
        same.volume = &v2;
        same.newKey = std::string(56, mode == IntegrityAnswers::Empty ? 'C' : 'D');
        // The list stays empty, and the flag makes that mean "send nothing" instead of the whole
        // volume.
        same.sendSetGiven = true;
        BackupScriptReport sameReport;
        // C builds on B and D on C, so the second round also goes through a layer without blocks.
        // The options still ask for the integrity check.
        o.request.set_session_key(mode == IntegrityAnswers::Empty ? incremental.newKey : std::string(56, 'C'));
        o.integrityAnswers = mode;
        const BackupResult none = Backup(same, o, &store, sameReport);
        // Answers without sums leave the backup itself in order.
        EXPECT_TRUE(none.ok()) << none.Summary();
        EXPECT_EQ(0u, none.blockMessages);
        ASSERT_TRUE(none.committed);
        ExpectImage(store, same.newKey, v2);
        ASSERT_EQ(3u, sameReport.integrityAnswers.size());
        for (const auto& a : sameReport.integrityAnswers) {
            EXPECT_EQ(mode == IntegrityAnswers::Empty, a.has_block_data_stream());
            if (a.has_block_data_stream()) {
                EXPECT_EQ(0, a.block_data_stream().blocks_size());
            }
        }
    }
    // A, B, C and D: a backup that sent nothing still counts as a layer.
    EXPECT_EQ(4u, store.Chain(std::string(56, 'D')).layers().size());

    // An MD5 backup on the last key (the agent lost its sessions) of the volume as it was at
    // the full backup: sums come from the last backup's image only, so the run 50-56, freed
    // since, is sent although the full backup holds the same bytes.
    BackupScript again;
    again.volume = &m_volume;
    again.needMd5s = true;
    again.newKey = std::string(56, 'E');
    BackupScriptReport againReport;
    // Starts afresh, or the integrity request and the altered sums of the earlier runs would carry
    // over.
    o = BackupOptions();
    o.request = MakeBackupRequest("vol", 2);
    o.request.set_session_key(std::string(56, 'D'));
    const BackupResult md5 = Backup(again, o, &store, againReport);
    EXPECT_TRUE(md5.ok()) << md5.Summary();
    // Blocks 0, 39, 120 and 295 were rewritten in between, so their old contents now differ from
    // the last image; with the seven of the freed run that makes 11. Blocks 270-279 are not
    // allocated in this volume and are not sent.
    EXPECT_EQ((std::vector<uint64_t>{0, 39, 50, 51, 52, 53, 54, 55, 56, 120, 295}), againReport.sent);
    // The run 270-279 must come out as zeros although layer B holds data for it: the newest
    // backup's extents decide what belongs to the image.
    ExpectImage(store, again.newKey, m_volume);
}

// Each case plants one fault in the script. The expected problem is a part of the message, and the
// two lists name the blocks that fail their sum or do not decode.
TEST_F(BackupServerTest, BadBlocksAndFlowFaultsAreReported) {
    struct Case {
        const char* name;
        uint32_t compression;
        std::function<void(BackupScript&)> fault;
        const char* problem;
        std::vector<uint64_t> md5Failures;
        std::vector<uint64_t> decodeFailures;
    };
    const Case cases[] = {
        {"wrong MD5", 1, [](BackupScript& s) { s.wrongMd5 = {102}; }, "block 102 (zlib) does not match its MD5", {102}, {}},
        {"corrupt zlib block", 1, [](BackupScript& s) { s.corruptBytes = {1}; }, "block 1 (zlib) does not decode", {}, {1}},
        {"corrupt QuickLZ block", 2, [](BackupScript& s) { s.corruptBytes = {1}; }, "block 1 (QuickLZ)", {1}, {}},
        {"compressed without compression", 0, [](BackupScript& s) { s.markCompressed = {5}; },
         "block 5 is compressed although the request asked for compression type 0", {}, {5}},
        {"blocks before the response", 0, [](BackupScript& s) { s.blocksBeforeResponse = true; },
         "block data before the backup response", {}, {}},
        {"a block twice", 0, [](BackupScript& s) { s.duplicateFirstBlock = true; }, "block 0 came twice", {}, {}},
        {"states out of order", 0, [](BackupScript& s) { s.statesOutOfOrder = true; },
         "state notification 2 where 1 was due", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockStore store(m_dir / "store");
        BackupScript script;
        script.volume = &m_volume;
        // Applied to an otherwise good script, so the problem found comes from this fault alone.
        c.fault(script);
        BackupScriptReport report;
        BackupOptions o;
        o.request = MakeBackupRequest("vol", c.compression);
        const BackupResult r = Backup(script, o, &store, report);
        // The transfer runs to its end and the faults are collected on the way, so the outcome is
        // Finished while ok() is false.
        EXPECT_EQ(TransferOutcome::Finished, r.outcome);
        EXPECT_FALSE(r.ok());
        bool found = false;
        // Looks through all problems, since one fault may lead to several reports and the expected
        // one need not be the first.
        for (const auto& p : r.problems) found = found || p.find(c.problem) != std::string::npos;
        EXPECT_TRUE(found) << (r.problems.empty() ? "no problem" : r.problems.front());
        // A QuickLZ block with a changed byte may still decode, to other bytes: then its sum fails.
        if (c.compression == 2) {
            // Exactly one of the two lists holds the block; the case's own lists are not compared
            // here. For the same reason its expected message stops after the block's name.
            EXPECT_EQ(1u, r.md5Failures.size() + r.decodeFailures.size());
        } else {
            EXPECT_EQ(c.md5Failures, r.md5Failures);
            EXPECT_EQ(c.decodeFailures, r.decodeFailures);
        }
        // A backup with a bad block is not kept.
        EXPECT_EQ(r.md5Failures.empty() && r.decodeFailures.empty(), r.committed);
        // The next case needs an empty store, as it may commit under the same key.
        fs::remove_all(m_dir / "store");
    }
}

TEST_F(BackupServerTest, EndingsOtherThanFinished) {
    // The setter gets script and options, because some endings come from the agent and others from
    // the peer. An empty log text means that no line is looked for.
    struct Case {
        const char* name;
        std::function<void(BackupScript&, BackupOptions&)> set;
        TransferOutcome outcome;
        const char* log;
    };
    const Case cases[] = {
        {"busy", [](BackupScript& s, BackupOptions&) {
             s.refuseAtOnce = true;
             s.finalResponse = net::CommandResponse::REFUSED_BUSY;
         }, TransferOutcome::Busy, "refused"},
        {"error after REQUEST_OK", [](BackupScript& s, BackupOptions&) { s.finalResponse = net::CommandResponse::REQUEST_ERROR; },
         TransferOutcome::Error, ""},
        {"no answer", [](BackupScript& s, BackupOptions& o) {
             // The agent logs its error but sends no response and no line that says the request
             // failed, so the peer waits out the 300 ms. The short limit keeps the test quick.
             s.silent = true;
             o.admissionTimeout = std::chrono::milliseconds(300);
         }, TransferOutcome::TimedOut, "could not find the volume"},
        {"error lines only", [](BackupScript& s, BackupOptions&) {
             // Silent as well, but the added failure line tells the peer that no response will
             // come, and it ends without waiting.
             s.silent = true;
             s.requestFailureLine = true;
         }, TransferOutcome::RequestFailed, "An exception occurred during the request. could not find the volume"},
        {"peer disconnects", [](BackupScript&, BackupOptions& o) { o.disconnectAfterBlocks = 20; },
         TransferOutcome::Disconnected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockStore store(m_dir / "store");
        BackupScript script;
        script.volume = &m_volume;
        BackupOptions o;
        o.request = MakeBackupRequest("vol", 0);
        c.set(script, o);
        BackupScriptReport report;
        // Does not use Backup(), which insists on an agent without errors and is done with the
        // pair before the peer's state can be looked at.
        PeerAndAgent pair(m_dir.path(), [&](PeerSocketStream& s, const net::MasterMessage& m) {
            if (m.has_backup_request()) PlayBackup(s, m, script, report);
            return true;
        });
        const BackupResult r = BackupServer(pair.peer(), &store).Run(o);
        EXPECT_EQ(c.outcome, r.outcome) << r.Summary();
        EXPECT_FALSE(r.committed);
        // Holds for the broken connection too: the blocks received before it leave no partial
        // layer behind.
        EXPECT_TRUE(store.Layers().empty());
        if (*c.log) {
            EXPECT_TRUE(r.HasLog(net::LogMessage::Error, c.log));
        }
        if (c.outcome == TransferOutcome::Disconnected) {
            // The peer may take some blocks past the limit of 20 before it stops, but must be far
            // from the 207 of a full run.
            EXPECT_GE(r.blocksReceived, 20u);
            EXPECT_LT(r.blocksReceived, 40u);
            EXPECT_FALSE(pair.peer().IsConnected());
        }
        if (c.outcome == TransferOutcome::RequestFailed) {
            EXPECT_LT(r.seconds, kPeerTimeout.count() / 2) << "the error line ends the run, not the time-out";
        }
        if (c.outcome == TransferOutcome::TimedOut) {
            EXPECT_FALSE(r.requestOk);
            // The short wait for admission must not stay in force for later use of the same
            // connection.
            EXPECT_EQ(kPeerTimeout, pair.peer().Timeout()) << "the peer's own time-out is back";
        }
        // The agent's error is not checked, since a peer that hangs up may well cause one.
        pair.Finish();
        fs::remove_all(m_dir / "store");
    }
}

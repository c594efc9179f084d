// The peer's server side of a bare-metal restore against a scripted agent: the message
// plan (consecutive blocks, at most 16 per message, every used block once, seeded shuffle),
// the streamed blocks decoding to the source on the agent's side with the end flag on the
// last message, and the injected faults and early endings.
#include <algorithm>
#include <map>
#include <gtest/gtest.h>

#include "tests/peer/FakeBlockAgent.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/BackupServer.h"
#include "tools/peer/RestoreStreamer.h"

using namespace kyt::peer;
using namespace peertest;
namespace fs = boost::filesystem;

namespace {

// Gives each test its own directory holding the volume as an image file, a way to run one restore
// against the fake agent, and a check of the image that agent built.
class RestoreStreamerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The runs have 1, 16, 17, 33, 200 and 1 blocks, 268 in all, and include the first and
        // last block of the volume. Cut at 16 blocks they make 1 + 1 + 2 + 3 + 13 + 1 = 21
        // messages.
        m_volume = FakeVolume::Make(1024, 400, {{0, 1}, {2, 16}, {20, 17}, {40, 33}, {100, 200}, {399, 1}}, 3);
        std::string bytes;
        // The file holds all 400 blocks, the unused ones as zeros, so that block n sits at byte n
        // * 1024.
        for (uint64_t b = 0; b < m_volume.blockCount; ++b) bytes += m_volume.Block(b);
        kyt::test::WriteFile(m_dir / "image", bytes);
    }

    // Runs one restore; the fake agent plays its side (refusing at once when `refuse`).
    RestoreResult Restore(BlockSource& source, const RestoreOptions& options, RestoreScriptReport& report,
                          bool refuse = false) {
        // The handler writes to the caller's report by reference, so the report must outlive the
        // pair.
        PeerAndAgent pair(m_dir.path(), [&](PeerSocketStream& s, const net::MasterMessage& m) {
            if (m.has_bmr_request()) return PlayRestore(s, m, refuse, report);
            return true;  // block messages after a refusal are dropped
        });
        const RestoreResult r = RestoreStreamer(pair.peer()).Run(source, options);
        // Finish waits for the agent's side to end, so the report is complete by the time the
        // caller reads it.
        EXPECT_EQ("", pair.Finish().error);
        return r;
    }

    // The agent's image holds the used blocks and its own 0xEE elsewhere.
    void ExpectRestored(const RestoreScriptReport& report, const std::vector<Extent>& used) {
        // Fatal, because the comparisons below cut blocks out of the image by offset and need its
        // full length.
        ASSERT_EQ(m_volume.blockCount * m_volume.blockSize, report.image.size());
        std::vector<bool> isUsed(m_volume.blockCount, false);
        for (const Extent& e : used) {
            for (uint64_t b = e.start; b < e.start + e.length; ++b) isUsed[b] = true;
        }
        for (uint64_t b = 0; b < m_volume.blockCount; ++b) {
            // Unused blocks are zeros in the source, so finding 0xEE here shows they were not
            // written at all, rather than written with the source's zeros.
            ASSERT_EQ(isUsed[b] ? m_volume.Block(b) : std::string(m_volume.blockSize, '\xee'),
                      report.image.substr(b * m_volume.blockSize, m_volume.blockSize))
                << "block " << b;
        }
    }

    kyt::test::TempDir m_dir{"kyt-restore"};
    FakeVolume m_volume;
};

}  // namespace

TEST(RestorePlanTest, RunsAreCutIntoMessagesOfConsecutiveBlocks) {
    struct Case {
        std::vector<Extent> used;
        unsigned max;
        std::vector<RestoreChunk> plan;
    };
    // In the fourth case the run of 17 is cut into 16 and 1, and {16, 1} is not joined to {20, 3}
    // because blocks 17 to 19 lie between them. In the fifth, 40 blocks from 10 start messages at
    // 10, 26 and 42.
    const Case cases[] = {
        {{}, 16, {}},
        {{{5, 1}}, 16, {{5, 1}}},
        {{{0, 16}}, 16, {{0, 16}}},
        {{{0, 17}, {20, 3}}, 16, {{0, 16}, {16, 1}, {20, 3}}},
        {{{10, 40}}, 16, {{10, 16}, {26, 16}, {42, 8}}},
        {{{0, 3}, {4, 3}}, 2, {{0, 2}, {2, 1}, {4, 2}, {6, 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.plan, PlanRestore(c.used, c.max, false, 1));
    }
    EXPECT_THROW(PlanRestore({{0, 1}}, 0, false, 1), std::invalid_argument);

    // Shuffled: the same messages in another order, the same for the same seed.
    const std::vector<Extent> used = {{0, 1000}, {2000, 37}};
    const auto ordered = PlanRestore(used, 16, false, 1);
    const auto a = PlanRestore(used, 16, true, 1);
    EXPECT_EQ(a, PlanRestore(used, 16, true, 1));
    EXPECT_NE(a, PlanRestore(used, 16, true, 2));
    EXPECT_NE(ordered, a);
    auto sorted = a;
    // Each message starts at a different block, so sorting by the first block gives one definite
    // order to compare with the unshuffled plan.
    std::sort(sorted.begin(), sorted.end(), [](const RestoreChunk& x, const RestoreChunk& y) { return x.first < y.first; });
    EXPECT_EQ(ordered, sorted);
}

TEST_F(RestoreStreamerTest, StreamsEveryUsedBlockOnceFromAnImageOrTheStore) {
    // The same volume as a backup in the store.
    BlockStore store(m_dir / "store");
    {
        // The writer takes each block with its sum, and Commit then takes over the writer along
        // with the key and the extents. The commit must come before StoreSource opens the backup
        // with that same key.
        auto w = store.Begin("vol", "", m_volume.blockSize, m_volume.blockCount);
        for (uint64_t b : m_volume.AllocatedBlocks()) w->Put(b, m_volume.Block(b), Md5Of(m_volume.Block(b)));
        store.Commit(std::move(w), std::string(56, 'k'), m_volume.allocated);
    }
    ImageSource image(m_dir / "image", m_volume.blockSize, m_volume.allocated);
    StoreSource stored(store, std::string(56, 'k'));
    EXPECT_EQ(m_volume.blockCount, stored.blockCount());
    EXPECT_EQ(m_volume.blockCount, image.blockCount());
    // The casts give the list one element type; both sources then go through the same checks.
    for (BlockSource* source : {static_cast<BlockSource*>(&image), static_cast<BlockSource*>(&stored)}) {
        SCOPED_TRACE(source == &image ? "image" : "store");
        RestoreOptions o;
        o.targetPath = "/dev/target";
        // A fixed seed keeps the message order the same from run to run, which the check for a
        // non-ascending order relies on.
        o.seed = 5;
        RestoreScriptReport report;
        const RestoreResult r = Restore(*source, o, report);
        ASSERT_EQ(TransferOutcome::Finished, r.outcome) << r.Summary() << " " << r.detail << " " << report.failure;
        EXPECT_EQ("", report.failure);

        const uint64_t used = m_volume.AllocatedBlocks().size();
        EXPECT_EQ("/dev/target", report.request.target_device().device_path());
        EXPECT_EQ(1024u, report.request.block_size());
        EXPECT_EQ(400u, report.request.block_count());
        EXPECT_EQ(used, report.request.alloc_count());
        EXPECT_FALSE(report.request.encrypted());
        ExpectRestored(report, m_volume.allocated);

        // Message shapes: consecutive numbers, at most 16 blocks, the end flag on the last
        // only, every used block exactly once, not in block order, all three encodings.
        ASSERT_EQ(r.sent.size(), report.messages.size());
        std::map<uint64_t, int> seen;
        int kinds[3] = {0, 0, 0};
        bool ascending = true;
        for (std::size_t i = 0; i < report.messages.size(); ++i) {
            const RestoreMessage& m = report.messages[i];
            EXPECT_EQ(i + 1 == report.messages.size(), m.end) << "message " << i;
            EXPECT_GE(m.count, 1u);
            EXPECT_LE(m.count, 16u);
            EXPECT_EQ(r.sent[i].first, m.first);
            for (uint32_t k = 0; k < m.count; ++k) {
                // Compares the number each block carried with the one its place in the message
                // implies; the fake agent writes by place alone.
                EXPECT_EQ(m.first + k, m.numbers[k]);
                ++seen[m.first + k];
                ++kinds[m.kinds[k]];
            }
            if (i > 0 && m.first < report.messages[i - 1].first) ascending = false;
        }
        EXPECT_FALSE(ascending);
        // 268 distinct blocks, each seen once, rule out both repeats and gaps; ExpectRestored has
        // shown they are the right ones.
        EXPECT_EQ(used, seen.size());
        for (const auto& s : seen) EXPECT_EQ(1, s.second) << "block " << s.first;
        // Depends on the mixed content that FakeVolume::Make gives to neighbouring blocks; a
        // volume of one kind might not bring out every encoding.
        for (int k = 0; k < 3; ++k) EXPECT_GT(kinds[k], 0) << "encoding " << k;
        EXPECT_EQ(uint64_t(kinds[0]), r.encoded[0]);
        EXPECT_EQ(used, r.blocksSent);
        EXPECT_EQ(used * 1024, r.rawBytes);
    }
}

TEST_F(RestoreStreamerTest, FaultsAndEarlyEndings) {
    ImageSource source(m_dir / "image", m_volume.blockSize, m_volume.allocated);
    // Shuffling changes only the order, so the count of 21 holds for whatever seed the restore
    // uses. The disconnect case therefore stops after 21 / 2 = 10 messages.
    const std::size_t messages = PlanRestore(m_volume.allocated, 16, true, 1).size();
    struct Case {
        const char* name;
        std::function<void(RestoreOptions&)> set;
        bool refuse;
        TransferOutcome outcome;
        const char* failure;  // on the agent's side
    };
    const Case cases[] = {
        {"corrupt zlib block", [](RestoreOptions& o) { o.corruptZlibBlock = 130; }, false, TransferOutcome::Error,
         "block 130: a broken zlib stream"},
        {"disconnect half-way", [&](RestoreOptions& o) { o.disconnectAfterMessages = messages / 2; }, false,
         TransferOutcome::Disconnected, ""},
        {"alloc_count 0", [](RestoreOptions& o) { o.allocCount = 0; }, false, TransferOutcome::Finished, ""},
        {"refused", [](RestoreOptions&) {}, true, TransferOutcome::Error, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options are fresh for each case, so one fault does not carry over into the next.
        RestoreOptions o;
        o.targetPath = "/dev/target";
        c.set(o);
        RestoreScriptReport report;
        const RestoreResult r = Restore(source, o, report, c.refuse);
        EXPECT_EQ(c.outcome, r.outcome) << r.Summary() << " " << r.detail;
        // Compares only as much text as the case gives, leaving the wording after it free.
        EXPECT_EQ(c.failure, report.failure.substr(0, std::strlen(c.failure)));
        // allocCount is optional: unset and set to 0 differ, so both its presence and its value
        // are tested.
        if (c.refuse || (o.allocCount && *o.allocCount == 0)) {
            EXPECT_TRUE(r.sent.empty());
            EXPECT_TRUE(report.messages.empty());
        }
        if (c.refuse) {
            EXPECT_FALSE(r.requestOk);
        }
        if (o.disconnectAfterMessages) {
            EXPECT_EQ(messages / 2, r.sent.size());
            EXPECT_TRUE(report.peerClosed);
            EXPECT_EQ(messages / 2, report.messages.size());
        }
        if (o.corruptZlibBlock) {
            // The message with the broken block was not written.
            const RestoreMessage& last = report.messages.back();
            // The run from 100 is cut every 16 blocks, so block 130 belongs to the message
            // covering 116 to 131.
            EXPECT_TRUE(130 >= last.first && 130 < last.first + last.count);
            // Block 116 comes before the broken one in that message and was decoded, yet it must
            // still read 0xEE, because a message is written only as a whole.
            EXPECT_EQ(std::string(1024, '\xee'), report.image.substr(last.first * 1024, 1024));
        }
    }
}

TEST(RestoreSourceTest, ImagesAndUsedBlockLists) {
    kyt::test::TempDir dir("kyt-source");
    // 5220 bytes: ten blocks of 512 and 100 bytes left over.
    kyt::test::WriteFile(dir / "image", std::string(10 * 512 + 100, 'i'));
    // Covers a comment line, an empty line and a comment after the numbers; only the two pairs may
    // come out as extents.
    kyt::test::WriteFile(dir / "used", "# start length\n0 2\n\n5 3  # a run\n");
    const std::vector<Extent> used = ReadExtentList(dir / "used");
    EXPECT_EQ((std::vector<Extent>{{0, 2}, {5, 3}}), used);
    ImageSource image(dir / "image", 512, used);
    EXPECT_EQ(10u, image.blockCount());  // a partial last block does not count
    EXPECT_EQ(used, image.used());
    // Without a list the whole image counts as used, as a single run.
    EXPECT_EQ((std::vector<Extent>{{0, 10}}), ImageSource(dir / "image", 512).used());

    kyt::test::WriteFile(dir / "bad", "1 2 3\n");
    EXPECT_THROW(ReadExtentList(dir / "bad"), std::runtime_error);
    // With 10 blocks in the image, {8, 3} runs past the end, {10, 1} starts at the end, {0, 0} is
    // empty, and {4, 2} overlaps {5, 1} at block 5.
    for (const std::vector<Extent>& wrong : std::vector<std::vector<Extent>>{{{8, 3}}, {{10, 1}}, {{0, 0}}, {{4, 2}, {5, 1}}}) {
        EXPECT_THROW(ImageSource(dir / "image", 512, wrong), std::runtime_error);
    }
    EXPECT_THROW(ImageSource(dir / "missing", 512), std::runtime_error);
}

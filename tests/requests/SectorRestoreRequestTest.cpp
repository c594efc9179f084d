// The sector restore and the partition-table update on an in-memory connection, writing to a
// file: where each sector lands, what is passed over, and the refusals that write nothing.
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "requests/SectorRestoreRequest.h"
#include "requests/UpdatePartitionTableRequest.h"
#include "tests/requests/RequestRun.h"

using namespace kyt::test;

namespace {

// Keeps the sectors in the given order, repeated numbers included. Setting the end mark also makes
// the stream field present, so a batch without sectors is still a sector message.
net::MasterMessage Batch(std::vector<std::pair<uint64_t, std::string>> sectors, bool end) {
    net::MasterMessage m;
    m.mutable_sector_data_stream()->set_is_end_of_stream(end);
    for (const auto& s : sectors) {
        net::SectorData* d = m.mutable_sector_data_stream()->add_sectors();
        d->set_sector_num(s.first);
        d->set_sector_bytes(s.second);
    }
    return m;
}

net::SectorRestoreRequest Restore(const fs::path& target, std::optional<uint32_t> sectorSize = std::nullopt) {
    net::SectorRestoreRequest r;
    r.set_target_device_path(target.string());
    // Without a size the field stays unset, which is not the same as sending 0: the tests expect
    // units of 512 bytes for the first and a refusal for the second.
    if (sectorSize) r.set_sector_size(*sectorSize);
    return r;
}

class SectorRestoreTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-restore", false); }
    // Each test begins with the same full file, so a changed byte can only come from the request.
    void SetUp() override { WriteFile(target, original); }

    TempDir dir{"kyt-sector-target"};
    // Uses dir, so it must stay declared after it: members are initialized in the order of their
    // declaration.
    fs::path target = dir / "disk.img";
    // 1 MiB, or 256 sectors of 4096 bytes, which leaves room for the small sector numbers used.
    // The filler is not zero, so zeros written by padding a short sector would be noticed.
    const std::string original = std::string(1 << 20, char(0xEE));
};

}  // namespace

// Sectors of the other messages are written; a frame that does not parse may have held
// sectors, so the request, read to its end, answers REQUEST_ERROR and keeps the connection.
TEST_F(SectorRestoreTest, SectorsLandAtTheirOffsetsAndOtherMessagesArePassedOver) {
    for (const std::optional<uint32_t> size : {std::optional<uint32_t>(), std::optional<uint32_t>(4096)}) {
        SCOPED_TRACE(size ? *size : 0);
        // SetUp runs once per test, so the second sector size needs the file restored.
        WriteFile(target, original);
        const std::size_t unit = size ? *size : 512;
        std::string expected = original;
        // Applies a write to the expected contents: sector 3 goes to byte 1536 with units of 512
        // and to 12288 with 4096. As many bytes are replaced as are inserted, so the length stays
        // the same.
        auto place = [&](uint64_t sector, const std::string& bytes) {
            expected.replace(sector * unit, bytes.size(), bytes);
        };

        ScriptedStream stream;
        // Sector 3 is sent before sector 0, so the writes must go by sector number and not by the
        // order of arrival.
        stream.Feed(Batch({{3, std::string(unit, 'A')}, {0, std::string(unit, 'Z')}}, false));
        place(3, std::string(unit, 'A'));
        place(0, std::string(unit, 'Z'));
        // A well-formed message without sectors. It is passed over without counting as a failure:
        // the error line expected below speaks of 1 message, the one that does not parse.
        net::MasterMessage other;
        other.mutable_devices_request();
        stream.Feed(other);
        // A frame that starts as a sector message and then does not parse: none of it is written.
        stream.FeedPayload(Batch({{9, std::string(unit, 'X')}}, true).SerializeAsString() + "\xff\xff\xff");
        // Shorter and empty sector bytes, and a sector sent twice (the later bytes stay).
        stream.Feed(Batch({{5, "xyz"}, {7, ""}, {3, std::string(unit, 'C')}}, true));
        // Just three bytes change and the rest of sector 5 keeps its filler. The empty sector 7
        // changes nothing, so it has no entry here.
        place(5, "xyz");
        place(3, std::string(unit, 'C'));
        stream.Feed(Batch({{1, "after the end"}}, true));  // not read by this request

        const RequestAnswer got = RunRequest<SectorRestoreRequest>(stream, Restore(target, size));
        ASSERT_EQ(2u, got.data.size());
        ASSERT_TRUE(got.data[0].has_sector_restore_response());
        EXPECT_FALSE(got.data[0].sector_restore_response().has_device_size());
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got.last());
        // Compared inside EXPECT_TRUE, so a mismatch prints the short text and not two strings of
        // 1 MiB.
        EXPECT_TRUE(ReadFile(target) == expected) << "the file differs";
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Performing partition table restore"));
        EXPECT_TRUE(got.HasLog(net::LogMessage::Warn, "Passing over a message that could not be parsed"));
        EXPECT_TRUE(got.HasLog(net::LogMessage::Error, "1 message(s) could not be parsed, and the sectors they may "
                                                       "have held were not written"));
        // Input must be left over: the frame queued after the end mark belongs to whatever reads
        // the connection next.
        EXPECT_LT(stream.pos, stream.input.size());
        // The end mark was reached, so the connection is still at a frame boundary and can carry
        // another request, despite the error reply.
        EXPECT_FALSE(stream.InputAbandoned());
    }
}

TEST_F(SectorRestoreTest, AnEmptyStreamWritesNothing) {
    ScriptedStream stream;
    // The end mark counts even when it comes with no sectors.
    stream.Feed(Batch({}, true));
    const RequestAnswer got = RunRequest<SectorRestoreRequest>(stream, Restore(target));
    EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, got.last());
    EXPECT_TRUE(ReadFile(target) == original);
}

TEST_F(SectorRestoreTest, AMessageWithASectorLongerThanTheSectorIsPassedOverWhole) {
    for (const std::optional<uint32_t> size : {std::optional<uint32_t>(), std::optional<uint32_t>(4096)}) {
        const std::size_t unit = size ? *size : 512;
        struct Case {
            const char* name;
            std::size_t length;
            bool written;
        };
        // With units of 512 the lengths are 511, 512, 513 and 1024, so the limit is tested on both
        // sides.
        const Case cases[] = {{"shorter", unit - 1, true}, {"exact", unit, true}, {"one byte longer", unit + 1, false},
                              {"two sectors", 2 * unit, false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(unit));
            WriteFile(target, original);
            ScriptedStream stream;
            // The message's first sector is fine; its second decides; the next message goes on.
            stream.Feed(Batch({{1, std::string(unit, 'F')}, {4, std::string(c.length, 'L')}}, false));
            // Sector 8 must be written in every case, which shows that an oversized sector costs
            // its own message and not the rest of the stream.
            stream.Feed(Batch({{8, std::string(unit, 'N')}}, true));
            const RequestAnswer got = RunRequest<SectorRestoreRequest>(stream, Restore(target, size));

            std::string expected = original;
            if (c.written) {
                // Sector 1 starts at byte unit. It is expected only when the whole message is
                // accepted, so lengths must be checked before the first write.
                expected.replace(unit, unit, std::string(unit, 'F'));
                // For the shorter length, the last byte of sector 4 keeps its filler.
                expected.replace(4 * unit, c.length, std::string(c.length, 'L'));
            }
            expected.replace(8 * unit, unit, std::string(unit, 'N'));
            EXPECT_TRUE(ReadFile(target) == expected) << "the file differs";
            EXPECT_EQ(stream.pos, stream.input.size()) << "the stream was read to its end";
            EXPECT_FALSE(stream.InputAbandoned());
            const std::string warning = "Passing over a sector message: sector 4 carries " +
                                        std::to_string(c.length) + " bytes, more than the sector size of " +
                                        std::to_string(unit) + "; nothing of it was written";
            // The warning must appear exactly when the message was passed over, so an accepted
            // message that is warned about fails too.
            EXPECT_EQ(!c.written, got.HasLog(net::LogMessage::Warn, warning));
            EXPECT_EQ(c.written ? net::CommandResponse::REQUEST_FINISHED : net::CommandResponse::REQUEST_ERROR,
                      got.last());
            if (!c.written) {
                EXPECT_TRUE(got.HasLog(net::LogMessage::Error,
                                       "1 sector message(s) were passed over: a sector in each is longer than " +
                                           std::to_string(unit) + " bytes"));
            }
        }
    }
}

TEST_F(SectorRestoreTest, RefusalsAndFailuresAnswerRequestError) {
    struct Case {
        std::string name;
        // Without a value the size is not sent, while 0u is sent as 0 and must be refused.
        std::optional<uint32_t> sectorSize;
        bool missingTarget;
        std::vector<net::MasterMessage> script;
        bool responded;  // the sector_restore_response came before the error
        std::string line;
        bool abandoned = false;  // stopped before the stream's end: the connection's input is abandoned
    };
    const std::string failed = "An exception occurred during the request. ";
    const std::string sizeLine = ": it must be a power of two from 512 to 65536";
    // Sizes 256 and 131072 are powers of two just outside the range, and 3 is not a power of two.
    // Sector 2^48 times 65536 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would
    // write at the start of the disk. That sector abandons the input only when its message lacks
    // the end mark, since frames of the stream are then still to come.
    const Case cases[] = {
        {"sector size 0", 0u, false, {Batch({{0, "x"}}, true)}, false, failed + "Unsupported sector size 0" + sizeLine},
        {"sector size 3", 3u, false, {Batch({{0, "x"}}, true)}, false, failed + "Unsupported sector size 3" + sizeLine},
        {"sector size 256", 256u, false, {}, false, "Unsupported sector size 256"},
        {"sector size 131072", 131072u, false, {}, false, "Unsupported sector size 131072"},
        {"sector size 2^31", 2147483648u, false, {}, false, "Unsupported sector size 2147483648"},
        {"a target that does not exist", std::nullopt, true, {}, false, failed + "Could not open device "},
        {"an offset past any file offset", 65536u, false,
         {Batch({{1, "fine"}, {(1ull << 48), "x"}}, true)}, true,
         failed + "Sector 281474976710656 lies beyond any device offset; nothing of its message was written"},
        {"an offset past any file offset before the end", 65536u, false,
         {Batch({{(1ull << 48), "x"}}, false), Batch({{1, "not read"}}, true)}, true,
         failed + "Sector 281474976710656 lies beyond any device offset; nothing of its message was written", true},
        {"the connection ends in the stream", std::nullopt, false, {Batch({{1, "x"}}, false)}, true,
         failed + "Connection reset by peer", true},
        {"a frame over the receive limit", std::nullopt, false, {}, true,
         failed + "Received network message of size ( 262145/0x40001 )", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(target, original);
        ScriptedStream stream;
        for (const auto& m : c.script) stream.Feed(m);
        // Fed as raw bytes because it is not a message at all. The case is picked by its name,
        // here and below, so renaming it needs both places changed.
        if (c.name == "a frame over the receive limit") stream.FeedPayload(std::string(262145, 'x'));
        const fs::path path = c.missingTarget ? dir / "absent" : target;
        const RequestAnswer got = RunRequest<SectorRestoreRequest>(stream, Restore(path, c.sectorSize));
        // Refusals of the size or the target come before the response and leave just the error;
        // later failures follow the response.
        ASSERT_EQ(c.responded ? 2u : 1u, got.data.size());
        EXPECT_EQ(c.responded, got.data[0].has_sector_restore_response());
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got.last());
        EXPECT_TRUE(got.HasLog(net::LogMessage::Error, c.line));
        // Opening the target must not create it, or a mistyped path would leave a plain file
        // behind.
        EXPECT_FALSE(fs::exists(dir / "absent"));
        EXPECT_EQ(c.abandoned, stream.InputAbandoned());
        // Sectors written before a failure stay written; nothing else is.
        std::string expected = original;
        // The first batch had been written when the next read failed: one byte at 1 * 512.
        if (c.name == "the connection ends in the stream") expected.replace(512, 1, "x");
        EXPECT_TRUE(ReadFile(target) == expected);
    }
}

TEST_F(SectorRestoreTest, PartitionTableUpdateOfSomethingOtherThanADisk) {
    const std::string failed = "An exception occurred during the request. ";
    // A missing path fails on opening. The plain file opens, but it is no disk whose partition
    // table could be read again, so the update itself fails.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "absent", failed + "Could not open device " + (dir / "absent").string() + ": No such file or directory"},
        {target, failed + "Failed to update partition tables for device " + target.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ScriptedStream stream;
        net::UpdatePartitionsRequest request;
        request.set_target_device_path(c.first.string());
        const RequestAnswer got = RunRequest<UpdatePartitionTableRequest>(stream, request);
        // Only the error is sent; this request has no response of its own before it.
        ASSERT_EQ(1u, got.data.size());
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got.last());
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Updating partition tables"));
        EXPECT_TRUE(got.HasLog(net::LogMessage::Error, c.second));
        EXPECT_FALSE(fs::exists(dir / "absent"));
        // A failed update must leave the contents of the target as they were.
        EXPECT_TRUE(ReadFile(target) == original);
    }
}

// The trace lines the emulation turns into change records, and those it leaves alone.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "tools/emu/BioTracer.h"

using qvl::change_record_usr;

namespace {

// Empties the tracer with a single Take of at most RecordBatchCapacity records and cuts the buffer
// to the number returned. The pending count is dropped, and the continuity flag is passed on only
// when the caller asks for it.
std::vector<change_record_usr> Drain(qvl::emu::BioTracer& tracer, bool* continuous = nullptr) {
    std::vector<change_record_usr> buffer(qvl::RecordBatchCapacity);
    uint32_t pending = 0;
    bool c = true;
    const uint32_t n = tracer.Take(buffer.data(), qvl::RecordBatchCapacity, pending, c);
    if (continuous) *continuous = c;
    return std::vector<change_record_usr>(buffer.begin(), buffer.begin() + n);
}

}  // namespace

TEST(BioTracerParse, WritesOfLoopDevicesAndLoopPartitions) {
    struct Case {
        std::string line;
        bool parsed;
        int records;  // records the line queues
        uint16_t major, minor;
        uint64_t sector, count;
    };
    // A remap row expects the device in parentheses and the sector after it: 7,1 at 4104 from
    // (259,2) 8 is recorded as 259,2 at sector 8. The read, the write of 0 sectors and the 254
    // devices are parsed but queue nothing.
    const std::vector<Case> cases = {
        {"  dd-123 [001] ..... 10.5: block_bio_queue: 7,3 WS 2048 + 8 [dd]", true, 1, 7, 3, 2048, 8},
        {"  kworker/u16:2-45 [000] ..... 11.0: block_bio_queue: 7,0 D 4096 + 256 [kworker]", true, 1, 7, 0, 4096, 256},
        {"  dd-123 [001] ..... 10.5: block_bio_queue: 7,3 R 2048 + 8 [dd]", true, 0, 0, 0, 0, 0},
        {"  jbd2-9 [002] ..... 12.0: block_bio_queue: 7,3 FWS 0 + 0 [jbd2/loop3-8]", true, 0, 0, 0, 0, 0},
        {"  dd-123 [001] ..... 10.5: block_bio_queue: 254,0 W 2048 + 8 [dd]", true, 0, 0, 0, 0, 0},
        {"  dd-9 [003] ..... 13.0: block_bio_remap: 7,1 W 4104 + 8 <- (259,2) 8", true, 1, 259, 2, 8, 8},
        {"  dd-9 [003] ..... 13.0: block_bio_remap: 254,0 W 4104 + 8 <- (254,1) 8", true, 0, 0, 0, 0, 0},
        {"  dd-9 [003] ..... 13.0: block_bio_queue: 7,x W", false, 0, 0, 0, 0, 0},
        {"some other line", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new tracer for each row keeps records of one line from merging with or adding to those
        // of the next.
        qvl::emu::BioTracer tracer(16);
        // True means the line was understood, not that it queued a record, so the two are checked
        // separately.
        EXPECT_EQ(tracer.ParseLine(c.line), c.parsed);
        const auto records = Drain(tracer);
        ASSERT_EQ(records.size(), static_cast<size_t>(c.records));
        if (c.records) {
            EXPECT_EQ(records[0].major, c.major);
            EXPECT_EQ(records[0].minor, c.minor);
            EXPECT_EQ(records[0].first_sector, c.sector);
            EXPECT_EQ(records[0].sector_count, c.count);
        }
    }
}

TEST(BioTracerParse, AdjacentWritesMergeAndLossesAreReportedOnce) {
    // The limit of 2 counts records after merging, so the third write below still fits.
    qvl::emu::BioTracer tracer(2);
    tracer.ParseLine("x: block_bio_queue: 7,1 W 100 + 8 [a]");
    tracer.ParseLine("x: block_bio_queue: 7,1 W 108 + 8 [a]");  // joins the first
    // Sector 116 is just where the merged range ends (100 + 16), so only the other minor keeps
    // this write apart.
    tracer.ParseLine("x: block_bio_queue: 7,2 W 116 + 8 [a]");  // another device
    tracer.ParseLine("x: block_bio_queue: 7,1 W 500 + 8 [a]");  // the queue is full: lost
    EXPECT_EQ(tracer.Queued(), 2u);
    bool continuous = true;
    auto records = Drain(tracer, &continuous);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first_sector, 100u);
    EXPECT_EQ(records[0].sector_count, 16u);
    EXPECT_EQ(records[1].minor, 2u);
    EXPECT_FALSE(continuous);
    Drain(tracer, &continuous);
    EXPECT_TRUE(continuous);  // reported once
    // The kernel's own loss notice must break continuity too, even with no record queued.
    tracer.ParseLine("CPU:1 [LOST 42 EVENTS]");
    Drain(tracer, &continuous);
    EXPECT_FALSE(continuous);
}

#include <gtest/gtest.h>

#include "pipeline/BackupPipeline.h"

namespace {

TEST(EncoderThreadsTest, FollowTheRequestsThreadLimit) {
    struct Case {
        bool has;
        int32_t limit;
        uint32_t cores, threads;
    };
    const Case cases[] = {
        {false, 0, 8, 8}, {true, 0, 8, 8},   {true, 3, 8, 3},  {true, 12, 8, 8},
        {true, -2, 8, 6}, {true, -8, 8, 1},  {true, -20, 8, 1}, {true, INT32_MIN, 8, 1},
        {false, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encoder_threads(c.has, c.limit, c.cores), c.threads) << c.has << " " << c.limit << " " << c.cores;
}

}  // namespace

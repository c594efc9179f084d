// The per-stream message pool: recycling, clearing, counting, and the locked variant.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/MessageCache.h"
#include "tests/channel/MemoryProtoStream.h"

namespace {

// Checks a pool that lends out messages through shared pointers and takes each back when its last
// reference goes. Object addresses show which message was reused, and the outstanding and pooled
// counts show where the messages are. The last test drives the pool through a stream created with
// locking on.
TEST(MessageCache, RecycledMessagesComeBackCleared) {
    MessageCache cache;
    net::MasterMessage* first;
    {
        auto m = cache.CreateMessage();
        first = m.get();
        m->mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
        m->mutable_log_message()->set_message("left over");
    }
    EXPECT_EQ(0, cache.outstanding());
    EXPECT_EQ(1u, cache.pooled());
    auto again = cache.CreateMessage();
    EXPECT_EQ(first, again.get());
    EXPECT_FALSE(again->has_command_response());
    EXPECT_FALSE(again->has_log_message());
    EXPECT_EQ(0u, again->ByteSizeLong());
    // The only pooled message is in use again, so this one has to be a new object.
    auto other = cache.CreateMessage();
    EXPECT_NE(again.get(), other.get());
}

TEST(MessageCache, CountsAndFirstInFirstOut) {
    MessageCache cache;
    net::MasterMessage *a, *b;
    {
        auto m1 = cache.CreateMessage();
        auto m2 = cache.CreateMessage();
        auto m3 = cache.CreateMessage();
        a = m1.get();
        b = m2.get();
        EXPECT_EQ(3, cache.outstanding());
        auto copy = m1;  // a second reference does not return it early
        // The copy still holds the message, so the count stays at 3.
        m1.reset();
        EXPECT_EQ(3, cache.outstanding());
        m3.reset();  // returns first: front of the pool
        copy.reset();
        EXPECT_EQ(1, cache.outstanding());
    }
    EXPECT_EQ(0, cache.outstanding());
    EXPECT_EQ(3u, cache.pooled());
    auto n1 = cache.CreateMessage();
    auto n2 = cache.CreateMessage();
    auto n3 = cache.CreateMessage();
    // The pool order is m3, m1, m2: m3 was reset first, then the last reference to m1, and m2 went
    // at the end of the scope.
    EXPECT_NE(a, n1.get());  // m3 went back first
    EXPECT_EQ(a, n2.get());
    EXPECT_EQ(b, n3.get());
}

TEST(MessageCache, LockedCacheServesManyThreads) {
    MemoryProtoStream stream(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stream] {
            for (int i = 0; i < 2000; ++i) {
                auto m = stream.CreateMessage();
                m->mutable_backup_progress()->set_total_blocks_processed(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, stream.messageCache().outstanding());
    // Each thread holds one message at a time and returns it before asking again, so four threads
    // never need more than four.
    EXPECT_LE(stream.messageCache().pooled(), 4u);
}

}  // namespace

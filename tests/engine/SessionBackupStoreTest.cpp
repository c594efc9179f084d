/*
 * Checks the process-wide store that keeps backup records by session key and holds a single backup
 * lock. Records go in and come out as copies that share their allocation map, while the lock is
 * taken directly or through a guard that gives it back at the end of its scope. The store outlives
 * a single test, so the fixture resets it before and after each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include <boost/make_shared.hpp>

#include "engine/SessionBackupStore.h"

namespace {
struct StoreTest : ::testing::Test {
    void SetUp() override { SessionBackupStore::Reset(); }
    void TearDown() override { SessionBackupStore::Reset(); }
};
}  // namespace

TEST_F(StoreTest, KeysMatchIgnoringAsciiCaseOnly) {
    SessionBackupStore& s = SessionBackupStore::Instance();
    SessionBackupInfo info;
    info.m_sessionKey = "abc\xe9";
    info.m_forceMd5Next = true;
    info.m_blockSize = 1024;
    info.m_allocationMap = boost::make_shared<MapBitmap>(100, 0);
    s.SetSessionInfo("abc\xe9", info);

    SessionBackupInfo got;
    ASSERT_TRUE(s.TryGetSessionInfo("ABC\xe9", got));
    EXPECT_EQ("abc\xe9", got.m_sessionKey);  // the record's own key is kept as given
    EXPECT_TRUE(got.m_forceMd5Next);
    EXPECT_EQ(1024u, got.m_blockSize);
    EXPECT_EQ(info.m_allocationMap.get(), got.m_allocationMap.get());  // copies share the maps

    // A failed lookup must leave the caller's record as it was.
    SessionBackupInfo untouched;
    untouched.m_sessionKey = "keep";
    EXPECT_FALSE(s.TryGetSessionInfo("ABC\xc9", untouched));  // bytes above 127 are not folded
    EXPECT_EQ("keep", untouched.m_sessionKey);

    s.DeleteSessionInfo("aBc\xe9");
    EXPECT_FALSE(s.TryGetSessionInfo("abc\xe9", got));
    // Deleting a key that is not there must do nothing.
    s.DeleteSessionInfo("missing");
}

TEST_F(StoreTest, BackupLockAdmitsOneAndGuardReleases) {
    SessionBackupStore& s = SessionBackupStore::Instance();
    s.ReleaseBackupLock();  // without an acquire: nothing
    ASSERT_TRUE(s.AcquireBackupLock());
    EXPECT_FALSE(s.AcquireBackupLock());
    s.ReleaseBackupLock();
    // A second release in a row has to be harmless, and the guard below must still be able to
    // acquire.
    s.ReleaseBackupLock();
    {
        SessionBackupStore::BackupLockGuard guard(s);
        EXPECT_TRUE(guard.owns());
        // A guard that finds the lock taken does not wait; it reports that it does not own it.
        SessionBackupStore::BackupLockGuard second(s);
        EXPECT_FALSE(second.owns());
    }
    try {
        SessionBackupStore::BackupLockGuard guard(s);
        ASSERT_TRUE(guard.owns());
        throw std::runtime_error("backup failed");
    } catch (const std::runtime_error&) {
    }
    // This succeeds only if the guard let go of the lock while the exception unwound its scope.
    EXPECT_TRUE(s.AcquireBackupLock());
    s.ReleaseBackupLock();
}

TEST_F(StoreTest, ConcurrentAcquireAdmitsExactlyOne) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // No thread releases the lock, so the winner keeps it until all have finished and the
            // count is 1 in whatever order they run.
            if (SessionBackupStore::Instance().AcquireBackupLock()) ++admitted;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, admitted.load());
}

TEST_F(StoreTest, ResetGivesEmptyUnlockedStore) {
    SessionBackupStore& s = SessionBackupStore::Instance();
    s.SetSessionInfo("k", SessionBackupInfo());
    ASSERT_TRUE(s.AcquireBackupLock());
    SessionBackupStore::Reset();
    // The instance is fetched again, because the reference taken before the reset is not to be
    // relied on.
    SessionBackupStore& fresh = SessionBackupStore::Instance();
    SessionBackupInfo got;
    EXPECT_FALSE(fresh.TryGetSessionInfo("k", got));
    EXPECT_TRUE(fresh.AcquireBackupLock());
}

// Known source addresses: kept for 24 hours from the last authentication there.
#include <chrono>
#include <gtest/gtest.h>

#include "control/KnownSources.h"

TEST(KnownSources, AnAddressIsKnownForADayFromItsLastAuthentication) {
    // The test owns the clock: the lambda reads `now` by reference, so adding hours moves time for
    // `known` without any waiting.
    KnownSources::Clock::time_point now{};
    KnownSources known([&now] { return now; });
    EXPECT_FALSE(known.IsKnown("192.0.2.7"));
    known.MarkAuthenticated("192.0.2.7");
    known.MarkAuthenticated("2001:db8:1:2::/64");
    now += std::chrono::hours(23);
    EXPECT_TRUE(known.IsKnown("192.0.2.7"));
    EXPECT_TRUE(known.IsKnown("2001:db8:1:2::/64"));
    EXPECT_FALSE(known.IsKnown("192.0.2.8"));
    known.MarkAuthenticated("192.0.2.7");  // a day from here
    now += std::chrono::hours(1);
    EXPECT_TRUE(known.IsKnown("192.0.2.7"));
    // Marked once, 23 + 1 = 24 hours ago: at exactly a day the address is no longer known.
    EXPECT_FALSE(known.IsKnown("2001:db8:1:2::/64"));
    now += std::chrono::hours(23);
    // Again 1 + 23 = 24 hours, counted from the second mark.
    EXPECT_FALSE(known.IsKnown("192.0.2.7"));
}

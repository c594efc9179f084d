/*
 * Checks that lazy fetches on the first get rather than at construction, keeps the value
 * afterwards, and after a fetch that throws stores nothing, so the next get fetches again.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/Lazy.h"

TEST(Lazy, FetchesOnceOnFirstGet) {
    int calls = 0;
    lazy<int> v([&] { return ++calls * 10; });
    EXPECT_EQ(0, calls);
    EXPECT_EQ(10, v.get());
    EXPECT_EQ(10, v.get());
    EXPECT_EQ(1, calls);
}

TEST(Lazy, FailedFetchIsRetried) {
    int calls = 0;
    lazy<std::wstring> v([&]() -> std::wstring {
        if (++calls == 1) throw std::runtime_error("not yet");
        return L"value";
    });
    EXPECT_THROW(v.get(), std::runtime_error);
    EXPECT_EQ(L"value", v.get());
    EXPECT_EQ(L"value", v.get());
    EXPECT_EQ(2, calls);
}

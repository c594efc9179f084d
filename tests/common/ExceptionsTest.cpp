/*
 * Pins the exact what() text of each constructor form, the text the errno form prints to stdout,
 * the catch relationships between the types, and what the throwing macro records. The texts are
 * compared whole, so a change of wording or punctuation fails here.
 */
#include "common/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

TEST(Exceptions, ConstructorFormsBuildTheirTexts) {
    const std::string e2 = std::strerror(2);
    struct Case {
        std::string built;
        std::string expected;
    };
    errno = 2;
    // A function name adds "(F:line)", with "-" in place of a line that is zero or negative. The
    // errno rows set errno again inside the braces, because building the earlier rows may have
    // changed it before the constructor reads it.
    const Case cases[] = {
        {AgentException("M").what(), "M"},
        {AgentException("M", false).what(), "M"},
        {AgentException("M", "F", 42).what(), "M (F:42)"},
        {AgentException("M", "F", 1).what(), "M (F:1)"},
        {AgentException("M", "F", 0).what(), "M (F:-)"},
        {AgentException("M", "F", -7).what(), "M (F:-)"},
        {AgentException("M", "", 3).what(), "M (:3)"},
        {(errno = 2, AgentException("M", true).what()), "M (2): " + e2},
        {(errno = 2, AgentException("M", true, "F", 42).what()), "M (2): " + e2 + " (F:42)"},
        {(errno = 0, WinUtilException("M", true).what()), "M (0): " + std::string(std::strerror(0))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(Exceptions, ErrnoFormPrintsItsAddition) {
    testing::internal::CaptureStdout();
    errno = 13;
    { AgentException ignored("x", true); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "msgAddition: (13): " + std::string(std::strerror(13)) + "\n");
}

TEST(Exceptions, ShutdownAndFormat) {
    EXPECT_STREQ(ShutdownException().what(), "Service shutdown detected, shutting down..");
    EXPECT_STREQ(FormatException("x").what(), "x");
    bool caughtAsWinUtil = false, caughtAsStd = false;
    try {
        try {
            throw FormatException("bad");
        } catch (const WinUtilException&) {
            caughtAsWinUtil = true;
        }
    } catch (const std::exception&) {
        caughtAsStd = true;
    }
    EXPECT_FALSE(caughtAsWinUtil);
    EXPECT_TRUE(caughtAsStd);
}

TEST(Exceptions, ThrowMacroNamesFunctionAndLine) {
    try {
        // The throw must stay exactly two lines above the comparison, which computes its line as
        // __LINE__ - 2. TestBody is the method googletest makes from the test body.
        KYT_THROW(AgentException, "boom");
    } catch (const AgentException& e) {
        EXPECT_EQ(std::string(e.what()), "boom (TestBody:" + std::to_string(__LINE__ - 2) + ")");
    }
}

/*
 * Covers reading whole files into strings and vectors, where a missing file counts as empty but an
 * unreadable one throws, and the four-byte magic number written to and verified from a stream.
 */
#include "common/FileUtil.h"

#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

using kyt::test::TempDir;

TEST(FileUtil, ReadsWholeFilesAndMissingOnesAsEmpty) {
    TempDir dir;
    // The explicit length 4 keeps the zero byte and the c after it; a plain literal would end at
    // the zero.
    kyt::test::WriteFile(dir / "a", std::string("ab\0c", 4));
    kyt::test::WriteFile(dir / "empty", "");
    EXPECT_EQ(FileUtil::readFileToString(dir / "a"), std::string("ab\0c", 4));
    EXPECT_EQ(FileUtil::readFileToVector(dir / "a"), (std::vector<unsigned char>{'a', 'b', 0, 'c'}));
    EXPECT_TRUE(FileUtil::readFileToVector(dir / "missing").empty());
    EXPECT_TRUE(FileUtil::readFileToVector(dir / "empty").empty());
}

TEST(FileUtil, UnreadableFileIsAnError) {
    TempDir dir;
    // A directory exists but cannot be read as a file: an error, never an empty result.
    EXPECT_THROW(FileUtil::readFileToString(dir.path()), boost::system::system_error);
}

TEST(FileUtil, MagicNumbers) {
    std::ostringstream out;
    FileUtil::writeMagic(out, 0x1A2B3C4D);
    EXPECT_EQ(out.str(), "\x1A\x2B\x3C\x4D");
    std::istringstream good(out.str());
    EXPECT_NO_THROW(FileUtil::verifyMagic(good, 0x1A2B3C4D));

    struct Case {
        std::string bytes;
        std::string message;
    };
    // Missing bytes count as zero at the low end: 1A 2B is reported as 1a2b0000 and an empty
    // stream as 0. Values are printed in hex without leading zeros, so 00 00 00 01 becomes 1.
    const Case cases[] = {
        {std::string("\0\0\0\x01", 4), "Invalid magic number (1) expected (1a2b3c4d)"},
        {"\x1A\x2B", "Invalid magic number (1a2b0000) expected (1a2b3c4d)"},
        {"", "Invalid magic number (0) expected (1a2b3c4d)"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        try {
            FileUtil::verifyMagic(in, 0x1A2B3C4D);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

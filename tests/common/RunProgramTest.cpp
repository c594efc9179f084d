// Running a program to its end: where its output and errors go, what a failed start answers,
// and that descriptors the agent left open do not reach it.
#include "common/RunProgram.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

TEST(RunProgram, OutputAndErrorsGoWhereAsked) {
    const std::vector<std::string> argv{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
    struct Case {
        bool discardStderr;
        std::string output;
    };
    for (const Case& c : {Case{false, "out\nerr\n"}, Case{true, "out\n"}}) {
        SCOPED_TRACE(c.discardStderr);
        std::string output;
        int status = -2;
        ASSERT_EQ(runProgram(argv, output, status, c.discardStderr), 0);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(status, 3 << 8);
    }
}

TEST(RunProgram, FailedStartsAnswerTheirErrno) {
    std::string output;
    int status = -2;
    EXPECT_EQ(runProgram({}, output, status), EINVAL);
    EXPECT_EQ(runProgram({"/nonexistent/kyt-program"}, output, status), ENOENT);
    EXPECT_EQ(runProgramInPath({}, status), EINVAL);
    EXPECT_EQ(runProgramInPath({"kyt-no-such-program"}, status), ENOENT);
    EXPECT_EQ(status, -2);
    EXPECT_EQ(output, "");
}

TEST(RunProgram, FindsProgramsInPathAndKeepsTheAgentsDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(fd, 0);
    const std::string closed = "test ! -e /proc/self/fd/" + std::to_string(fd);
    std::string output;
    int status = -2;
    ASSERT_EQ(runProgram({"/bin/sh", "-c", closed + " && echo closed"}, output, status), 0);
    EXPECT_EQ(output, "closed\n");
    EXPECT_EQ(status, 0);
    status = -2;
    ASSERT_EQ(runProgramInPath({"sh", "-c", closed}, status), 0);
    EXPECT_EQ(status, 0);
    ::close(fd);
}

// Running a program to its end: where its output and errors go, what a failed start answers,
// and that descriptors the agent left open do not reach it.
#include "common/RunProgram.h"
#include "common/SpawnedProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

// Runs short shell commands through runProgram and runProgramInPath and checks what a caller gets
// back: 0 or an errno as the return value, the captured text, and the wait status. Statuses start
// at -2, which no run here produces, so one that was never written shows up. Tests that change
// process-wide state (umask, PATH, the child descriptor limit) reset it before asserting on the
// runs, because a failed ASSERT leaves the test at once and would carry the change into later
// tests.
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
        // A raw wait status, not an exit code: the code sits in the second byte, so exit 3 reads 3
        // << 8 = 768.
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
    // Checked after all four calls: a start that fails returns its errno and leaves status as it
    // was.
    EXPECT_EQ(status, -2);
    EXPECT_EQ(output, "");
}

TEST(RunProgram, FindsProgramsInPathAndKeepsTheAgentsDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY);  // inheritable
    ASSERT_GE(fd, 0);
    // The child looks for the number among its own descriptors. With fd 5 it runs "test ! -e
    // /proc/self/fd/5", which exits 0 only if 5 is not open there.
    const std::string closed = "test ! -e /proc/self/fd/" + std::to_string(fd);
    std::string output;
    int status = -2;
    ASSERT_EQ(runProgram({"/bin/sh", "-c", closed + " && echo closed"}, output, status), 0);
    EXPECT_EQ(output, "closed\n");
    EXPECT_EQ(status, 0);
    // Set back so that the 0 expected below cannot be left over from the first run.
    status = -2;
    ASSERT_EQ(runProgramInPath({"sh", "-c", closed}, status), 0);
    EXPECT_EQ(status, 0);
    ::close(fd);
}

TEST(RunProgram, ProgramsGetTheUsualUmaskNotTheAgents) {
    // Differs from the 0022 the programs must see; an inherited mask would print 0077.
    const mode_t saved = ::umask(077);
    std::string output;
    int status = -2;
    const int started = runProgram({"/bin/sh", "-c", "umask"}, output, status);
    int inPath = -2;
    // This call hands back no output, so the shell compares the mask itself and answers through
    // its exit status.
    const int startedInPath = runProgramInPath({"sh", "-c", "test \"$(umask)\" = 0022"}, inPath);
    // umask can only be read by setting it: this one call restores the old mask and returns the
    // one in force after both runs.
    const mode_t after = ::umask(saved);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(output, "0022\n");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(startedInPath, 0);
    EXPECT_EQ(inPath, 0);
    EXPECT_EQ(after, 077u) << "the agent's own mask is unchanged";
}

TEST(RunProgram, AProgramDeniedInOnePathEntryIsStillFoundInTheNext) {
    // execvp's rule: EACCES is remembered, the search goes on, ENOENT alone means not found.
    char dirTemplate[] = "/tmp/kyt-path-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    const std::string denied = dir + "/kyt-path-probe";
    FILE* f = std::fopen(denied.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    ::chmod(denied.c_str(), 0644);  // not executable
    const char* oldPath = std::getenv("PATH");
    // Copied, since the setenv below may invalidate the pointer getenv returned.
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    int status = -2;
    // The probe exists only in the first entry, without execute permission. The later entries lack
    // it, and their ENOENT must not replace the remembered EACCES.
    const int notFound = runProgramInPath({"kyt-path-probe"}, status);
    const int found = runProgramInPath({"true"}, status);
    ::setenv("PATH", saved.c_str(), 1);
    ::unlink(denied.c_str());
    ::rmdir(dir.c_str());
    EXPECT_EQ(notFound, EACCES);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(status, 0);
}

// The agent raises its own soft descriptor limit at start; the programs it runs get the limit
// it started with.
TEST(RunProgram, ProgramsGetTheAgentsStartingDescriptorLimit) {
    struct rlimit own;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &own));
    // The limit set below must differ from the process's own, or an inherited one would pass
    // unnoticed.
    ASSERT_GT(own.rlim_cur, 300u);
    SpawnedProcess::SetChildDescriptorLimit(300);
    std::string output;
    int status = -2;
    const int started = runProgram({"/bin/sh", "-c", "ulimit -n; ulimit -Hn"}, output, status);
    SpawnedProcess::SetChildDescriptorLimit(own.rlim_cur);
    struct rlimit after;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &after));
    ASSERT_EQ(started, 0);
    // Only the soft limit is lowered. With a hard limit of 4096 the two ulimit calls print
    // "300\n4096\n"; the shell prints an infinite one as a word.
    const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
    EXPECT_EQ(output, "300\n" + hard + "\n");
    EXPECT_EQ(after.rlim_cur, own.rlim_cur) << "the agent's own limit is unchanged";
}

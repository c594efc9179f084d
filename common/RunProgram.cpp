/*
 * Starts a child through SpawnedProcess and blocks until it ends; a failed start leaves the
 * caller's waitStatus untouched.
 */
#include "common/RunProgram.h"

#include <cerrno>

#include "common/SpawnedProcess.h"

int runProgram(const std::vector<std::string>& argv, std::string& output, int& waitStatus, bool discardStderr) {
    auto child = SpawnedProcess::Start(argv, SpawnedProcess::Output::Pipe, false, {},
                                       discardStderr ? SpawnedProcess::Errors::Discard
                                                     : SpawnedProcess::Errors::ToOutput);
    if (!child) return errno;
    // Draining must come before the wait: a child that fills the pipe blocks in its write and
    // would never end.
    child->ReadAll(output);
    child->CloseOutput();
    waitStatus = child->Wait();
    return 0;
}

int runProgramInPath(const std::vector<std::string>& argv, int& waitStatus) {
    auto child = SpawnedProcess::Start(argv, SpawnedProcess::Output::Inherit, true);
    if (!child) return errno;
    waitStatus = child->Wait();
    return 0;
}

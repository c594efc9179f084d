// Running a host program by its argument vector (no shell) to its end, through SpawnedProcess.
#pragma once

#include <string>
#include <vector>

// Standard input is the null device; standard output, and standard error unless it is to be
// discarded, go into `output`, read to its end before the wait. Answers 0 and the wait status
// (-1 when the wait failed), or the errno of a failed start.
int runProgram(const std::vector<std::string>& argv, std::string& output, int& waitStatus,
               bool discardStderr = false);

// Runs a program found through PATH, standard input the null device, its output going where
// the agent's goes. Answers 0 and the wait status (-1 when the wait failed), or the errno of
// a failed start (ENOENT when PATH holds no such program).
int runProgramInPath(const std::vector<std::string>& argv, int& waitStatus);

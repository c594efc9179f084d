// A host program started by its argument vector (never through a shell) as a child of the
// agent: its pid, the read end of its standard output when that is wanted, and its wait
// status once it has ended. Copies of the shared handle may be stopped from another thread.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <boost/optional.hpp>

class SpawnedProcess {
public:
    enum class Output {
        Discard,  // standard output goes to /dev/null
        Pipe,     // standard output is a pipe the caller reads (ReadLine, ReadAll)
        Inherit,  // standard output is the agent's
    };
    enum class Errors {
        Inherit,   // standard error is the agent's
        Discard,   // standard error goes to /dev/null
        ToOutput,  // standard error goes where standard output goes
    };

    // Starts argv[0] (a path, or a name looked up in PATH when `search` is set). Standard input
    // is /dev/null; descriptors beyond the three standard ones are not inherited, signals start
    // with their default handling and an empty mask, and the file-creation mask is 022 (not
    // the agent's own 077). `environment` entries ("NAME=value")
    // replace or add to the agent's environment for the child only. Answers null with errno set
    // when no process could be made or the program could not run.
    static std::shared_ptr<SpawnedProcess> Start(const std::vector<std::string>& argv, Output output, bool search,
                                                 const std::vector<std::string>& environment = {},
                                                 Errors errors = Errors::Inherit);
    // The same, but runs the program file open on `program` (execveat with AT_EMPTY_PATH), so
    // that what runs is that file whatever its path names meanwhile; argv[0] is only the name
    // the program is given. An interpreted program keeps that descriptor open, as its
    // interpreter reads the file through it.
    static std::shared_ptr<SpawnedProcess> StartFile(int program, const std::vector<std::string>& argv, Output output,
                                                     const std::vector<std::string>& environment = {},
                                                     Errors errors = Errors::Inherit);
    // The soft limit on open descriptors a started program gets, in place of the agent's own
    // (which the agent raises at its start): the one the agent started with. Until it is set,
    // a program keeps the agent's.
    static void SetChildDescriptorLimit(uint64_t soft);

    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Reads the first line of the piped output: at most `limit` bytes, up to and including the
    // first newline. False when the output ended before any byte. `giveUp`, when given, is
    // asked whenever no output has come for a tenth of a second; once it answers true the
    // read ends there (ReadLine and DiscardOutput alike).
    bool ReadLine(std::string& line, std::size_t limit, const std::function<bool()>& giveUp = nullptr);
    // Appends the rest of the piped output, to its end.
    void ReadAll(std::string& output);
    // Reads and drops the rest of the piped output, to its end.
    void DiscardOutput(const std::function<bool()>& giveUp = nullptr);
    // Closes our end of the pipe (a child still writing gets EPIPE).
    void CloseOutput();

    // True once the process has ended (it is then reaped and its status kept).
    bool HasEnded();
    // Waits for the end; answers the wait status, or -1 when waiting failed.
    int Wait();
    // Waits at most `timeout`; nothing when the process is still running then.
    boost::optional<int> WaitFor(std::chrono::milliseconds timeout);
    // Sends a signal while the process has not been reaped.
    void Signal(int signal);

private:
    SpawnedProcess(pid_t pid, int output) : m_pid(pid), m_output(output) {}
    // Start and StartFile: runs the file open on programFd when it is not -1, else argv[0].
    static std::shared_ptr<SpawnedProcess> launch(const std::vector<std::string>& argv, Output output,
                                                  const std::vector<std::string>& environment, Errors errors,
                                                  int programFd, bool search);
    // Reaps the process when it has ended (blocking when `block`); true when it has.
    bool reap(bool block);
    // Whether the piped output can be read without blocking; false once `giveUp` said so.
    bool awaitOutput(const std::function<bool()>& giveUp);
    // Reads the piped output to its end, handing each piece to `take`.
    template <typename Take>
    void readToEnd(Take take, const std::function<bool()>& giveUp = nullptr);

    const pid_t m_pid;
    int m_output;
    std::mutex m_mutex;
    boost::optional<int> m_status;
};

// The wait status in words: "exit status N", "signal N" or "waiting failed".
std::string DescribeWaitStatus(int status);

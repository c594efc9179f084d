// The stand-in's files under /run/dravik-mysql-util (a root-only directory), per server port:
// "port-<P>.lock", held while a read lock is held, and "port-<P>.log", the call log: one line
// per run, "<command> port=<P> exit=<status>", and one per lock holder's end,
// "release port=<P> reason=<unlock|unlock-failed|expired|server-gone|stopped>" (stopped: before
// it had the lock).
#pragma once

#include <string>

namespace mysqlutil {

// The state directory, made (mode 0700) when missing.
std::string StateDirectory();
std::string LockFile(int port);
std::string CallLogFile(int port);
// Appends one line (in one write) to the port's call log; failures are ignored. Runs for port 0
// (a socket-only server) are not logged.
void AppendCallLog(int port, const std::string& line);

}  // namespace mysqlutil

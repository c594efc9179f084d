// The global read lock that outlives the stand-in's run: --flock forks a holder process that
// keeps the locked session (detached from the caller's descriptors and session, its
// wait_timeout raised past the hold) until --unlock ends it, its server goes away, or a bounded
// hold time passes (HoldSeconds), so a crashed caller cannot leave a server locked. Taking the
// lock waits at most LockWaitSeconds for tables that a running write holds; each statement of
// the holder waits at most StatementTimeoutSeconds for its server, so the unlock of a server
// that stopped answering fails in bounded time. The holder is known to --unlock from before it
// asks for the lock: stopped while it waits, it cancels its request from a second session and
// ends without the lock.
#pragma once

#include <string>

#include "tools/mysqlutil/UtilOptions.h"

namespace mysqlutil {

// The exit status of an unlock that found the lock ended already (expired, its session closed
// by the server, its holder gone): the tables were unlocked before the caller asked.
const int kLockHadEnded = 3;
// The exit status of an unlock that found the lock never taken: its holder was stopped (or
// ended) while it waited for the lock, so the tables were not locked.
const int kLockNeverTaken = 4;

// Both answer the exit status (0 success, 1 failure, kLockHadEnded, kLockNeverTaken) and write
// what failed to `error`.
int FlushAndLock(const UtilOptions& options, const std::string& socketFile, std::string& error);
int UnlockTables(const UtilOptions& options, std::string& error);

}  // namespace mysqlutil

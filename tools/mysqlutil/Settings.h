// The stand-in's settings, from its environment: how long a read lock is held at most
// (KYT_MYSQL_UTIL_HOLD_SECONDS, default 600) and how long a session waits for a table lock
// before its statement fails (KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS, default 30; the session's
// lock_wait_timeout). For tests, KYT_MYSQL_UTIL_LOCK_WAIT_VARIABLE names the session variable
// set to bound lock waits in place of lock_wait_timeout (a name the server does not know
// stands for a server older than that variable).
#pragma once

#include <string>

namespace mysqlutil {

int HoldSeconds();
int LockWaitSeconds();
std::string LockWaitVariable();
// How long every session waits for any answer of its server (its read and write time-out):
// longer than a lock wait, so that only a server that stopped answering hits it.
int StatementTimeoutSeconds();
// How long an unlock waits for the holder to end: longer than the holder's own time-out.
int UnlockWaitSeconds();

}  // namespace mysqlutil

// The stand-in's settings, from its environment: how long a read lock is held at most
// (KYT_MYSQL_UTIL_HOLD_SECONDS, default 600) and how long a session waits for a table lock
// before its statement fails (KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS, default 30; the session's
// lock_wait_timeout).
#pragma once

namespace mysqlutil {

int HoldSeconds();
int LockWaitSeconds();

}  // namespace mysqlutil

// The global read lock that outlives the stand-in's run: --flock forks a holder process that
// keeps the locked session (detached from the caller's descriptors and session) until
// --unlock ends it, its server goes away, or a bounded hold time passes
// (KYT_MYSQL_UTIL_HOLD_SECONDS, default 600), so a crashed caller cannot leave a server locked.
#pragma once

#include <string>

#include "tools/mysqlutil/UtilOptions.h"

namespace mysqlutil {

// Both answer the exit status (0 success, 1 failure) and write what failed to `error`.
int FlushAndLock(const UtilOptions& options, const std::string& socketFile, std::string& error);
int UnlockTables(const UtilOptions& options, std::string& error);

}  // namespace mysqlutil

// The stand-in's commands that need only one session: flush, new password, the server
// program's directory; the bound on lock waits; and how the socket-only secondary server is
// found for port 0.
#pragma once

#include <string>

#include "tools/mysqlutil/UtilOptions.h"

namespace mysqlutil {

class ServerConnection;

// Sets the session's lock_wait_timeout to the stand-in's setting, so that a statement waiting
// for a table lock (behind a long write) fails after that time; false with `error`. A server
// that does not know the variable (before MySQL 5.5.3) waits without that bound: a warning
// on standard error says so, the answer is true and `bounded` (when given) false.
bool BoundLockWaits(ServerConnection& session, std::string& error, bool* bounded = nullptr);

// Each answers the exit status (0 success, 1 failure) and writes what failed to `error`.
int FlushTables(const UtilOptions& options, const std::string& socketFile, std::string& error);
int SetNewPassword(const UtilOptions& options, const std::string& socketFile, std::string& error);
int ServerProgramDirectory(const UtilOptions& options, const std::string& socketFile, std::string& directory,
                           std::string& error);
// The socket file of the calling agent's socket-only server; false with `error` when there is
// not exactly one.
bool FindSecondarySocket(std::string& socketFile, std::string& error);

}  // namespace mysqlutil

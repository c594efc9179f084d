// The stand-in's commands that need only one session: flush, new password, the server
// program's directory; and how the socket-only secondary server is found for port 0.
#pragma once

#include <string>

#include "tools/mysqlutil/UtilOptions.h"

namespace mysqlutil {

// Each answers the exit status (0 success, 1 failure) and writes what failed to `error`.
int FlushTables(const UtilOptions& options, const std::string& socketFile, std::string& error);
int SetNewPassword(const UtilOptions& options, const std::string& socketFile, std::string& error);
int ServerProgramDirectory(const UtilOptions& options, const std::string& socketFile, std::string& directory,
                           std::string& error);
// The socket file of the calling agent's socket-only server; false with `error` when there is
// not exactly one.
bool FindSecondarySocket(std::string& socketFile, std::string& error);

}  // namespace mysqlutil

// dravik-mysql-util stand-in: what the agent expects of the MySQL utility program, over
// libmariadb. One command per run:
//   --flush                 FLUSH TABLES
//   --flock                 FLUSH TABLES WITH READ LOCK, held after the run until --unlock
//   --unlock                ends the lock holder of the port, also one still waiting for the
//                           lock (none: failure; exit status 3 when the lock had ended before:
//                           expired, session closed, holder gone; 4 when it was never taken:
//                           the holder stopped or ended while it waited)
//   --new-pass PASSWORD     sets the password of every host entry of the user
//   --get-working-directory prints the directory of the running server's program
// with --user USER --pass PASSWORD --port PORT. Port 0 is the socket-only secondary server
// the calling agent started (its socket from KYT_MYSQL_UTIL_SOCKET, or from the command line
// of the agent's one mysqld child that skips networking). Exit status 0 success, 1 server or
// SQL failure, 2 usage. Only --get-working-directory writes to standard output: one line, the
// directory, or an empty line when it failed. Settings: see Settings.h.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>
#include <mysql.h>

#include "tools/mysqlutil/CallLog.h"
#include "tools/mysqlutil/LockHolder.h"
#include "tools/mysqlutil/ServerCommands.h"
#include "tools/mysqlutil/UtilOptions.h"

using namespace mysqlutil;

namespace {

int run(const UtilOptions& options, std::string& error) {
    std::string socketFile;
    if (options.port == 0 && !FindSecondarySocket(socketFile, error)) return 1;
    switch (options.command) {
    case Command::Flush: return FlushTables(options, socketFile, error);
    case Command::FlushLock: return FlushAndLock(options, socketFile, error);
    case Command::Unlock: return UnlockTables(options, error);
    case Command::NewPassword: return SetNewPassword(options, socketFile, error);
    case Command::GetWorkingDirectory: {
        std::string directory;
        const int status = ServerProgramDirectory(options, socketFile, directory, error);
        if (status == 0) std::cout << directory << std::endl;
        return status;
    }
    case Command::None: break;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    UtilOptions options;
    std::string error;
    if (!options.Parse(argc, argv, error)) {
        options.Scrub();
        std::cerr << "dravik-mysql-util: " << error << "\n"
                  << "usage: dravik-mysql-util (--flush | --flock | --unlock | --new-pass PASSWORD |\n"
                  << "       --get-working-directory) --user USER --pass PASSWORD --port PORT" << std::endl;
        return 2;
    }
    mysql_library_init(0, nullptr, nullptr);
    const int status = run(options, error);
    // The caller reads one line and tells a failure by the exit status.
    if (status != 0 && options.command == Command::GetWorkingDirectory) std::cout << std::endl;
    options.Scrub();
    mysql_library_end();
    if (status != 0) std::cerr << "dravik-mysql-util: " << CommandName(options.command) << ": " << error << std::endl;
    AppendCallLog(options.port, std::string(CommandName(options.command)) + " port=" + std::to_string(options.port) +
                                    " exit=" + std::to_string(status));
    return status;
}

// The command line of the MySQL utility stand-in: one command, the account and the port.
#pragma once

#include <string>

namespace mysqlutil {

enum class Command { None, Flush, FlushLock, Unlock, NewPassword, GetWorkingDirectory };

struct UtilOptions {
    Command command = Command::None;
    std::string newPassword;
    std::string user;
    std::string password;
    int port = -1;

    // Parses argv; false with `error` set on a usage fault. The password values in argv are
    // overwritten once copied, so they do not stay visible in the process's command line.
    bool Parse(int argc, char** argv, std::string& error);
    // Overwrites the copies of the passwords.
    void Scrub();
};

// The command's option name without the dashes ("flush", "flock", ...), for messages and the call log.
const char* CommandName(Command command);

}  // namespace mysqlutil

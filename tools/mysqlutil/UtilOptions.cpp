/*
 * Turns argv into one command with its account and port, and wipes password copies. Parse walks
 * the arguments once, stops at the first fault, and checks at the end that nothing needed is
 * missing. Passwords are first copied into the options and then zeroed in argv; the copies last
 * until the caller runs Scrub, which has to come after the last use of the passwords.
 */
#include "tools/mysqlutil/UtilOptions.h"

#include <cstring>

namespace mysqlutil {

namespace {

// Writes into the argument memory itself, which is what the system shows as the command line, so
// the value must have been copied before.
void overwrite(char* arg) { std::memset(arg, 0, std::strlen(arg)); }

// The bytes are zeroed before clear(), which only resets the length and would leave them in
// memory.
void scrub(std::string& s) {
    if (!s.empty()) ::explicit_bzero(&s[0], s.size());
    s.clear();
}

// The limit of five digits keeps std::stoi from overflowing: "99999" still converts and is then
// refused by the range check. `port` may have been changed even when the answer is false.
bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(text);
    return port <= 65535;
}

}  // namespace

const char* CommandName(Command command) {
    switch (command) {
    case Command::Flush: return "flush";
    case Command::FlushLock: return "flock";
    case Command::Unlock: return "unlock";
    case Command::NewPassword: return "new-pass";
    case Command::GetWorkingDirectory: return "get-working-directory";
    case Command::None: break;
    }
    return "none";
}

bool UtilOptions::Parse(int argc, char** argv, std::string& error) {
    bool haveUser = false, havePassword = false;
    // Compares with None and not with the new command, so giving the same command twice is refused
    // too.
    auto setCommand = [&](Command c) {
        if (command != Command::None) {
            error = "only one command may be given";
            return false;
        }
        command = c;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--flush" || arg == "--flock" || arg == "--unlock" || arg == "--get-working-directory") {
            const Command c = arg == "--flush"   ? Command::Flush
                              : arg == "--flock" ? Command::FlushLock
                              : arg == "--unlock" ? Command::Unlock
                                                  : Command::GetWorkingDirectory;
            if (!setCommand(c)) return false;
        } else if (arg == "--new-pass" || arg == "--user" || arg == "--pass" || arg == "--port") {
            if (!hasValue) {
                error = arg + " needs a value";
                return false;
            }
            // The next argument is taken as the value whatever it looks like: after "--pass", the
            // text "--flush" is a password and not a command. Advancing i keeps it from being
            // parsed again.
            char* value = argv[++i];
            if (arg == "--new-pass") {
                if (!setCommand(Command::NewPassword)) return false;
                newPassword = value;
                overwrite(value);
            } else if (arg == "--user") {
                user = value;
                haveUser = true;
            } else if (arg == "--pass") {
                password = value;
                havePassword = true;
                overwrite(value);
            } else if (!parsePort(value, port)) {
                error = "--port needs a number from 0 to 65535";
                return false;
            }
        } else {
            // Not echoed: a misplaced argument may be a password.
            error = "unknown argument in position " + std::to_string(i);
            return false;
        }
    }
    // Presence is tracked by flags, so an empty user or password is accepted, while a port still
    // at -1 was never given. The result is read from `error`, which the caller must therefore pass
    // in empty.
    if (command == Command::None) error = "no command given";
    else if (port < 0) error = "--port is missing";
    else if (!haveUser || !havePassword) error = "--user and --pass are needed";
    return error.empty();
}

// Leaves the command, user and port intact, so they can still be used for messages and the call
// log afterwards.
void UtilOptions::Scrub() {
    scrub(password);
    scrub(newPassword);
}

}  // namespace mysqlutil

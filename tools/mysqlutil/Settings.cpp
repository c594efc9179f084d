#include "tools/mysqlutil/Settings.h"

#include <cstdlib>

namespace mysqlutil {

namespace {

// A positive number of seconds from the environment (at most a year), else the default.
int seconds(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 && value <= 31536000 ? int(value) : fallback;
}

}  // namespace

int HoldSeconds() { return seconds("KYT_MYSQL_UTIL_HOLD_SECONDS", 600); }

int LockWaitSeconds() { return seconds("KYT_MYSQL_UTIL_LOCK_WAIT_SECONDS", 30); }

std::string LockWaitVariable() {
    const char* name = std::getenv("KYT_MYSQL_UTIL_LOCK_WAIT_VARIABLE");
    return name && *name ? name : "lock_wait_timeout";
}

int StatementTimeoutSeconds() { return LockWaitSeconds() + 10; }

int UnlockWaitSeconds() { return StatementTimeoutSeconds() + 20; }

}  // namespace mysqlutil

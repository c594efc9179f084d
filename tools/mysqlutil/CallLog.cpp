#include "tools/mysqlutil/CallLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mysqlutil {

std::string StateDirectory() {
    const std::string dir = "/run/dravik-mysql-util";
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

std::string LockFile(int port) { return StateDirectory() + "/port-" + std::to_string(port) + ".lock"; }

std::string CallLogFile(int port) { return StateDirectory() + "/port-" + std::to_string(port) + ".log"; }

void AppendCallLog(int port, const std::string& line) {
    if (port <= 0) return;
    const int fd = ::open(CallLogFile(port).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // Nothing to do: the log only helps tests.
    }
    ::close(fd);
}

}  // namespace mysqlutil

// kyt-agent: the backup agent's entry point.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "control/AgentMain.h"

namespace {

// A standard descriptor the agent was started without gets /dev/null, so that no socket or
// log file opened later takes its number and reaches the programs the agent runs.
void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // The lower ones are open, so the open takes this number.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
    }
}

}  // namespace

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    return AgentMain(argc, argv);
}

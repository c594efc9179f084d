#include "control/AgentMain.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "control/KytControl.h"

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

int AgentMain(int argc, char** argv, const std::function<void()>& prepare) {
    OpenClosedStandardDescriptors();
    if (::geteuid() != 0) {
        std::cerr << "The KYT Agent must be run as user root." << std::endl;
        return 1;
    }
    // Whatever the agent creates is root's alone unless it says otherwise; the programs it
    // runs get the usual 022 back (SpawnedProcess).
    ::umask(077);
    try {
        if (prepare) prepare();
        globalAgentInit(argc, argv);
        IKytControl::Instance->Run();
    } catch (const std::exception& e) {
        std::cerr << "Global Agent Exception (std::exception): " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "Global Agent Exception (unknown)." << std::endl;
        return 1;
    }
    return 0;
}

#include "control/AgentMain.h"

#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "control/KytControl.h"

int AgentMain(int argc, char** argv, const std::function<void()>& prepare) {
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

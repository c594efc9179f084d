// kyt-agent: the backup agent's entry point.
#include <iostream>
#include <unistd.h>

#include "control/KytControl.h"

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::cerr << "The KYT Agent must be run as user root." << std::endl;
        return 1;
    }
    try {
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

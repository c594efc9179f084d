#include "control/LinuxKytControl.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "control/AgentOptions.h"

void sigTermHandler(int) { BasicKytControl::RequestShutdown(); }

void LinuxKytControl::GetCommandLineOptions(po::options_description& desc) {
    desc.add_options()("unload,u", "unload driver")("service,s", "run as service");
}

void LinuxKytControl::GetConfigFileOptions(po::options_description& desc) {
    desc.add_options()("PidFile", po::value<std::string>(), "PID File")("LockFile", po::value<std::string>(), "LockFile");
}

int LinuxKytControl::HandleCmdlineOption(const po::options_description&, const std::string& name,
                                         const po::variable_value&) {
    if (name == "service") m_service = true;
    else if (name == "unload") m_unload = true;
    else return OptionNotMine;
    return OptionHandled;
}

int LinuxKytControl::HandleConfigOption(const po::options_description&, const std::string& name,
                                        const po::variable_value& value) {
    if (name == "PidFile") agentOpts->setPidFilePath(value.as<std::string>());
    else if (name == "LockFile") agentOpts->setLockFilePath(value.as<std::string>());
    else return OptionNotMine;
    return OptionHandled;
}

boost::filesystem::path LinuxKytControl::ExecutableLaunchPath() const {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) {
        std::fputs("Failed to get current working directory.", stderr);
        std::exit(1);
    }
    return boost::filesystem::path(buf) / "bin";
}

void LinuxKytControl::InitializeKyt() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = &sigTermHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    if (!agentOpts->checkDeveloperMode()) {
        std::fprintf(stderr, "Error: could not open device driver at: %s. Please run '/usr/bin/dravik-setup'.\n",
                     "/dev/qvl");
        std::exit(1);
    }
    if (m_service && ::daemon(1, 1) != 0) {
        std::fputs("Failed to set to background", stderr);
        std::exit(1);
    }
}

void LinuxKytControl::GlobalShutdown() {
    if (m_deviceFd >= 0) ::close(m_deviceFd);
}

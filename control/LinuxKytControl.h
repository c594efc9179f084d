// The Linux platform part of the control object: Linux options, launch path, start-up
// (signals, pid file, driver, change tracking, engine factory, service mode) and shutdown.
#pragma once

#include "control/KytControl.h"

class LinuxKytControl : public SimpleKytControl {
public:
    void GetCommandLineOptions(po::options_description& desc) override;
    void GetConfigFileOptions(po::options_description& desc) override;
    int HandleCmdlineOption(const po::options_description& desc, const std::string& name,
                            const po::variable_value& value) override;
    int HandleConfigOption(const po::options_description& desc, const std::string& name,
                           const po::variable_value& value) override;
    void InitializeRequestThread() override {}
    void ShutdownRequestThread() override {}
    void GlobalShutdown() override;
    boost::filesystem::path ExecutableLaunchPath() const override;

    void InitializeKyt() override;

private:
    int m_deviceFd = -1;
    bool m_service = false;
    bool m_unload = false;
};

void sigTermHandler(int);

// The Linux platform part of the control object: Linux options, launch path, start-up
// (signals, pid file, conflicting module, control device and driver, version check, change
// tracking, engine factory, service mode) and shutdown. Every host path, program and the few
// option values it reads are injectable, so start-up runs in tests against fake paths.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "control/KytControl.h"
#include "control/ModuleLoader.h"
#include "engine/ChangeTrackingFrontEnd.h"
#include "engine/QvlDriver.h"

// The host as the Linux start-up sees it.
struct LinuxControlHost {
    std::string controlDevice = qvl::ControlDevicePath;
    std::string procDir = "/proc";
    std::string procModules = "/proc/modules";
    std::string rmmod = "/sbin/rmmod";
    std::string moduleDirectory = KytModuleDirectory;
    FILE* err = stderr;  // where the start-up failures are written
    // Makes the change-tracking front end (the engine's, in the defaults).
    std::function<std::unique_ptr<IChangeTrackingFrontEnd>()> makeChangeTracking;
    // Creates and registers the Linux engine factory.
    std::function<void()> registerEngineFactory;
    // Enters the background: daemon(1, 1).
    std::function<int()> daemonize;
    // Installs the SIGPIPE and SIGTERM dispositions.
    bool installSignals = true;
};

// The host every LinuxKytControl starts from; an entry point may adjust it before the control
// object is built (the change-tracking front end and the engine factory are set here).
LinuxControlHost& LinuxControlDefaults();

// The option values the start-up reads.
struct LinuxStartupOptions {
    boost::filesystem::path pidFile = "/var/run/kyt.pid";
    bool developerMode = false;
};

class LinuxKytControl : public SimpleKytControl {
public:
    explicit LinuxKytControl(LinuxControlHost host = LinuxControlDefaults());
    ~LinuxKytControl() override;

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

    // Reads the options from agentOpts and runs the start-up; ends the process where the
    // start-up says so.
    void InitializeKyt() override;

    // The start-up itself: an exit status when the process must end with it, nothing when it
    // runs on.
    boost::optional<int> Startup(const LinuxStartupOptions& options);
    void UseOptions(const LinuxStartupOptions& options) { m_options = options; }

    virtual bool DriverDevPathExsist();
    virtual bool CreateDriveNode();
    virtual bool IsVelmorantLoaded();
    virtual bool UnloadVelmorant();
    virtual int Unload();
    virtual void LoadKYTModule();
    virtual void CloseDriver();
    virtual void OpenDriver();
    virtual void CheckDriver();
    virtual void CreatePid();
    virtual void UpdatePidFile();

    bool serviceFlag() const { return m_service; }
    bool unloadFlag() const { return m_unload; }
    bool driverOpen() const { return m_driver != nullptr; }
    IChangeTrackingFrontEnd* changeTracking() const { return m_changeTracking.get(); }

    // Thrown inside the start-up where the process must end; carries the exit status.
    struct Exit {
        int status;
    };

private:
    [[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    LinuxControlHost m_host;
    LinuxStartupOptions m_options;
    std::unique_ptr<qvl::ControlPort> m_driver;  // the device descriptor
    bool m_service = false;
    bool m_unload = false;
    std::unique_ptr<IChangeTrackingFrontEnd> m_changeTracking;
};

// The SIGTERM handler: moves the control object to shutting down, nothing else.
void sigTermHandler(int);

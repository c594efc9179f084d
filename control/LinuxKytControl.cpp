/*
 * Brings the agent up on Linux and takes it down again: pid file, kernel driver, change tracking
 * and the move to the background. Option handling only records flags and paths; Startup acts on
 * them later in a fixed order. A failing step prints its message through fail, which throws Exit;
 * Startup turns that into a status and InitializeKyt ends the process with it. System access that
 * varies goes through m_host, whose empty hooks the constructor fills. GlobalShutdown releases
 * tracking first and the driver last.
 */
#include "control/LinuxKytControl.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <openssl/err.h>

#include "common/Exceptions.h"
#include "common/RunProgram.h"
#include "common/TrustedPath.h"
#include "common/AgentOptions.h"
#include "engine/FilterInterface.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/LinuxQVLControl.h"
#include "engine/VolumeRoot.h"
#include "logging/EngineRegistration.h"
#include "logging/LogStreams.h"

namespace {
constexpr const char* ConflictingModule = "velmorant";
}

// Built on the first call and returned by reference, so a change made through it is seen by later
// callers. The other hooks stay as LinuxControlHost sets them until the constructor fills the
// empty ones.
LinuxControlHost& LinuxControlDefaults() {
    static LinuxControlHost host = [] {
        LinuxControlHost h;
        h.makeChangeTracking = [] { return std::unique_ptr<IChangeTrackingFrontEnd>(new FilterInterface(&check_shutdown)); };
        return h;
    }();
    return host;
}

// Does no more than change the atomic state, since locks, memory allocation and logging are not
// allowed in a signal handler.
void sigTermHandler(int) { BasicKytControl::RequestShutdown(); }

// Only hooks left empty get a default. makeChangeTracking gets none: empty means that Startup goes
// without change tracking.
LinuxKytControl::LinuxKytControl(LinuxControlHost host) : m_host(std::move(host)) {
    if (!m_host.err) m_host.err = stderr;
    // The arguments keep the working directory and the standard streams. ExecutableLaunchPath
    // reads the working directory, so a change to "/" would alter its answer.
    if (!m_host.daemonize) m_host.daemonize = [] { return ::daemon(1, 1); };
    if (!m_host.registerEngineFactory) {
        m_host.registerEngineFactory = [] {
            // Stale mounts are detached before the factory is registered, so no engine can be
            // created while they are still attached.
            DetachStaleVolumeMounts();
            EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>(new LinuxEngineFactory()));
        };
    }
}

LinuxKytControl::~LinuxKytControl() {
    // Cleared only if it still points at this object's front end, which is about to be destroyed;
    // a pointer set elsewhere is left alone.
    if (m_pChangeFilterInterface == m_changeTracking.get()) m_pChangeFilterInterface = nullptr;
}

void LinuxKytControl::GetCommandLineOptions(po::options_description& desc) {
    desc.add_options()("unload,u", "unload driver")("service,s", "run as service");
}

void LinuxKytControl::GetConfigFileOptions(po::options_description& desc) {
    desc.add_options()("PidFile", po::value<std::string>(), "PID File")("LockFile", po::value<std::string>(), "LockFile");
}

int LinuxKytControl::HandleCmdlineOption(const po::options_description&, const std::string& name,
                                         const po::variable_value&) {
    if (name == "service") {
        // Only noted here; the process goes to the background in Startup, after the configuration
        // and the driver have been checked.
        m_service = true;
        return OptionHandled;
    }
    if (name == "unload") {
        m_unload = true;
        return OptionHandled;
    }
    return OptionNotMine;
}

int LinuxKytControl::HandleConfigOption(const po::options_description&, const std::string& name,
                                        const po::variable_value& value) {
    if (name == "PidFile") {
        agentOpts->setPidFilePath(boost::filesystem::path(value.as<std::string>()));
        return OptionHandled;
    }
    if (name == "LockFile") {
        agentOpts->setLockFilePath(boost::filesystem::path(value.as<std::string>()));
        return OptionHandled;
    }
    return OptionNotMine;
}

// Derived from the working directory, not from the running program's own path: started in
// /opt/agent it answers /opt/agent/bin. BasicKytControl::BaseDirectory drops the last part again.
boost::filesystem::path LinuxKytControl::ExecutableLaunchPath() const {
    char buffer[4096];
    if (!::getcwd(buffer, sizeof buffer)) {
        std::fputs("Failed to get current working directory.", stderr);
        std::fflush(stderr);
        std::exit(1);
    }
    return boost::filesystem::path(buffer) / "bin";
}

// Takes printf-style arguments and does not return. Throwing instead of exiting lets destructors
// run and leaves the end of the process to InitializeKyt; callers must close raw descriptors
// before calling it.
void LinuxKytControl::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(m_host.err, format, args);
    va_end(args);
    std::fflush(m_host.err);
    throw Exit{1};
}

void LinuxKytControl::InitializeKyt() {
    LinuxStartupOptions options;
    if (agentOpts) {
        options.pidFile = agentOpts->getPidFilePath();
        options.developerMode = agentOpts->checkDeveloperMode();
    }
    // An empty result means the agent goes on running; a value, even 0 after a successful unload,
    // ends the process with that status.
    const boost::optional<int> status = Startup(options);
    if (status) {
        std::fflush(stdout);
        std::fflush(m_host.err);
        std::exit(*status);
    }
}

// Performs the start-up steps and returns a status instead of exiting. Only Exit is caught; other
// exceptions go to the caller.
boost::optional<int> LinuxKytControl::Startup(const LinuxStartupOptions& options) {
    m_options = options;
    // Comes before all else, so an unload neither touches the pid file nor installs signal
    // handlers.
    if (m_unload) return Unload();
    try {
        if (m_host.installSignals) {
            // Otherwise a write to a connection closed by the peer would kill the process;
            // ignored, the write fails with EPIPE and can be handled.
            std::signal(SIGPIPE, SIG_IGN);
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = &sigTermHandler;
            // System calls interrupted by SIGTERM are resumed where the kernel supports it,
            // instead of failing with EINTR in code that does not expect it.
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGTERM, &sa, nullptr);
            // The asynchronous I/O completion signal reaches only threads that wait for
            // completions (the block pipeline unblocks it while it runs); every thread
            // started from here on inherits the block.
            sigset_t completions;
            sigemptyset(&completions);
            sigaddset(&completions, SIGRTMIN);
            pthread_sigmask(SIG_BLOCK, &completions, nullptr);
        }
        // Developer mode runs without pid file, driver and change tracking, so m_driver and
        // m_changeTracking stay empty and later code must allow for that.
        if (!m_options.developerMode) {
            // First of the three, so that a second agent stops here before it can unload a module
            // or touch the driver of the running one.
            CreatePid();
            OpenDriver();
            CheckDriver();
            if (m_host.makeChangeTracking) {
                m_changeTracking = m_host.makeChangeTracking();
                // Cleared so that a value found after a failed init comes from init; if it is
                // still 0, the warning says "unknown error".
                errno = 0;
                if (m_changeTracking && !m_changeTracking->init()) {
                    // Saved before reset, whose clean-up may change errno.
                    const int e = errno;
                    m_changeTracking.reset();
                    LOG_WARN << "Change tracking is off: it could not open the driver's control device "
                             << m_host.controlDevice << ": " << (e ? std::strerror(e) : "unknown error")
                             << ". Every backup will be a full one.";
                }
            }
            // Set after the failure check, so it is null when tracking is off and does not point
            // at a destroyed front end.
            m_pChangeFilterInterface = m_changeTracking.get();
        }
        if (m_host.registerEngineFactory) m_host.registerEngineFactory();
        if (m_service) {
            if (m_host.daemonize() != 0) {
                std::fputs("Failed to set to background", m_host.err);
                std::fflush(m_host.err);
                throw Exit{1};
            }
            // daemon() forks and the parent exits, so the pid written by CreatePid belongs to a
            // process that is gone; the child writes its own.
            UpdatePidFile();
        }
        // Left until after the fork, because only the calling thread exists in the child and a
        // thread started earlier would be lost.
        if (m_changeTracking) m_changeTracking->StartProcessing();
    } catch (const Exit& e) {
        return e.status;
    }
    return boost::none;
}

// A driver that cannot be opened counts as already unloaded and gives 0. Otherwise the ioctl's
// result becomes the exit status of the process.
int LinuxKytControl::Unload() {
    m_driver = qvl::Driver().Open();
    if (!m_driver) return 0;
    int32_t zero = 0;
    const int result = m_driver->Ioctl(qvl::SNAP_IOC_UNLOAD, &zero);
    if (result == 0) ::sync();
    return result;
}

// Refuses to start if the pid file names another live process, then claims the file. Empty,
// malformed and outdated contents are overwritten; a file that cannot be opened or read stops the
// start-up.
void LinuxKytControl::CreatePid() {
    const std::string path = m_options.pidFile.string();
    struct stat st;
    // lstat succeeds even for a dangling link, so a link is looked at and refused here instead of
    // passing for a missing file.
    if (::lstat(path.c_str(), &st) == 0) {
        // Not through a link, and a FIFO does not hold the start up.
        std::string why;
        // Another user's file is never taken for the agent's (PidFile may name a directory a
        // user can write).
        const int fd = OpenRegularFile(path, O_RDONLY, 0, false, why, true);
        if (fd < 0 && errno == EISDIR) fail("Unable to read pid file: %s\n", why.c_str());
        if (fd < 0) fail("Could not open pid file at `%s' for reading: %s\n", path.c_str(), why.c_str());
        FILE* f = ::fdopen(fd, "r");
        if (!f) {
            // Saved first because close may overwrite errno before the message is built.
            const int e = errno;
            ::close(fd);
            fail("Could not open pid file at `%s' for reading: %s\n", path.c_str(), std::strerror(e));
        }
        char line[1024];
        errno = 0;
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        // A null result is not always an error: an empty file ends without ferror, leaves the text
        // empty and is treated as stale.
        if (!got && std::ferror(f)) {
            const int e = errno;
            std::fclose(f);
            fail("Unable to read pid file: %s\n", std::strerror(e));
        }
        std::fclose(f);
        // Without a mounted /proc the lookup further down would find no entry, and a running agent
        // would be taken for a dead one.
        if (::stat(m_host.procDir.c_str(), &st) != 0)
            fail("Could not access /proc files system, is /proc mounted?\n");

        // The text, without the blanks and line ends around it, must be a process id;
        // anything else is a stale file and is overwritten.
        std::string text = got ? line : "";
        const auto blank = " \t\r\n\v\f";
        text.erase(0, text.find_first_not_of(blank) == std::string::npos ? text.size() : text.find_first_not_of(blank));
        // On an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the call stays
        // valid. " 4321 \n" has become "4321" by here.
        text.erase(text.find_last_not_of(blank) + 1);
        long pid = 0;
        // Ten digits are enough for INT_MAX, 2147483647, and longer texts are dropped before
        // conversion. "4294967296" passes this test and fails the range check below.
        bool valid = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
        if (valid) {
            pid = std::strtol(text.c_str(), nullptr, 10);
            valid = pid > 0 && pid <= INT_MAX;
        }
        if (!valid) {
            LOG_WARN << "The pid file " << path << " names no process; it is stale and is overwritten.";
        } else if (pid != ::getpid()) {
            // Built from the number, not the text, so "0042" looks for /proc/42. The agent's own
            // pid is excluded, since its entry exists in any case.
            const std::string proc = m_host.procDir + "/" + std::to_string(pid);
            if (::stat(proc.c_str(), &st) == 0) fail("Agent appears to be already running at pid: %s\n", text.c_str());
        }
    }
    UpdatePidFile();
}

// Writes the current pid and fails the start-up on any error. It runs once from CreatePid and
// again after the move to the background.
void LinuxKytControl::UpdatePidFile() {
    const std::string path = m_options.pidFile.string();
    const int pid = ::getpid();
    // A link, anything but a regular file, or another user's file in its place is refused, never
    // followed or emptied.
    std::string why;
    const int fd = OpenRegularFile(path, O_RDWR | O_CREAT, 0644, true, why, true);
    if (fd < 0) fail("Could not open pid file at `%s' for writing: %s\n", path.c_str(), why.c_str());
    const std::string text = std::to_string(pid);
    const char* p = text.data();
    std::size_t left = text.size();
    // write may store only part of the text, so the loop goes on with the rest. An interrupted
    // call is repeated, while a result of 0 is reported as EIO because retrying it could loop for
    // ever.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            fail("Could not open pid file at `%s' for writing: %s\n", path.c_str(), std::strerror(e));
        }
        p += n;
        left -= std::size_t(n);
    }
    // Some file systems report a failed write only on close, so this result counts as well.
    if (::close(fd) != 0)
        fail("Could not open pid file at `%s' for writing: %s\n", path.c_str(), std::strerror(errno));
}

bool LinuxKytControl::IsVelmorantLoaded() {
    std::ifstream in(m_host.procModules);
    if (!in.is_open()) {
        // Without a module list the kernel has no loadable modules, so none is loaded.
        struct stat st;
        if (::stat(m_host.procModules.c_str(), &st) != 0 && errno == ENOENT) return false;
        throw AgentException("Could not open /proc/modules for reading.", "IsVelmorantLoaded", __LINE__);
    }
    std::string line;
    while (std::getline(in, line)) {
        // The module name is the first word of a line, and the whole word is compared: "velmorant
        // 16384 0" matches, "velmorant_x 16384 0" does not.
        const std::string first = line.substr(0, line.find_first_of(" \t"));
        if (first == ConflictingModule) return true;
    }
    return false;
}

bool LinuxKytControl::UnloadVelmorant() {
    if (!IsVelmorantLoaded()) return true;
    std::fputs("WARNING: KYT 3.0 agent can not be used with Dravik Larkspan. The agents driver will be unloaded.\n",
               m_host.err);
    std::fputs("WARNING: attempting to unload velmorant.\n\n", m_host.err);
    std::fflush(m_host.err);
    std::string output;
    int status = 0;
    // The exit status is not used; reading the module list again afterwards decides whether the
    // module is gone.
    runProgram({m_host.rmmod, ConflictingModule}, output, status);
    return !IsVelmorantLoaded();
}

bool LinuxKytControl::DriverDevPathExsist() {
    struct stat st;
    return ::stat(m_host.controlDevice.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool LinuxKytControl::CreateDriveNode() {
    if (DriverDevPathExsist()) return true;
    // The node gives access to its owner alone. If something other than a character device already
    // has this path, mknod fails with EEXIST and the caller reports it.
    return ::mknod(m_host.controlDevice.c_str(), S_IFCHR | 0600,
                   makedev(qvl::ControlDeviceMajor, qvl::ControlDeviceMinor)) == 0;
}

// Tries three searches in turn and loads what the first successful one put into name; later
// searches are not run once one returns 0.
void LinuxKytControl::LoadKYTModule() {
    std::vector<char> name(ModuleNameBufferSize, '\0');
    const char* dir = m_host.moduleDirectory.c_str();
    if (findMD5Module(dir, name.data(), ModuleNameBufferSize, KytModuleName) != 0 &&
        findWMQModule(dir, name.data(), ModuleNameBufferSize, KytModuleName) != 0 &&
        findCustomModule(dir, name.data(), ModuleNameBufferSize, KytModuleName) != 0)
        throw AgentException("Could not find suitable kyt module for your system.", "LoadKYTModule", __LINE__);
    const int force = isProcVersion24();
    // Only a positive result is thrown here; after any other, the second open in OpenDriver
    // decides whether the driver is usable.
    if (loadModule(dir, name.data(), force, KytModuleName) > 0)
        throw AgentException("An error occurred while loading the kyt module, please check your system logs.",
                             "LoadKYTModule", __LINE__);
}

// Removes the conflicting module, makes sure of the device node and opens the driver, in that
// order. On return m_driver is set, which CheckDriver relies on; all failures leave as an Exit.
void LinuxKytControl::OpenDriver() {
    try {
        if (!UnloadVelmorant()) fail("Error: could not unload velmorant.\n");
        if (!CreateDriveNode())
            fail("Error: could not create kyt driver device node (%d,%d) at '%s'.\n", qvl::ControlDeviceMajor,
                 qvl::ControlDeviceMinor, m_host.controlDevice.c_str());
        m_driver = qvl::Driver().Open();
        // The module is loaded only when the first open fails, so a driver already in the kernel
        // is used as it is.
        if (!m_driver) {
            LoadKYTModule();
            m_driver = qvl::Driver().Open();
        }
    } catch (const std::exception& e) {
        LOG_ERROR << e.what();
        throw Exit{1};
    }
    if (!m_driver)
        fail("Error: could not open device driver at: %s. Please run '/usr/bin/dravik-setup'.\n",
             m_host.controlDevice.c_str());
}

void LinuxKytControl::CheckDriver() {
    qvl::driver_version_request request;
    std::memset(&request, 0, sizeof request);
    const int result = m_driver->Ioctl(qvl::SNAP_IOC_GET_VERSION, &request);
    if (result < 0) fail("Error: could not get module version, please upgrade your qvl kernel module.\n");
    if (result > 0)
        fail("Error: an error occurred while getting qvl kernel module version, please check logs and try again.\n");
    // Both numbers must match exactly, so a newer minor version is refused just like an older one.
    if (request.major == static_cast<uint64_t>(qvl::RequiredMajorVersion) &&
        request.minor == static_cast<uint64_t>(qvl::RequiredMinorVersion))
        return;
    fail("Error: driver version mismatch, please install driver version %d.%d to continue.\n",
         qvl::RequiredMajorVersion, qvl::RequiredMinorVersion);
}

void LinuxKytControl::CloseDriver() { m_driver.reset(); }

// Stops the front end before clearing the shared pointer and destroying it. The guard lets this
// run when tracking was never set up, as in developer mode.
void LinuxKytControl::GlobalShutdown() {
    if (m_changeTracking) {
        m_changeTracking->StopProcessing();
        m_pChangeFilterInterface = nullptr;
        m_changeTracking.reset();
    }
    LinuxQVLControl::RetryFailedStops();
    ERR_free_strings();
    // Last, so the driver stays open while tracking stops and failed stops are retried.
    CloseDriver();
}

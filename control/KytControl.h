// The process's control object: option handling, the state machine, the main loop and the
// orderly shutdown. BasicKytControl holds what every platform shares and forwards the rest
// to its platform part (a SimpleKytControl).
#pragma once

#include <atomic>
#include <istream>
#include <memory>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/program_options.hpp>
#include <boost/thread/mutex.hpp>

namespace po = boost::program_options;

class IKytControl {
public:
    virtual ~IKytControl() = default;
    virtual void GetCommandLineOptions(po::options_description& desc) = 0;
    virtual void GetConfigFileOptions(po::options_description& desc) = 0;
    virtual int HandleCmdlineOption(const po::options_description& desc, const std::string& name,
                                    const po::variable_value& value) = 0;
    virtual int HandleConfigOption(const po::options_description& desc, const std::string& name,
                                   const po::variable_value& value) = 0;
    virtual void InitializeRequestThread() = 0;
    virtual void ShutdownRequestThread() = 0;
    virtual void Run() = 0;
    virtual void CheckShutdown() = 0;
    virtual void GlobalShutdown() = 0;
    virtual boost::filesystem::path ExecutableLaunchPath() const = 0;

    static IKytControl* Instance;
};

class IKytSimpleInit {
public:
    virtual ~IKytSimpleInit() = default;
    virtual void InitializeKyt() = 0;
};

class IKytCommandLineInit {
public:
    virtual ~IKytCommandLineInit() = default;
    virtual void InitializeKyt(int argc, char** argv) = 0;
};

// Base of every platform part.
class SimpleKytControl : public IKytControl, public IKytSimpleInit {
public:
    void Run() override {}
    void CheckShutdown() override {}
};

// Results of the option handlers.
enum { OptionNotMine = 0, OptionHandled = 1, OptionHandledExit = 2 };

// Control states.
enum { StateConstructed = 1, StateInitialised = 2, StateShuttingDown = 4, StateShutDown = 5 };

class BasicKytControl : public IKytControl, public IKytCommandLineInit {
public:
    explicit BasicKytControl(std::unique_ptr<SimpleKytControl> platform);
    ~BasicKytControl() override;

    void GetCommandLineOptions(po::options_description& desc) override;
    void GetConfigFileOptions(po::options_description& desc) override;
    int HandleCmdlineOption(const po::options_description& desc, const std::string& name,
                            const po::variable_value& value) override;
    int HandleConfigOption(const po::options_description& desc, const std::string& name,
                           const po::variable_value& value) override;
    void InitializeRequestThread() override;
    void ShutdownRequestThread() override;
    void Run() override;
    void CheckShutdown() override;
    void GlobalShutdown() override;
    boost::filesystem::path ExecutableLaunchPath() const override;

    void InitializeKyt(int argc, char** argv) override;
    boost::filesystem::path BaseDirectory() const;

    // The state lives outside the object so a late SIGTERM never touches freed memory.
    static int GetState() { return s_state.load(); }
    static void SetState(int state) { s_state.store(state); }
    // Signal-safe: moves a constructed or initialised agent to shutting down; later states stay.
    static void RequestShutdown() noexcept;

    // Parse and handle a command line or a configuration text; exceptions carry the parse errors.
    // ApplyCommandLine answers whether the process must end (help, version).
    bool ApplyCommandLine(int argc, char** argv, po::options_description& desc);
    void ApplyConfigFile(std::istream& in);

protected:
    // Builds the listener on the main loop, which Run then serves until it runs dry; a failure
    // here is a failure to start. Tests put another loop body in its place.
    virtual std::shared_ptr<void> MakeListener(const std::shared_ptr<boost::asio::io_context>& io);

private:
    void ParseCommandLine(int argc, char** argv);
    void ParseConfigFile();
    // The orderly shutdown, then the end of the process with `status`.
    [[noreturn]] void EndProcess(int status);

    boost::mutex m_mutex;
    std::unique_ptr<SimpleKytControl> m_platform;
    po::variables_map m_cmdlineVars;
    po::variables_map m_configVars;

    static std::atomic<int> s_state;
    static_assert(std::atomic<int>::is_always_lock_free, "the state is stored from a signal handler");
};

// Raises the soft limit on open descriptors to the hard limit, at most
// kMaxRaisedDescriptorLimit, and logs the figures at debug level. Programs the agent runs get
// the starting limit back.
constexpr unsigned long kMaxRaisedDescriptorLimit = 65536;
void RaiseDescriptorLimit();

// Throws ShutdownException once shutdown has begun (or when there is no control object).
void check_shutdown();

void global_terminate_handler();
void global_unexpected_handler();

// Builds the control object around the platform part and initialises it.
void globalAgentInit(int argc, char** argv);

// The release string: "major.minor.patch build N".
std::string KytReleaseString();

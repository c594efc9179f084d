/*
 * Starts the agent, runs its network loop and ends the process. globalAgentInit wraps the Linux
 * platform part in a BasicKytControl, publishes it as Instance and initialises it: command line
 * first, then configuration file, then logging and platform start-up. Option names not handled
 * here are passed to the platform part. Run serves the listener until the loop returns or throws,
 * then EndProcess tears everything down and deletes the object. The static atomic state ties this
 * together: RequestShutdown advances it, and check_shutdown turns it into an exception in the
 * working code.
 */
#include "control/KytControl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <sys/resource.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "channel/OpenSslUtil.h"
#include "common/Exceptions.h"
#include "common/PathConvert.h"
#include "common/SpawnedProcess.h"
#include "common/TrustedPath.h"
#include "common/AgentOptions.h"
#include "control/Listener.h"
#include "control/LinuxKytControl.h"
#include "engine/FileExclusionHandler.h"
#include "engine/SessionBackupStore.h"
#include "logging/EngineRegistration.h"
#include "pipeline/AsyncBackup.h"

namespace fs = boost::filesystem;

namespace {

const char* const kPrefix = "(Dravik KYT Agent) ";

// "Dec 17 2026" and "04:49:00" as "2026/12/17 04:49:00".
std::string buildDateTime() {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string date = __DATE__;
    // Each name takes three characters, so the offset gives the month: "Dec" is found at 33, and
    // 33 / 3 + 1 = 12.
    const int month = int(std::string(months).find(date.substr(0, 3)) / 3) + 1;
    char buf[32];
    // __DATE__ pads a one-digit day with a blank, which atoi skips: " 7" becomes 7 and is printed
    // as "07".
    std::snprintf(buf, sizeof buf, "%s/%02d/%02d %s", date.substr(7, 4).c_str(), month,
                  std::atoi(date.substr(4, 2).c_str()), __TIME__);
    return buf;
}

// Strict unsigned parse: digits only (no sign), within `max`.
unsigned long long parseUnsigned(const std::string& key, const std::string& text, unsigned long long max) {
    // Checked by hand because strtoull itself accepts leading blanks and a sign, and would turn
    // "-1" into a huge positive number.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = digits ? std::strtoull(text.c_str(), &end, 10) : 0;
    // ERANGE catches numbers too large for the type itself, the comparison those too large for the
    // setting: with a 32-bit maximum, "4294967296" parses well and is refused here.
    if (!digits || errno == ERANGE || v > max)
        throw std::runtime_error("the argument ('" + text + "') for option '" + key + "' is invalid");
    return v;
}

// Debug mode keys: any value but an explicit false turns the mode on.
bool modeWanted(const std::string& text) {
    std::string v;
    // Lower-casing makes "False" and "OFF" count as false. The cast is needed because tolower is
    // undefined for negative char values.
    for (char c : text) v += char(std::tolower(static_cast<unsigned char>(c)));
    return !(v == "false" || v == "0" || v == "no" || v == "off");
}

}  // namespace

IKytControl* IKytControl::Instance = nullptr;
std::atomic<int> BasicKytControl::s_state{StateConstructed};

std::string KytReleaseString() { return std::string(KYT_RELEASE_STRING) + " build " + KYT_BUILD_NUMBER; }

BasicKytControl::BasicKytControl(std::unique_ptr<SimpleKytControl> platform) : m_platform(std::move(platform)) {
    SetState(StateConstructed);
}

BasicKytControl::~BasicKytControl() = default;

// Runs inside the SIGTERM handler, so it uses nothing but the lock-free atomic. When the exchange
// fails, s is reloaded with the current state and the condition is tested again; a state of 4 or 5
// ends the loop unchanged, so a late signal cannot move a finished shutdown backwards.
void BasicKytControl::RequestShutdown() noexcept {
    int s = s_state.load();
    while ((s == StateConstructed || s == StateInitialised) && !s_state.compare_exchange_weak(s, StateShuttingDown)) {
    }
}

void BasicKytControl::GetCommandLineOptions(po::options_description& desc) {
    desc.add_options()
        ("help,h", "produce help message")
        ("config,c", po::value<std::string>(), "use specified config file")
        ("version,v", "display version information")
        ("recovery,r", "run in recovery mode")
        ("developer,x", "run in developer mode");
    m_platform->GetCommandLineOptions(desc);
}

void BasicKytControl::GetConfigFileOptions(po::options_description& desc) {
    // Unsigned numbers and the debug-mode switches are taken as text and checked here,
    // so "-1" is refused and "Debug = false" can leave the mode off.
    desc.add_options()
        ("LogDir", po::value<std::string>(), "Log Directory")
        ("BindTo", po::value<std::string>(), "Ip Address to Connect to")
        ("LocalPort", po::value<std::string>(), "Local Port")
        ("Debug", po::value<std::string>(), "User debug agent mode")
        ("AsioTraceAfter", po::value<std::string>(), "Trace asio calls after a given block number")
        ("Timeout", po::value<long>(), "Network connection read timeout")
        ("MaximumNetworkConnections", po::value<std::string>(), "Maximum simultaneous network connections")
        ("IPAuthentication", po::value<bool>(), "IP Authentication")
        ("LogFileMaxBytes", po::value<std::string>(), "Max log file size (in bytes) before creating new file")
        ("RecoveryMode", po::value<bool>(), "Recovery Mode")
        ("DebugDeveloperMode", po::value<std::string>(), "Developer debug mode")
        ("DebugBlockMode", po::value<std::string>(), "Block transfer debug mode")
        ("DebugVerifyBitmapMode", po::value<bool>(), "Verify bitmap debug mode");
    m_platform->GetConfigFileOptions(desc);
}

int BasicKytControl::HandleCmdlineOption(const po::options_description& desc, const std::string& name,
                                         const po::variable_value& value) {
    if (name == "help") {
        std::cout << desc << std::endl;
        return OptionHandledExit;
    }
    // Acknowledged here and nothing more; ParseConfigFile fetches the value from m_cmdlineVars
    // later.
    if (name == "config") return OptionHandled;
    if (name == "version") {
        std::cout << kPrefix << "version " << KytReleaseString() << " " << buildDateTime() << std::endl;
        return OptionHandledExit;
    }
    if (name == "recovery") {
        std::cout << kPrefix << "Running in recovery mode!" << std::endl;
        agentOpts->enableRecoveryMode(true);
        return OptionHandled;
    }
    if (name == "developer") {
        std::cout << kPrefix << "Running in developer mode!" << std::endl;
        agentOpts->enableDeveloperMode(true);
        return OptionHandled;
    }
    // A name the platform does not know either comes back as OptionNotMine, which ApplyCommandLine
    // treats like a handled one.
    return m_platform->HandleCmdlineOption(desc, name, value);
}

int BasicKytControl::HandleConfigOption(const po::options_description& desc, const std::string& name,
                                        const po::variable_value& value) {
    AgentOptions& o = *agentOpts;
    if (name == "LogDir") {
        fs::path p = larkspan::framework::ConvertToPath(value.as<std::string>());
        // A relative directory is taken from the configuration directory, not the working
        // directory: "logs" becomes <conf dir>/logs.
        o.setLogDir(p.is_absolute() ? p : o.getConfDir() / p);
    } else if (name == "BindTo") {
        o.setNetworkListenIP(value.as<std::string>());
    } else if (name == "LocalPort") {
        o.setNetworkLocalPort(value.as<std::string>());
    } else if (name == "Debug") {
        std::cout << kPrefix << "Running in user debug mode!" << std::endl;
        o.enableUserDebugMode(modeWanted(value.as<std::string>()));
    } else if (name == "AsioTraceAfter") {
        o.setAsioTraceAfter(parseUnsigned(name, value.as<std::string>(), std::numeric_limits<unsigned long>::max()));
    } else if (name == "Timeout") {
        o.setNetworkRecvTimeout(value.as<long>());
    } else if (name == "MaximumNetworkConnections") {
        const auto n = parseUnsigned(name, value.as<std::string>(), std::numeric_limits<unsigned long>::max());
        std::cout << kPrefix << "Maximum network connections: " << n << std::endl;
        o.setNetworkConnectionsMax(n);
    } else if (name == "IPAuthentication") {
        o.setIPAuthentication(value.as<bool>());
    } else if (name == "LogFileMaxBytes") {
        // The maximum passed to parseUnsigned is that of unsigned int, so the narrowing cast
        // cannot lose digits: 4294967295 passes and the next number is refused.
        o.setLogFileRolloverBytes(
            unsigned(parseUnsigned(name, value.as<std::string>(), std::numeric_limits<unsigned int>::max())));
    } else if (name == "RecoveryMode") {
        std::cout << kPrefix << "Running in recovery mode!" << std::endl;
        o.enableRecoveryMode(value.as<bool>());
    } else if (name == "DebugDeveloperMode") {
        std::cout << kPrefix << "Running in developer mode!" << std::endl;
        o.enableDeveloperMode(modeWanted(value.as<std::string>()));
    } else if (name == "DebugBlockMode") {
        std::cout << kPrefix << "Running in debug block mode!" << std::endl;
        o.enableDebugBlockMode(modeWanted(value.as<std::string>()));
    } else if (name == "DebugVerifyBitmapMode") {
        std::cout << kPrefix << "Running in debug verify bitmap mode!" << std::endl;
        o.enableDebugVerifyBitmapMode(value.as<bool>());
    } else {
        return m_platform->HandleConfigOption(desc, name, value);
    }
    return OptionHandled;
}

void BasicKytControl::InitializeRequestThread() { m_platform->InitializeRequestThread(); }
void BasicKytControl::ShutdownRequestThread() { m_platform->ShutdownRequestThread(); }
fs::path BasicKytControl::ExecutableLaunchPath() const { return m_platform->ExecutableLaunchPath(); }

// Strips the program name and then a "bin" directory, if there is one. With the Linux part, which
// answers <working directory>/bin, a start in /srv/agent gives /srv/agent. A start in
// /srv/agent/bin gives /srv/agent/bin/bin, whose parent is named "bin", so the result is
// /srv/agent again.
fs::path BasicKytControl::BaseDirectory() const {
    const fs::path parent = ExecutableLaunchPath().parent_path();
    return parent.filename() == "bin" ? parent.parent_path() : parent;
}

bool BasicKytControl::ApplyCommandLine(int argc, char** argv, po::options_description& desc) {
    GetCommandLineOptions(desc);
    // Throws on an unknown option or a missing value; ParseCommandLine reports that and ends the
    // process.
    po::store(po::parse_command_line(argc, argv, desc), m_cmdlineVars);
    po::notify(m_cmdlineVars);
    // An exit request does not stop the loop: with -v and -h both given, the help and then the
    // version are printed before the caller ends the process.
    bool exitAfter = false;
    for (const auto& entry : m_cmdlineVars)  // a std::map: ascending by name
        if (HandleCmdlineOption(desc, entry.first, entry.second) == OptionHandledExit) exitAfter = true;
    return exitAfter;
}

void BasicKytControl::ApplyConfigFile(std::istream& in) {
    po::options_description desc("Config file options", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    GetConfigFileOptions(desc);
    // The true argument lets unregistered keys through the parser; store then skips them, so an
    // unknown key in the file is ignored and does not reach HandleConfigOption.
    po::store(po::parse_config_file(in, desc, true), m_configVars);
    po::notify(m_configVars);
    for (const auto& entry : m_configVars) HandleConfigOption(desc, entry.first, entry.second);
}

// Returns only when start-up should go on. Help, version and a parse error all end the process
// here with status 1.
void BasicKytControl::ParseCommandLine(int argc, char** argv) {
    po::options_description desc("Command line options", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    try {
        if (ApplyCommandLine(argc, argv, desc)) std::exit(1);
    } catch (const std::exception& e) {
        std::cout << kPrefix << "Error parsing command line options: " << e.what() << std::endl;
        std::cerr << desc << std::endl;
        std::exit(1);
    } catch (...) {
        std::cout << kPrefix << "Error parsing command line options: " << "unknown" << std::endl;
        std::cerr << desc << std::endl;
        std::exit(1);
    }
}

// Must run after ParseCommandLine, whose stored options say whether a file was named. Messages go
// to standard output because logging is not initialised until the configuration has been read.
void BasicKytControl::ParseConfigFile() {
    try {
        const bool named = m_cmdlineVars.count("config") > 0;
        if (named) agentOpts->setConfFile(larkspan::framework::ConvertToPath(m_cmdlineVars["config"].as<std::string>()));
        const fs::path file = agentOpts->getConfFile();
        std::cout << kPrefix << "Loading configuration file: " << file.string() << std::endl;
        // What the file says the agent does as root: only root may have been able to write it.
        // It is read from the descriptor its judgement opened.
        TrustedFile opened = OpenTrustedFile(file);
        const PathJudgement& judged = opened.judgement();
        if (judged.trust == PathTrust::Untrusted) {
            // Two different refusals share the Untrusted verdict: a nonzero error means the open
            // itself failed, zero means the file was judged unacceptable and the reason explains
            // why.
            if (opened.error() != 0)
                throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(opened.error()));
            throw std::runtime_error("refusing to read " + file.string() + ": " + judged.reason);
        }
        // Only the default file may be missing; a named one must be readable.
        if (named && judged.trust == PathTrust::Missing)
            throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(ENOENT));
        // Stays empty when the default file is missing. The empty text then parses to no settings,
        // and the defaults in agentOpts stand.
        std::string text;
        if (opened.open() && !opened.Read(text))
            throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
        std::istringstream in(text);
        ApplyConfigFile(in);
    } catch (const std::exception& e) {
        std::cout << kPrefix << "Error parsing config file: " << e.what() << std::endl;
        std::exit(1);
    } catch (...) {
        std::cout << kPrefix << "Error parsing config file: " << "(unknown)" << std::endl;
        std::exit(1);
    }
}

// Does its work once: in any state but constructed it returns at once. The steps depend on their
// order, since option handlers write to agentOpts and logging and the platform part read what they
// wrote.
void BasicKytControl::InitializeKyt(int argc, char** argv) {
    if (GetState() != StateConstructed) return;
    // Installed first so that an uncaught exception in the steps below is already reported with
    // its text.
    std::set_terminate(&global_terminate_handler);

    agentOpts.reset(new AgentOptions(BaseDirectory()));
    if (argc >= 1 && argv) ParseCommandLine(argc, argv);
    // These settings are applied after the command line's. With -r given and RecoveryMode = false
    // in the file, enableRecoveryMode is called with true and then with false.
    ParseConfigFile();

    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ossl::Initialize();
    // Comes after the configuration, which can change the log directory and file size, and before
    // the platform start-up, which already writes log messages.
    EngineRegistration::Instance().InitializeLogging();
    // Picks the argument-less InitializeKyt of the platform part. It may end the process itself,
    // for example after an unload or when the driver cannot be opened.
    dynamic_cast<IKytSimpleInit&>(*m_platform).InitializeKyt();
    async_backup::pfn_check_shutdown = &check_shutdown;
    FileExclusionHandler::pfn_check_shutdown = &check_shutdown;

    // A SIGTERM during start-up is kept: only a still-constructed agent becomes initialised.
    int expected = StateConstructed;
    // If the state is already 4, the exchange fails and leaves it, and the first check_shutdown
    // call throws.
    s_state.compare_exchange_strong(expected, StateInitialised);
}

// The shared_ptr<void> hides the listener's type but remembers how to destroy an accept_handler,
// so Run can own it without knowing what it is.
std::shared_ptr<void> BasicKytControl::MakeListener(const std::shared_ptr<boost::asio::io_context>& io) {
    return std::make_shared<accept_handler>(*this, io);
}

// Does not return: every path past the first check ends in EndProcess. That check refuses a merely
// constructed agent but lets one pass that was told to stop during start-up.
void BasicKytControl::Run() {
    if (GetState() == StateConstructed) throw std::runtime_error("kyt run when not initialized");
    LOG_INFO << "Starting kyt agent " << KytReleaseString();
    LOG_DEBUG << "mainLoop";
    RaiseDescriptorLimit();
    // A listener that could not start ends the agent with status 0; a loop that fails once it
    // runs ends it with 1, so that a service manager starts it again.
    int status = 0;
    bool listening = false;
    try {
        auto io = std::make_shared<boost::asio::io_context>();
        std::shared_ptr<void> listener = MakeListener(io);
        // Set once MakeListener has returned, which is what separates the two outcomes: an
        // exception from building the listener leaves status at 0, one thrown by io->run() makes
        // it 1.
        listening = true;
        io->run();
    } catch (const std::exception& e) {
        LOG_ERROR << "Exceptions: " << e.what();
        if (listening) status = 1;
    } catch (...) {
        LOG_ERROR << "Exceptions: unknown exception";
        if (listening) status = 1;
    }
    LOG_DEBUG << "calling global shutdown";
    // The listener and the loop are gone by now, as both were local to the try block. The call
    // deletes this object, so nothing may follow it.
    EndProcess(status);
}

void BasicKytControl::CheckShutdown() {
    const int s = GetState();
    if (s == StateShuttingDown || s == StateShutDown) throw ShutdownException();
}

void BasicKytControl::GlobalShutdown() { EndProcess(0); }

// The order matters. The state changes first so that code polling check_shutdown starts to unwind;
// then the platform part stops, and the session store is reset while the control object still
// exists. Instance is cleared before the object is deleted, so later checks find a null pointer
// and not a dangling one.
void BasicKytControl::EndProcess(int status) {
    SetState(StateShuttingDown);
    m_platform->GlobalShutdown();
    SessionBackupStore::Instance();
    SessionBackupStore::Reset();
    SetState(StateShutDown);
    IKytControl::Instance = nullptr;
    // Requires an object made with new, as globalAgentInit does. From here only the parameter and
    // static data may be used.
    delete this;
    std::exit(status);
}

void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_DEBUG << "Descriptor limit: cannot be read: " << std::strerror(errno);
        return;
    }
    const auto text = [](rlim_t n) { return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n); };
    // Kept before limit.rlim_cur is overwritten, both for the child programs and for the log
    // lines.
    const rlim_t started = limit.rlim_cur;
    // Programs the agent runs start with the limit the agent started with.
    SpawnedProcess::SetChildDescriptorLimit(started);
    // A hard limit of 4096 gives 4096, while 524288 or unlimited gives 65536, since RLIM_INFINITY
    // compares as the largest value.
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kMaxRaisedDescriptorLimit);
    // The soft limit is not lowered: a process started with 100000 keeps it although wanted is
    // 65536.
    if (started == RLIM_INFINITY || started >= wanted) {
        LOG_DEBUG << "Descriptor limit: " << text(started) << " (hard limit " << text(limit.rlim_max) << ")";
        return;
    }
    // Only the soft value changes. The hard one is passed back as it was read, so no privilege is
    // needed and the limit can still be changed later.
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_DEBUG << "Descriptor limit: " << text(started) << ", not raised to " << text(wanted) << ": "
                  << std::strerror(errno);
        return;
    }
    LOG_DEBUG << "Descriptor limit: raised from " << text(started) << " to " << text(wanted) << " (hard limit "
              << text(limit.rlim_max) << ")";
}

// The free-function form of CheckShutdown, usable as a plain function pointer by the backup and
// exclusion code. It tests Instance as well because those callers can outlive the control object.
void check_shutdown() {
    const int s = BasicKytControl::GetState();
    if (!IKytControl::Instance || s == StateShuttingDown || s == StateShutDown) throw ShutdownException();
}

void global_terminate_handler() {
    std::cerr << "Program terminating abnormally";
    // Empty when terminate was called without an exception in flight, for example by destroying a
    // joinable std::thread; then only the plain message is printed.
    if (std::exception_ptr current = std::current_exception()) {
        std::cerr << " as a result of an uncaught exception";
        try {
            // Rethrowing is the way to get at the exception's text. A type not derived from
            // std::exception falls into the empty handler, so the function still reaches abort.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            std::cerr << ": " << e.what();
        } catch (...) {
        }
    }
    std::cerr << "!" << std::endl;
    std::abort();
}

// Must be called while an exception is being handled, because a bare throw with none active
// terminates the program. It prints the text and passes the exception on; other types leave
// without a message.
void global_unexpected_handler() {
    std::cerr << "An unexpected exception occurred";
    try {
        throw;
    } catch (const std::exception& e) {
        std::cerr << ": " << e.what() << "!" << std::endl;
        throw;
    }
}

void globalAgentInit(int argc, char** argv) {
    std::unique_ptr<SimpleKytControl> platform(new LinuxKytControl());
    auto* control = new BasicKytControl(std::move(platform));
    // Published before initialisation, because check_shutdown throws when Instance is null and the
    // platform start-up hands that function to the change tracking.
    IKytControl::Instance = control;
    control->InitializeKyt(argc, argv);
}

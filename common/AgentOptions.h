// Every option value and path of the agent: one object, reached through `agentOpts`.
#pragma once

#include <cstdint>
#include <string>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

// Holds the agent's settings with their defaults, plus file locations derived from one base
// directory. The constructor computes those paths, setters then override single values, and
// getters hand out copies. The debug setters are defined out of line because they also refresh the
// global g_IsInDebugMode. Nothing here locks, so settings have to be in place before other threads
// read them.
class AgentOptions {
public:
    using path = boost::filesystem::path;

    // For the derived paths a relative baseDir is resolved against the working directory of that
    // moment; getBaseDir() still returns it as given.
    explicit AgentOptions(const path& baseDir);

    path getBaseDir() const { return m_baseDir; }
    path getConfDir() const { return m_confDir; }
    path getLogDir() const { return m_logDir; }
    path getDynamicBackupAllowDir() const { return m_backupAllowDir; }
    path getBackupServersAllowDir() const { return m_serversAllowDir; }
    path getConfFile() const { return m_confFile; }
    path getRsaPrivateKeyFile() const { return m_rsaPrivateKeyFile; }
    path getRsaPublicKeyFile() const { return m_rsaPublicKeyFile; }
    path getSessionKeyFile() const { return m_sessionKeyFile; }
    path getLogFile() const { return m_logFile; }
    std::string getNetworkListenIP() const { return m_listenIP; }
    std::string getNetworkLocalPort() const { return m_localPort; }
    long getNetworkRecvTimeout() const { return m_recvTimeout; }
    unsigned long getNetworkConnectionsMax() const { return m_connectionsMax; }
    unsigned int getLogFileRolloverBytes() const { return m_logRolloverBytes; }
    uint16_t getSessionKeySize() const { return m_sessionKeySize; }
    // Empty until setAsioTraceAfter() is called, which lets a caller tell "not set" from block 0.
    boost::optional<unsigned long> getAsioTraceAfter() const { return m_asioTraceAfter; }
    path getPidFilePath() const { return m_pidFile; }
    path getLockFilePath() const { return m_lockFile; }

    bool checkRecoveryMode() const { return m_recoveryMode; }
    bool checkDebugCompileMode() const { return m_debugCompileMode; }
    bool checkUserDebugMode() const { return m_userDebugMode; }
    bool checkDeveloperMode() const { return m_developerMode; }
    bool checkDebugBlockMode() const { return m_debugBlockMode; }
    bool checkDebugVerifyBitmapMode() const { return m_debugVerifyBitmapMode; }
    bool checkIPAuthentication() const { return m_ipAuthentication; }
    bool isInAnyDebugMode() const;

    void setConfFile(const path& p);
    void setLogDir(const path& p);
    // Unlike setConfFile() and setLogDir(), this keeps the path as given, so a relative one
    // depends on the working directory when it is used.
    void setPidFilePath(path p) { m_pidFile = std::move(p); }
    void setLockFilePath(path p) { m_lockFile = std::move(p); }
    void setNetworkListenIP(const std::string& ip) { m_listenIP = ip; }
    // Stored as text; whether it is a number or in range is not checked here.
    void setNetworkLocalPort(const std::string& port) { m_localPort = port; }
    void setNetworkRecvTimeout(long seconds) { m_recvTimeout = seconds; }
    void setNetworkConnectionsMax(unsigned long n) { m_connectionsMax = n; }
    void setLogFileRolloverBytes(unsigned int n) { m_logRolloverBytes = n; }
    void setIPAuthentication(bool on) { m_ipAuthentication = on; }
    void setAsioTraceAfter(unsigned long block) { m_asioTraceAfter = block; }

    void enableRecoveryMode(bool on) { m_recoveryMode = on; }
    void enableUserDebugMode(bool on);
    void enableDeveloperMode(bool on);
    void enableDebugBlockMode(bool on);
    void enableDebugVerifyBitmapMode(bool on);

private:
    // Joins a relative path to the base directory, not to the working directory.
    path getFullPath(const path& p) const;

    // Members are initialised in the order declared here, so m_confDir, m_dbDir and m_logDir must
    // stay ahead of the paths the constructor builds from them.
    path m_baseDir;
    path m_confDir;
    path m_dbDir;
    path m_logDir;
    path m_backupAllowDir;
    path m_serversAllowDir;
    path m_confFile;
    path m_rsaPrivateKeyFile;
    path m_rsaPublicKeyFile;
    path m_sessionKeyFile;
    path m_logFile;
    // The loopback address: a socket bound to it is reachable only from the same host.
    std::string m_listenIP = "127.0.0.1";
    std::string m_localPort = "1167";
    bool m_ipAuthentication = false;
    bool m_recoveryMode = false;
    bool m_debugCompileMode = false;
    bool m_userDebugMode = false;
    bool m_developerMode = false;
    bool m_debugBlockMode = false;
    bool m_debugVerifyBitmapMode = false;
    // In seconds, as the setter's parameter states.
    long m_recvTimeout = 160;
    unsigned long m_connectionsMax = 32;
    // 32 * 1024 * 1024 bytes, or 32 MiB.
    unsigned int m_logRolloverBytes = 33554432;
    // Equal to KeyMsg::kMaxKeyBits, the largest size for which KeyMsg generates a key.
    uint16_t m_sessionKeySize = 128;
    boost::optional<unsigned long> m_asioTraceAfter;
    path m_pidFile = "/var/run/kyt.pid";
    path m_lockFile = "/var/run/kyt.lock";
};

// Starts out as an empty pointer, so an AgentOptions must be assigned to it before anything
// dereferences it.
extern boost::shared_ptr<AgentOptions> agentOpts;

// True when any debug mode is on; debug lines are formed only then.
extern bool g_IsInDebugMode;

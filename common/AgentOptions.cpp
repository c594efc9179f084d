/*
 * Derives the agent's paths from the base directory and keeps one global flag in step with the
 * debug modes. Each debug setter ends by recomputing g_IsInDebugMode from all the modes, so other
 * code can test a single bool without going through the options object.
 */
#include "common/AgentOptions.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

boost::shared_ptr<AgentOptions> agentOpts;
bool g_IsInDebugMode = false;

AgentOptions::AgentOptions(const path& baseDir)
    : m_baseDir(baseDir),
      m_confDir(fs::absolute(baseDir / "conf")),
      m_dbDir(fs::absolute(baseDir / "db")),
      m_logDir(fs::absolute(baseDir / "log")),
      m_backupAllowDir(fs::absolute(m_dbDir / "backup.allow")),
      m_serversAllowDir(fs::absolute(m_confDir / "server.allow")),
      m_confFile(fs::absolute(m_confDir / "agent_config")),
      m_rsaPrivateKeyFile(fs::absolute(m_confDir / "agent-rsa.key")),
      m_rsaPublicKeyFile(fs::absolute(m_confDir / "agent-rsa_public.key")),
      m_sessionKeyFile(fs::absolute(m_confDir / "agent-backup.key")),
      m_logFile(fs::absolute(m_logDir / "kyt.log")) {
    // Brings the global in line with this object, replacing whatever an earlier options object
    // left there.
    g_IsInDebugMode = isInAnyDebugMode();
}

bool AgentOptions::isInAnyDebugMode() const {
    return m_debugCompileMode || m_userDebugMode || m_developerMode || m_debugBlockMode || m_debugVerifyBitmapMode;
}

AgentOptions::path AgentOptions::getFullPath(const path& p) const {
    // With base /opt/kyt, conf/x becomes /opt/kyt/conf/x, while /etc/x stays as it is.
    return p.is_absolute() ? p : m_baseDir / p;
}

// Moves only the configuration file; m_confDir and the key files under it stay where they were.
void AgentOptions::setConfFile(const path& p) { m_confFile = fs::absolute(getFullPath(p)); }

void AgentOptions::setLogDir(const path& p) {
    m_logDir = fs::absolute(getFullPath(p));
    // Rebuilt because the log file's path was derived from the old directory.
    m_logFile = fs::absolute(m_logDir / "kyt.log");
}

void AgentOptions::enableUserDebugMode(bool on) {
    m_userDebugMode = on;
    // Recomputed rather than copied from the argument: switching this mode off must leave the flag
    // true while another mode is still on.
    g_IsInDebugMode = isInAnyDebugMode();
}

void AgentOptions::enableDeveloperMode(bool on) {
    m_developerMode = on;
    g_IsInDebugMode = isInAnyDebugMode();
}

void AgentOptions::enableDebugBlockMode(bool on) {
    m_debugBlockMode = on;
    g_IsInDebugMode = isInAnyDebugMode();
}

void AgentOptions::enableDebugVerifyBitmapMode(bool on) {
    m_debugVerifyBitmapMode = on;
    g_IsInDebugMode = isInAnyDebugMode();
}

#include "requests/mysql/MySQLInstance.h"

#include "common/Exceptions.h"

namespace larkspan { namespace common {

MySQLInstance::MySQLInstance(const std::string& uuid, const std::string& user, const std::string& password, int port,
                             const path& data_dir, const path& base_dir, const path& tmp_dir, FILE* mysqld)
    : m_uuid(uuid),
      m_user(user),
      m_password(password),
      m_port(port),
      m_dataDir(data_dir),
      m_baseDir(base_dir),
      m_tmpDir(tmp_dir),
      m_mysqld(mysqld) {}

void MySQLInstance::kill_and_shutdown() {
    // Secondary servers cannot be started by this agent yet, so no record reaches here.
    KYT_THROW(AgentException, "Secondary MySQL servers are not supported by this agent");
}

}}  // namespace larkspan::common

/*
 * Ends a secondary MySQL server and deletes its data directory. A process that has already ended
 * goes straight to the removal. Otherwise a query has to succeed first, and its failure throws
 * before anything is stopped or deleted; from then on a failed shutdown or stop is just logged,
 * and the removal still follows.
 */
#include "requests/mysql/MySQLInstance.h"

#include <stdexcept>

#include "common/OslibFile.h"
#include "logging/LogStreams.h"
#include "requests/mysql/MySQLAdmin.h"
#include "requests/mysql/MySQLUtil.h"

namespace larkspan { namespace common {

MySQLInstance::MySQLInstance(const std::string& uuid, const std::string& user, const std::string& password, int port,
                             const path& data_dir, const path& base_dir, const path& tmp_dir,
                             const MySQLDHandle& mysqld)
    : m_uuid(uuid),
      m_user(user),
      m_password(password),
      m_port(port),
      m_dataDir(data_dir),
      m_baseDir(base_dir),
      m_tmpDir(tmp_dir),
      m_mysqld(mysqld) {}

void MySQLInstance::kill_and_shutdown() {
    if (m_mysqld && m_mysqld->HasEnded()) {
        // Nothing answers any more; only the data directory is left to remove.
        LOG_WARN << "The secondary mysql instance on port " << m_port << " had already ended ("
                 << DescribeWaitStatus(m_mysqld->Wait()) << ")";
    } else {
        // The directory this query yields is not used. A zero status shows that the port answers
        // and takes the stored user and password, which mysqladmin needs next.
        MySQLUtil util(m_port, m_user, m_password, {});
        if (util.execute(GetWorkingDirectory) != 0)
            throw std::runtime_error("couldn't query the running instance for it's mysqld directory!");

        LOG_DEBUG << "Shutting down secondary mysql instance on port " << m_port;
        MySQLAdmin admin(m_port, m_user, m_password);
        if (admin.execute(Shutdown) != 0) {
            LOG_ERROR << "Could not shut down secondary mysql instance on port " << m_port
                      << " using mysqladmin and user '" << m_user << "'";
        }
        // Runs even when mysqladmin failed, so that the process is dealt with before its files are
        // deleted.
        if (MySQLD().stop(m_mysqld) != 0) LOG_WARN << "Could not stop the mysqld instance";
    }
    // Links inside are removed themselves, never followed.
    oslib::file::remove_object(m_dataDir, oslib::file::enums::link_no_follow);
}

}}  // namespace larkspan::common

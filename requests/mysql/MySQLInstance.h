// The record of one secondary MySQL server started for a restore; the dispatcher keeps
// these until the backup server finishes the instance. Copies share the server's process.
#pragma once

#include <string>
#include <boost/filesystem/path.hpp>

#include "requests/mysql/MySQLD.h"

namespace larkspan { namespace common {

class MySQLInstance {
public:
    using path = boost::filesystem::path;

    MySQLInstance(const std::string& uuid, const std::string& user, const std::string& password, int port,
                  const path& data_dir, const path& base_dir, const path& tmp_dir, const MySQLDHandle& mysqld);

    std::string get_uuid() const { return m_uuid; }
    // Checks that the server still answers (throws std::runtime_error when not, leaving it
    // running), shuts it down, waits for its process and removes its data directory.
    void kill_and_shutdown();

private:
    std::string m_uuid;
    std::string m_user;
    std::string m_password;
    int m_port;
    path m_dataDir;
    path m_baseDir;
    path m_tmpDir;
    MySQLDHandle m_mysqld;
};

}}  // namespace larkspan::common

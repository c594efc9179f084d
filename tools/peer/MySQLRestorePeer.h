// The MySQL restore requests as the backup server sends them: start a secondary server on
// restored data files (answered with its instance id and a status) and finish an instance.
#pragma once

#include <chrono>
#include <string>
#include <boost/optional.hpp>

#include "tools/peer/PeerCommands.h"
#include "tools/peer/TestPeer.h"

namespace kyt { namespace peer {

struct MySQLStartSpec {
    std::string dataDir;
    std::string baseDir = "/usr";
    std::string tmpDir = "/tmp";
    std::string username;
    std::string password;
    uint32_t newPort = 0;
    uint32_t origPort = 0;
    uint32_t innodbLogFilesInGroup = 2;
    std::string innodbDataFilePath = "ibdata1:12M:autoextend";
    uint32_t innodbLogFileSize = 8388608;
    boost::optional<std::string> innodbFilePerTable;
    uint32_t major = 5, minor = 0, bugfix = 51;
};

net::MasterMessage MySQLStartRequest(const MySQLStartSpec& spec);
net::MasterMessage MySQLFinishRequest(const std::string& uuid);

struct MySQLAnswer {
    net::CommandResponse::eResponse response = net::CommandResponse::REQUEST_ERROR;
    std::string uuid;  // the start's instance id; empty when none came
    Collected received;
};

// Sends the request and reads until its command response, waiting at most `timeout` for it
// (a start pings its new server for a while). The peer's own time-out is restored after.
MySQLAnswer StartMySQL(TestPeer& peer, const MySQLStartSpec& spec, std::chrono::milliseconds timeout);
MySQLAnswer FinishMySQL(TestPeer& peer, const std::string& uuid, std::chrono::milliseconds timeout);

// kyt-peer's "mysql-start" command.
PeerCommand MySQLStartCommand();

}}  // namespace kyt::peer

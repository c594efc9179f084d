// The commands of the kyt-peer program: each names a request to send (or another step),
// what ends the agent's answer, and how the answer maps to the exit status. Add a request
// by adding an entry to the table in PeerCommands.cpp.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/peer/TestPeer.h"

namespace kyt { namespace peer {

// Exit statuses of kyt-peer.
enum PeerExit {
    kExitOk = 0,
    kExitFailure = 1,      // connection, handshake, time-out or protocol failure
    kExitUsage = 2,
    kExitAgentError = 3,   // the agent answered with an error status (REQUEST_ERROR, REFUSED_*)
};

struct CommandContext {
    TestPeer& peer;
    bool encrypt;       // wrap requests in encrypted_message
    std::ostream& out;  // summaries
};

struct PeerCommand {
    std::string name;
    std::vector<std::string> args;  // names of its arguments, for the usage text
    std::string help;
    bool needsConnection;
    // Runs after a successful handshake (when needsConnection); answers an exit status.
    std::function<int(CommandContext&, const std::vector<std::string>&)> run;
    // Optional: checks the arguments before anything runs; throws std::invalid_argument.
    std::function<void(const std::vector<std::string>&)> check;
};

const std::vector<PeerCommand>& PeerCommands();
// The block backup and restore commands (BlockCommands.cpp).
void AddBlockCommands(std::vector<PeerCommand>& list);
const PeerCommand* FindPeerCommand(const std::string& name);

// Exit status for the message that ended an answer: kExitOk for data or REQUEST_OK /
// REQUEST_FINISHED, kExitAgentError for other command responses.
int ExitStatusOf(const net::MasterMessage& last);

}}  // namespace kyt::peer

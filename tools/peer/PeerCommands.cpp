/*
 * Holds the table of kyt-peer commands and looks entries up by name. The table is built once, on
 * first use, partly here and partly by the helpers of other modules that append to it or return
 * entries. Most entries made here follow one pattern: build a request from the arguments, send it,
 * read until a predicate recognises the end of the answer, print a summary and map the last
 * message to an exit status.
 */
#include "tools/peer/PeerCommands.h"

#include "tools/peer/FileCommands.h"
#include "tools/peer/MessagePrinter.h"
#include "tools/peer/MySQLRestorePeer.h"
#include "tools/peer/PeerRestoreRequests.h"

namespace kyt { namespace peer {

namespace {

// How long a command goes on listening for late log lines once its answer is complete.
const std::chrono::milliseconds kLinger(300);

typedef std::function<net::MasterMessage(const std::vector<std::string>&)> RequestBuilder;

// A command that sends one request and reads until `ends` holds for a message.
PeerCommand requestCommand(std::string name, std::vector<std::string> args, std::string help,
                           RequestBuilder build, MessagePredicate ends) {
    // The lambda outlives this call inside the returned command, so it captures by value. That is
    // why name is copied into c.name and not moved: the capture below still needs it.
    PeerCommand c;
    c.name = name;
    c.args = std::move(args);
    c.help = std::move(help);
    c.needsConnection = true;
    c.run = [name, build, ends](CommandContext& ctx, const std::vector<std::string>& a) {
        ctx.peer.Send(build(a), ctx.encrypt);
        const Collected got = ctx.peer.ReceiveUntil(ends);
        // Log lines may follow the answer (a failed request logs after its REQUEST_ERROR).
        const Collected after = ctx.peer.ReceiveQuiet(kLinger);
        // The message count covers the answer up to its end and leaves out what came during the
        // linger; the log count includes both phases.
        ctx.out << name << ": answered with " << DescribeMessage(got.last()) << " after " << got.messages.size()
                << " message(s), " << got.logs.size() + after.logs.size() << " log line(s)" << std::endl;
        return ExitStatusOf(got.last());
    };
    return c;
}

// The agent may reply with a command response in place of a device list. Waiting for the list
// alone would turn such a reply into a time-out.
bool endsDeviceAnswer(const net::MasterMessage& m) { return m.has_device_list() || m.has_command_response(); }

std::vector<PeerCommand> buildCommands() {
    std::vector<PeerCommand> list;

    PeerCommand handshake;
    handshake.name = "handshake";
    handshake.help = "authenticate and report the outcome";
    handshake.needsConnection = true;
    // There is nothing left to do: a command with needsConnection runs only after a successful
    // handshake, so reaching this point is already the success.
    handshake.run = [](CommandContext&, const std::vector<std::string>&) { return int(kExitOk); };
    list.push_back(handshake);

    list.push_back(requestCommand(
        "devices", {}, "list the host's disks and volumes (devices_request)",
        [](const std::vector<std::string>&) {
            net::MasterMessage m;
            m.mutable_devices_request();
            return m;
        },
        endsDeviceAnswer));

    // Not made with requestCommand, because it needs a time-out of its own that is far longer than
    // the peer's usual one.
    list.push_back(MySQLStartCommand());
    list.push_back(requestCommand(
        "mysql-finish", {"UUID"}, "shut down a secondary MySQL instance (mysql_finish_restore_request)",
        [](const std::vector<std::string>& a) {
            net::MasterMessage m;
            m.mutable_mysql_finish_restore_request()->set_uuid(a.at(0));
            return m;
        },
        IsCommandResponse));

    AddRestoreRequestCommands(list);
    for (auto& c : FileCommands()) list.push_back(c);

    PeerCommand finish;
    finish.name = "finish";
    finish.help = "send CommandResponse REQUEST_FINISHED and wait for the agent to close the connection";
    finish.needsConnection = true;
    // The wait comes after the send because the close is the agent's reaction to REQUEST_FINISHED.
    // An agent that stays connected counts as a failure, not as an agent error, since it sent no
    // error status.
    finish.run = [](CommandContext& ctx, const std::vector<std::string>&) {
        net::MasterMessage m;
        m.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
        ctx.peer.Send(m, ctx.encrypt);
        if (ctx.peer.WaitClosed()) {
            ctx.out << "finish: the agent closed the connection" << std::endl;
            return int(kExitOk);
        }
        ctx.out << "finish: the agent kept the connection open for " << ctx.peer.Timeout().count() << " ms"
                << std::endl;
        return int(kExitFailure);
    };
    list.push_back(finish);

    PeerCommand publicKey;
    publicKey.name = "public-key";
    publicKey.help = "print the peer's public key (PEM), for the agent's conf/server.allow; no connection";
    publicKey.needsConnection = false;
    // Uses only the peer's key pair, and prints the PEM text alone so that the output can be
    // redirected into a key file.
    publicKey.run = [](CommandContext& ctx, const std::vector<std::string>&) {
        ctx.out << ctx.peer.keys().publicKeyPem();
        return int(kExitOk);
    };
    list.push_back(publicKey);

    AddBlockCommands(list);
    return list;
}

}  // namespace

const std::vector<PeerCommand>& PeerCommands() {
    // Initialised on the first call and never changed afterwards, so references and pointers into
    // it stay valid while the program runs.
    static const std::vector<PeerCommand> commands = buildCommands();
    return commands;
}

// The pointer leads into the static table and must not be deleted; an unknown name gives nullptr.
const PeerCommand* FindPeerCommand(const std::string& name) {
    for (const auto& c : PeerCommands()) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

int ExitStatusOf(const net::MasterMessage& last) {
    // An answer that ended with data, such as a device list, carries no status and counts as
    // success.
    if (!last.has_command_response()) return kExitOk;
    switch (last.command_response().response()) {
        case net::CommandResponse::REQUEST_OK:
        case net::CommandResponse::REQUEST_FINISHED: return kExitOk;
        // Any status not listed above is an error, so a status added to the protocol later is
        // reported as one until it gets a case here.
        default: return kExitAgentError;
    }
}

}}  // namespace kyt::peer

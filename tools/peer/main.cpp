// kyt-peer: plays the backup server against a running agent from the command line.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <boost/program_options.hpp>

#include "tools/peer/PeerCommands.h"

namespace po = boost::program_options;
using namespace kyt::peer;

namespace {

// Turns the command line into an ordered list of steps, each a command with its own arguments, and
// runs them over at most one connection to the agent. The whole line is parsed before the peer
// object is built, so a bad word late in the line also keeps the earlier commands from running. An
// exception during parsing ends in the usage text and the usage status, a later one in the failure
// status. The connection and its handshake come before the first step.
struct Step {
    const PeerCommand* command;
    std::vector<std::string> args;
};

// With HOME unset or empty the result is "./.kyt-peer", so the key pair then depends on the
// directory the tool is started from.
std::string defaultKeyDir() {
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.kyt-peer";
}

void usage(std::ostream& out, const po::options_description& options) {
    out << "Usage: kyt-peer [options] COMMAND [ARGS] [COMMAND [ARGS]...]\n"
        << "Connects to a running KYT agent as its backup server, authenticates, and runs the\n"
        << "commands in order on that connection, printing every message sent and received.\n"
        << "An error answer does not stop the commands after it.\n\n"
        << "Commands:\n";
    for (const auto& c : PeerCommands()) {
        std::string line = "  " + c.name;
        for (const auto& a : c.args) line += " " + a;
        // Pads the help text to column 24: a 10-character entry gets 14 spaces, and one of 24 or
        // more gets a single space so that the two never run together.
        out << line << std::string(line.size() < 24 ? 24 - line.size() : 1, ' ') << c.help << "\n";
    }
    out << "\n" << options << "\n"
        << "Exit status: 0 success; 1 connection, handshake, time-out or protocol failure;\n"
        << "2 usage; 3 the agent answered a request with an error status.\n";
}

// Base 0 lets the prefix choose the number system, so "0x00010020" and "65568" give the same
// version. Text that stoul can't convert makes it throw, which main reports as a usage error.
uint32_t parseVersion(const std::string& text) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    // stoul stops at the first character it can't use: "12x" leaves used at 2 of 3 and is refused.
    // The range test matters where unsigned long has 64 bits, since the cast would drop the upper
    // half.
    if (used != text.size() || value > 0xffffffffUL) throw std::invalid_argument("bad protocol version: " + text);
    return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this text")
        ("host", po::value<std::string>()->default_value("127.0.0.1"), "the agent's address")
        ("port", po::value<unsigned short>()->default_value(1167), "the agent's port")
        ("source", po::value<std::string>()->default_value(""), "local address to connect from (numeric)")
        ("key-dir", po::value<std::string>()->default_value(defaultKeyDir()),
         "where the peer keeps its RSA key pair (made when missing)")
        ("timeout", po::value<double>()->default_value(double(kyt::peer::kPeerTimeout.count())),
         "seconds to wait for the agent to listen, and for each read")
        ("challenge", "challenge the agent to prove its own key")
        ("recovery", "expect the agent in recovery mode (no key check)")
        ("encrypt", "send requests wrapped in encrypted_message with the connection key")
        ("protocol-version", po::value<std::string>()->default_value("0x00010020"),
         "protocol version announced to the agent")
        ("status-notices", po::value<unsigned>()->default_value(0),
         "auth_response Success messages sent before host_status_info")
        ("wrong-answer", "answer the agent's challenge wrongly (tests its refusal)");
    // Kept apart from the visible options because usage() prints only those; the parser gets both
    // through "all".
    po::options_description hidden;
    hidden.add_options()("words", po::value<std::vector<std::string>>(), "commands");
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    // -1 sets no limit on the number of positional words.
    positional.add("words", -1);

    // These three are filled in the first try block and read in the second, so they must live
    // outside both.
    po::variables_map vm;
    std::vector<Step> steps;
    HandshakeOptions handshake;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
        po::notify(vm);
        if (vm.count("help")) {
            usage(std::cout, options);
            return kExitOk;
        }
        // as<>() throws on an option that was not given, hence the count test first.
        const std::vector<std::string> words =
            vm.count("words") ? vm["words"].as<std::vector<std::string>>() : std::vector<std::string>();
        // i always stands on a command name here. A command with one argument moves it from 0 to
        // 2, and a word in an argument's place is taken as that argument even if it spells a
        // command.
        for (std::size_t i = 0; i < words.size();) {
            const PeerCommand* c = FindPeerCommand(words[i]);
            if (!c) throw std::invalid_argument("unknown command: " + words[i]);
            // Must precede the iterator arithmetic below, which would otherwise run past the end:
            // with 3 words, i at 2 and one argument needed, 4 > 3 throws.
            if (i + 1 + c->args.size() > words.size()) {
                throw std::invalid_argument(c->name + " needs " + std::to_string(c->args.size()) + " argument(s)");
            }
            steps.push_back({c, std::vector<std::string>(words.begin() + i + 1, words.begin() + i + 1 + c->args.size())});
            // The check is optional and nothing here looks at a result, so only an exception from
            // it can reject the arguments.
            if (c->check) c->check(steps.back().args);
            i += 1 + c->args.size();
        }
        if (steps.empty()) throw std::invalid_argument("no command given");
        if (vm["timeout"].as<double>() <= 0) throw std::invalid_argument("--timeout must be positive");
        handshake.protocolVersion = parseVersion(vm["protocol-version"].as<std::string>());
        handshake.statusNotices = vm["status-notices"].as<unsigned>();
        handshake.issueChallenge = vm.count("challenge") > 0;
        handshake.expectRecovery = vm.count("recovery") > 0;
        handshake.answerWrongly = vm.count("wrong-answer") > 0;
    } catch (const std::exception& e) {
        std::cerr << "kyt-peer: " << e.what() << "\n\n";
        usage(std::cerr, options);
        return kExitUsage;
    }

    try {
        TestPeer peer(vm["key-dir"].as<std::string>());
        CommandContext ctx{peer, vm.count("encrypt") > 0, std::cout};
        bool needsConnection = false;
        for (const auto& s : steps) needsConnection = needsConnection || s.command->needsConnection;
        if (needsConnection) {
            // Keeps fractions of a second down to the millisecond: 2.5 becomes 2500.
            const auto timeout = std::chrono::milliseconds(static_cast<long long>(vm["timeout"].as<double>() * 1000));
            const std::string host = vm["host"].as<std::string>();
            const unsigned short port = vm["port"].as<unsigned short>();
            // Set before connecting so that the handshake is covered by the trace as well.
            peer.SetTrace(&std::cout);
            peer.ConnectWhenListening(host, port, timeout, vm["source"].as<std::string>());
            std::cout << "connected to " << host << ":" << port << std::endl;
            const HandshakeResult r = peer.Handshake(handshake);
            std::cout << "handshake: " << r.describe() << std::endl;
            if (!r.accepted()) return kExitFailure;
            if (r.recoveryMode) std::cout << "the agent runs in recovery mode" << std::endl;
        }
        // An error answer from the agent does not stop the later commands; the first one
        // decides the exit status.
        int result = kExitOk;
        for (const auto& s : steps) {
            const int status = s.command->run(ctx, s.args);
            // A failure ends the run at once and outranks an earlier error answer: 3 then 1 exits
            // with 1, while 3 then 0 exits with 3.
            if (status == kExitFailure) return status;
            if (result == kExitOk) result = status;
        }
        return result;
    } catch (const std::exception& e) {
        // Brings out the buffered trace first, so that the error follows it when both streams go
        // to one terminal.
        std::cout.flush();
        std::cerr << "kyt-peer: error: " << e.what() << std::endl;
        return kExitFailure;
    }
}

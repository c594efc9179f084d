// What the peer's block transfers (backup and bare-metal restore) share: how a transfer
// ended, the guarded run that turns the connection's failures into that ending, and the
// reading of the lines the agent sends after its final answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protogen/master.pb.h"
#include "tools/peer/TestPeer.h"

namespace kyt { namespace peer {

enum class TransferOutcome {
    Finished,      // REQUEST_FINISHED
    Error,         // REQUEST_ERROR
    Busy,          // REFUSED_BUSY
    Refused,       // another refusal
    Closed,        // the agent closed the connection
    TimedOut,      // nothing came within the time-out (e.g. no answer to the request)
    Disconnected,  // the peer closed the connection, as its options asked
    Failed,        // the peer could not go on (a frame that does not parse, a protocol fault)
    RequestFailed, // the agent ended the request with its error line and no final answer
};
const char* ToString(TransferOutcome outcome);

// The ending that a final command response (anything but REQUEST_OK) gives.
TransferOutcome OutcomeOf(net::CommandResponse_eResponse response);

// Runs `body`; a time-out, a close by the agent or any other failure in it sets the outcome
// (TimedOut, Closed, Failed) and the detail to the error's text.
void RunTransfer(const std::function<void()>& body, TransferOutcome& outcome, std::string& detail);

// After the final answer: the messages that come until none has come for `quiet` (none when
// the connection is gone or goes), each traced.
std::vector<net::MasterMessage> ReadTrailing(TestPeer& peer, std::chrono::milliseconds quiet, const TraceAside& trace);

double SecondsSince(std::chrono::steady_clock::time_point start);

}}  // namespace kyt::peer

/*
 * Turns the ways a block transfer can end into one outcome plus a detail text. A transfer's body
 * runs inside a guard that maps exceptions to outcomes, while a final command response is mapped
 * by its code. Lines sent after that response are then drained separately, so a failure there
 * leaves the outcome alone.
 */
#include "tools/peer/Transfer.h"

#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

const char* ToString(TransferOutcome outcome) {
    switch (outcome) {
        case TransferOutcome::Finished: return "finished";
        case TransferOutcome::Error: return "error";
        case TransferOutcome::Busy: return "busy";
        case TransferOutcome::Refused: return "refused";
        case TransferOutcome::Closed: return "connection closed";
        case TransferOutcome::TimedOut: return "timed out";
        case TransferOutcome::Disconnected: return "disconnected";
        case TransferOutcome::Failed: return "failed";
        case TransferOutcome::RequestFailed: return "request failed";
    }
    // Reached only by a value outside the enumerators, since each has its own case.
    return "?";
}

TransferOutcome OutcomeOf(net::CommandResponse_eResponse response) {
    switch (response) {
        case net::CommandResponse::REQUEST_FINISHED: return TransferOutcome::Finished;
        case net::CommandResponse::REQUEST_ERROR: return TransferOutcome::Error;
        case net::CommandResponse::REFUSED_BUSY: return TransferOutcome::Busy;
        // REQUEST_OK would land here too and read as a refusal, so callers must filter it out
        // first.
        default: return TransferOutcome::Refused;
    }
}

// When `body` returns normally, both references keep what it or the caller put there.
void RunTransfer(const std::function<void()>& body, TransferOutcome& outcome, std::string& detail) {
    try {
        body();
    } catch (const PeerTimeoutError& e) {
        outcome = TransferOutcome::TimedOut;
        detail = e.what();
    } catch (const PeerClosedError& e) {
        outcome = TransferOutcome::Closed;
        detail = e.what();
    } catch (const std::exception& e) {
        outcome = TransferOutcome::Failed;
        detail = e.what();
    }
}

std::vector<net::MasterMessage> ReadTrailing(TestPeer& peer, std::chrono::milliseconds quiet, const TraceAside& trace) {
    if (!peer.IsConnected() || quiet.count() <= 0) return {};
    try {
        const Collected after = peer.ReceiveQuiet(quiet);
        // The peer's own trace is set aside, so the messages are traced here.
        for (const auto& m : after.messages) trace("<-", DescribeMessage(m));
        return after.messages;
    } catch (const std::exception&) {
        return {};  // the agent went away after its answer
    }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    // The steady clock keeps wall-clock changes out; 1500 ms gives 1.5.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}}  // namespace kyt::peer

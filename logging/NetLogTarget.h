// Sends a request's log lines to the backup server as LogMessage on the request's own
// connection. Lines are queued while a log stream's lock is held and sent right after it
// is released (LogLine calls AfterLine), never in the middle of someone else's frame. While the
// block pipeline has a frame write of its own in flight on the socket, HoldLines(true) keeps the
// calling thread's lines queued; HoldLines(false) sends them.
#pragma once

#include <ctime>
#include <deque>
#include <string>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/IProtoStream.h"
#include "logging/LogStreams.h"

class NetLogTarget : public ILogTarget, private boost::noncopyable {
public:
    explicit NetLogTarget(IProtoStream& stream);
    ~NetLogTarget() override;

    void Sync(const std::string& text, LogSeverity severity) override;
    void AfterLine() override;

    static net::LogMessage::eSeverity TranslateSeverity(LogSeverity severity);

    // Holds or releases the lines of the calling thread's target (see above).
    static void HoldLines(bool hold);

private:
    struct Pending {
        std::string text;
        LogSeverity severity;
    };

    IProtoStream& m_stream;
    boost::shared_ptr<net::MasterMessage> m_message;
    std::deque<Pending> m_pending;
    bool m_sending = false;
};

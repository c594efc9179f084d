/*
 * Queues log lines in Sync and sends them as LogMessage from AfterLine, when the log stream's lock
 * is free. A per-thread flag can postpone the sending, and releasing it drains the queue of the
 * calling thread's target. One message object, created with the target, is refilled for each line.
 */
#include "logging/NetLogTarget.h"

#include <exception>

#include "logging/EngineRegistration.h"

namespace {

thread_local bool t_holdLines = false;

}  // namespace

NetLogTarget::NetLogTarget(IProtoStream& stream) : m_stream(stream), m_message(stream.CreateMessage()) {}

NetLogTarget::~NetLogTarget() = default;

net::LogMessage::eSeverity NetLogTarget::TranslateSeverity(LogSeverity severity) {
    switch (severity) {
        case LogDebug: return net::LogMessage::Trace;
        case LogInfo: return net::LogMessage::Info;
        case LogWarn: return net::LogMessage::Warn;
        case LogError: return net::LogMessage::Error;
    }
    return net::LogMessage::Info;
}

void NetLogTarget::Sync(const std::string& text, LogSeverity severity) {
    // Called while the log stream's lock is held: only queue.
    m_pending.push_back(Pending{text, severity});
}

void NetLogTarget::HoldLines(bool hold) {
    t_holdLines = hold;
    if (hold) return;
    // Lines queued during the hold have already had their AfterLine call, so the release must make
    // one for them.
    if (ILogTarget* target = EngineRegistration::Instance().get_thread_logger()) target->AfterLine();
}

void NetLogTarget::AfterLine() {
    if (m_sending) return;  // a line logged while sending is sent by the loop below
    if (t_holdLines) return;  // sent when the hold is released
    m_sending = true;
    while (!m_pending.empty()) {
        // Taken off the queue before Send, which may log and add to m_pending; a line whose Send
        // throws is not tried again.
        Pending line = std::move(m_pending.front());
        m_pending.pop_front();
        net::LogMessage* log = m_message->mutable_log_message();
        log->set_message(line.text);
        log->set_severity(TranslateSeverity(line.severity));
        log->set_epoch_utc(static_cast<uint64_t>(std::time(nullptr)));
        try {
            m_stream.Send(m_message);
        } catch (const std::exception& e) {
            LOG_DEBUG << "Unable to send message to remote machine.  Connection might be lost.  Message=" << e.what();
        }
    }
    m_sending = false;
}

#include "logging/LogStreams.h"

#include "logging/EngineRegistration.h"

multitarget_logstream loginfoXXX(LogInfo);
multitarget_logstream logdebugXXX(LogDebug);
multitarget_logstream logwarnXXX(LogWarn);
multitarget_logstream logerrorXXX(LogError);

int multitarget_logbuf::sync() {
    const std::string text = str();
    int result = 0;
    for (ILogTarget* target : m_targets) {
        try {
            target->Sync(text, m_severity);
        } catch (...) {
            result = -1;
        }
    }
    str(std::string());
    return result;
}

multitarget_logstream::multitarget_logstream(LogSeverity severity)
    : std::ostream(nullptr), m_buf(new multitarget_logbuf(severity)) {
    rdbuf(m_buf);
}

multitarget_logstream::~multitarget_logstream() {
    rdbuf(nullptr);
    delete m_buf;
}

namespace {
thread_local LineGate* t_gate = nullptr;
}

LineGate* SetThreadLineGate(LineGate* gate) {
    LineGate* previous = t_gate;
    t_gate = gate;
    return previous;
}

LogLine::LogLine(multitarget_logstream& stream)
    : m_stream(stream), m_admitted(!t_gate || t_gate->Admit()), m_lock(stream.mutex, boost::defer_lock) {
    if (!m_admitted) return;
    m_lock.lock();
    m_stream.clear();
}

LogLine::~LogLine() {
    if (!m_admitted) return;
    m_stream << std::endl;
    m_stream.clear();
    m_lock.unlock();
    if (ILogTarget* target = EngineRegistration::Instance().get_thread_logger()) target->AfterLine();
}

/*
 * Turns a chain of << pieces into one whole line and delivers it to the targets attached to a
 * severity's stream. A LogLine asks the thread's gate once, at construction, then writes to the
 * stream under its mutex, gathers the text aside or discards it; its destructor finishes the line.
 * The flush that ends a line reaches multitarget_logbuf::sync, which calls the targets. The
 * thread's own target gets AfterLine once the mutex is released.
 */
#include "logging/LogStreams.h"

#include "logging/EngineRegistration.h"

multitarget_logstream loginfoXXX(LogInfo);
multitarget_logstream logdebugXXX(LogDebug);
multitarget_logstream logwarnXXX(LogWarn);
multitarget_logstream logerrorXXX(LogError);

// A target that throws does not keep the others from getting the text. The -1 makes the ostream
// set badbit, which is why the writers below clear the stream.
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
    // Emptied after a failure too, or the next line would carry this text again.
    str(std::string());
    return result;
}

multitarget_logstream::multitarget_logstream(LogSeverity severity)
    : std::ostream(nullptr), m_buf(new multitarget_logbuf(severity)) {
    // The base is built before m_buf exists, so it starts with a null buffer and badbit set; rdbuf
    // installs the buffer and clears that state.
    rdbuf(m_buf);
}

multitarget_logstream::~multitarget_logstream() {
    rdbuf(nullptr);
    delete m_buf;
}

namespace {
thread_local LineGate* t_gate = nullptr;
thread_local bool t_lineTimeSet = false;
thread_local std::time_t t_lineTime = 0;

OncePerMinute& HostFileLines() {
    static OncePerMinute* lines = new OncePerMinute();  // used until the process ends
    return *lines;
}

const std::size_t kHostFileKeysKept = 256;
}  // namespace

LineGate* SetThreadLineGate(LineGate* gate) {
    LineGate* previous = t_gate;
    t_gate = gate;
    return previous;
}

std::time_t LineTime() { return t_lineTimeSet ? t_lineTime : std::time(nullptr); }

void WriteLineMadeAt(multitarget_logstream& stream, const std::string& text, std::time_t made) {
    {
        boost::mutex::scoped_lock lock(stream.mutex);
        struct MadeAt {
            explicit MadeAt(std::time_t t) {
                t_lineTime = t;
                t_lineTimeSet = true;
            }
            // Runs before the lock is released, so later lines on this thread show the current
            // time again.
            ~MadeAt() { t_lineTimeSet = false; }
        } madeAt(made);
        stream.clear();
        stream << text << std::endl;
        stream.clear();
    }
    if (ILogTarget* target = EngineRegistration::Instance().get_thread_logger()) target->AfterLine();
}

bool OncePerMinute::Admit(const std::string& key, Clock::time_point now) {
    boost::mutex::scoped_lock lock(m_mutex);
    // Old keys are swept only from 256 entries on; keys younger than a minute stay, so the map can
    // grow past that.
    if (m_written.size() >= kHostFileKeysKept) {
        for (auto it = m_written.begin(); it != m_written.end();)
            it = now - it->second >= std::chrono::minutes(1) ? m_written.erase(it) : std::next(it);
    }
    const auto it = m_written.find(key);
    // A refused line does not renew the time: repeated every 10 seconds, a line written at 0 is
    // written again at 60.
    if (it != m_written.end() && now - it->second < std::chrono::minutes(1)) return false;
    m_written[key] = now;
    return true;
}

LogLine::Mode LogLine::ModeFor(LineGate* gate) {
    switch (gate ? gate->Judge() : LineGate::Write) {
        case LineGate::Hold: return Held;
        case LineGate::Drop: return Dropped;
        case LineGate::Write: break;
    }
    return Direct;
}

LogLine::LogLine(multitarget_logstream& stream)
    : m_stream(stream),
      m_gate(t_gate),
      m_mode(ModeFor(m_gate)),
      m_out(nullptr),
      m_lock(stream.mutex, boost::defer_lock) {
    if (m_mode == Dropped) return;
    if (m_mode == Held) {
        m_aside.reset(new std::ostringstream());
        m_out = m_aside.get();
        return;
    }
    m_lock.lock();
    // A failure left on the stream would make each << do nothing.
    m_stream.clear();
    m_out = &m_stream;
}

LogLine::LogLine(multitarget_logstream& stream, AboutHostFile about)
    : m_stream(stream),
      m_gate(nullptr),
      m_mode(HostFile),
      m_aside(new std::ostringstream()),
      m_file(std::move(about.file)),
      m_out(m_aside.get()),
      m_lock(stream.mutex, boost::defer_lock) {}

LogLine::~LogLine() {
    switch (m_mode) {
        case Dropped: return;
        case Held:
            try {
                m_gate->Keep(m_stream, m_aside->str(), std::time(nullptr));
            } catch (...) {  // no memory for it: the line is lost, not the process
            }
            return;
        case HostFile:
            try {
                const std::string text = m_aside->str();
                std::ostringstream key;
                // The length keeps file and text apart: "ab" with "c" gives "2 abc", "a" with "bc"
                // gives "1 abc".
                key << static_cast<const void*>(&m_stream) << ' ' << m_file.size() << ' ' << m_file << text;
                if (HostFileLines().Admit(key.str())) WriteLineMadeAt(m_stream, text, std::time(nullptr));
            } catch (...) {
            }
            return;
        case Direct: break;
    }
    m_stream << std::endl;
    m_stream.clear();
    // Released before AfterLine, which may log to this same stream; the mutex is not recursive.
    m_lock.unlock();
    if (ILogTarget* target = EngineRegistration::Instance().get_thread_logger()) target->AfterLine();
}

// The four process-wide log streams (one per severity). A line written on a stream is
// handed, whole, to every target attached to it. Write lines with LOG_INFO << ... etc.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>
#include <boost/thread/mutex.hpp>

enum LogSeverity { LogDebug = 0, LogInfo = 1, LogWarn = 2, LogError = 3 };

class ILogTarget {
public:
    virtual ~ILogTarget() = default;
    virtual void Sync(const std::string& text, LogSeverity severity) = 0;
    // Called on the writing thread after a line has been delivered and the stream's lock
    // released; a target that must not do I/O under the lock does it here.
    virtual void AfterLine() {}
};

class multitarget_logbuf : public std::stringbuf {
public:
    explicit multitarget_logbuf(LogSeverity severity)
        : std::stringbuf(std::ios_base::in | std::ios_base::out), m_severity(severity) {}
    void add_target(ILogTarget* target) { m_targets.push_back(target); }
    LogSeverity severity() const { return m_severity; }

protected:
    int sync() override;

private:
    std::vector<ILogTarget*> m_targets;
    const LogSeverity m_severity;
};

class multitarget_logstream : public std::ostream {
public:
    explicit multitarget_logstream(LogSeverity severity);
    ~multitarget_logstream() override;
    void add_target(ILogTarget* target) { m_buf->add_target(target); }

    boost::mutex mutex;  // held by a writer for the whole of one line

private:
    multitarget_logbuf* m_buf;
};

extern multitarget_logstream loginfoXXX;
extern multitarget_logstream logdebugXXX;
extern multitarget_logstream logwarnXXX;
extern multitarget_logstream logerrorXXX;

// True when any debug mode is on; debug lines are formed only then (kept by the options).
extern bool g_IsInDebugMode;

// Decides on the writing thread whether a line is written at all.
class LineGate {
public:
    virtual ~LineGate() = default;
    virtual bool Admit() = 0;
};

// Sets the calling thread's gate (null: every line is written); answers the previous one.
LineGate* SetThreadLineGate(LineGate* gate);

// One log line: holds the stream's mutex while the pieces are written, ends the line
// (newline and flush to the targets) when the full expression ends. A line the calling
// thread's gate does not admit is neither formed nor written. A target that failed
// never leaves the stream in a failed state for later lines.
class LogLine {
public:
    explicit LogLine(multitarget_logstream& stream);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <class T>
    LogLine& operator<<(const T& value) {
        if (m_admitted) m_stream << value;
        return *this;
    }
    LogLine& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (m_admitted) manip(m_stream);
        return *this;
    }
    LogLine& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
        if (m_admitted) manip(m_stream);
        return *this;
    }

private:
    multitarget_logstream& m_stream;
    const bool m_admitted;  // false: the thread's gate left the line out
    boost::unique_lock<boost::mutex> m_lock;
};

#define LOG_INFO LogLine(loginfoXXX)
#define LOG_WARN LogLine(logwarnXXX)
#define LOG_ERROR LogLine(logerrorXXX)
#define LOG_DEBUG \
    if (!g_IsInDebugMode) { \
    } else \
        LogLine(logdebugXXX)

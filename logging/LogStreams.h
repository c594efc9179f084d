// The four process-wide log streams (one per severity). A line written on a stream is
// handed, whole, to every target attached to it. Write lines with LOG_INFO << ... etc.
#pragma once

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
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

// Decides, on the writing thread, what becomes of each line of that thread.
class LineGate {
public:
    enum Verdict { Write, Hold, Drop };
    virtual ~LineGate() = default;
    virtual Verdict Judge() = 0;
    // A line judged Hold: its whole text (without the newline) and the time it was made.
    virtual void Keep(multitarget_logstream& /*stream*/, std::string /*text*/, std::time_t /*made*/) {}
};

// Sets the calling thread's gate (null: every line is written); answers the previous one.
LineGate* SetThreadLineGate(LineGate* gate);

// Writes one whole line to the stream's targets as if it had been made at `made`: the dated
// targets show that time. No gate is asked.
void WriteLineMadeAt(multitarget_logstream& stream, const std::string& text, std::time_t made);
// The time of the line being delivered on this thread: its making time for a line written
// with WriteLineMadeAt, else now.
std::time_t LineTime();

// Marks a line about a file on this host (an allow list, a key file) rather than about the
// peer of the thread: it is written whatever the thread's gate says, but a line of the same
// severity and text about the same file at most once a minute.
struct AboutHostFile {
    std::string file;
};

// Once a minute per key; the keys of lines written more than a minute ago are forgotten.
class OncePerMinute {
public:
    using Clock = std::chrono::steady_clock;
    bool Admit(const std::string& key, Clock::time_point now = Clock::now());

private:
    boost::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_written;
};

// One log line: holds the stream's mutex while the pieces are written, ends the line
// (newline and flush to the targets) when the full expression ends. A line the calling
// thread's gate leaves out is not formed; one it holds is formed aside and handed to it.
// A target that failed never leaves the stream in a failed state for later lines.
class LogLine {
public:
    explicit LogLine(multitarget_logstream& stream);
    LogLine(multitarget_logstream& stream, AboutHostFile about);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <class T>
    LogLine& operator<<(const T& value) {
        if (m_out) *m_out << value;
        return *this;
    }
    LogLine& operator<<(std::ostream& (*manip)(std::ostream&)) {
        if (m_out) manip(*m_out);
        return *this;
    }
    LogLine& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
        if (m_out) manip(*m_out);
        return *this;
    }

private:
    enum Mode { Direct, Held, HostFile, Dropped };
    static Mode ModeFor(LineGate* gate);
    multitarget_logstream& m_stream;
    LineGate* const m_gate;
    const Mode m_mode;
    std::unique_ptr<std::ostringstream> m_aside;  // the text of a held or host-file line
    std::string m_file;                           // the host file a line is about
    std::ostream* m_out;                          // where the pieces go; null when dropped
    boost::unique_lock<boost::mutex> m_lock;
};

#define LOG_INFO LogLine(loginfoXXX)
#define LOG_WARN LogLine(logwarnXXX)
#define LOG_ERROR LogLine(logerrorXXX)
#define LOG_DEBUG \
    if (!g_IsInDebugMode) { \
    } else \
        LogLine(logdebugXXX)
// Lines about a file on this host (see AboutHostFile).
#define LOG_WARN_HOST_FILE(file) LogLine(logwarnXXX, AboutHostFile{file})
#define LOG_ERROR_HOST_FILE(file) LogLine(logerrorXXX, AboutHostFile{file})

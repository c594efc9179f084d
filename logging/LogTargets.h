// Destinations of log lines: the rolling log file, standard output, the per-thread target,
// and a decorator that adds generated prefixes (the date) and suffixes.
#pragma once

#include <ctime>
#include <fstream>
#include <list>
#include <utility>
#include <vector>
#include <string>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/tss.hpp>

#include "logging/LogStreams.h"

std::string SeverityPrefix(LogSeverity severity);
// Local time as "2011-Mar-07 09:05:31": the time the line being written was made (LineTime).
std::string cur_date_time_local();
// The same for a given time.
std::string date_time_local(std::time_t time);
std::string const_func(const std::string& s);

// Appends lines to kyt.log, moving on to kyt.log.1, .2, ... once a file holds the maximum.
// A maximum of 0 means no rollover. A failed write is retried on the same file at the next line.
// Each file is opened as a regular file with one link only (mode 0640, never through a link);
// a name taken by anything else is passed over, with a warning line in the file that follows.
class FileLogTarget : public ILogTarget {
public:
    FileLogTarget(const boost::filesystem::path& path, unsigned int maxBytes);
    ~FileLogTarget() override;
    void Sync(const std::string& text, LogSeverity severity) override;

    boost::filesystem::path currentPath() const;
    static boost::filesystem::path IncrementExtension(const boost::filesystem::path& path);

private:
    bool NeedsIncrement();
    void EnforceSizeConstraints();
    bool writeAll(const std::string& text);
    void closeFile();

    const unsigned int m_maxBytes;
    mutable boost::mutex m_mutex;
    boost::filesystem::path m_path;
    int m_fd = -1;  // the file now written (O_APPEND), opened at its first line
    // Names passed over and why, told in the next file.
    std::vector<std::pair<boost::filesystem::path, std::string>> m_skipped;
};

class StdoutTarget : public ILogTarget {
public:
    void Sync(const std::string& text, LogSeverity severity) override;

private:
    boost::mutex m_mutex;
};

// Forwards to the calling thread's own target, if it has one; never owns it.
class ThreadLogTarget : public ILogTarget {
public:
    ThreadLogTarget();
    void Set(ILogTarget* target);
    ILogTarget* Get() const;
    void Sync(const std::string& text, LogSeverity severity) override;

private:
    boost::thread_specific_ptr<ILogTarget> m_target;
};

class PrefixSuffixMod {
public:
    using Generator = boost::function<std::string()>;
    virtual ~PrefixSuffixMod() = default;
    void prepend(const std::string& text);
    void prepend(const char* text) { prepend(std::string(text)); }
    void prepend(Generator generator);
    void append(const std::string& text);
    void append(const char* text) { append(std::string(text)); }
    void append(Generator generator);
    std::string prefix() const;
    std::string suffix() const;

private:
    std::list<Generator> m_prefixes;
    std::list<Generator> m_suffixes;
};

class PrefixedSuffixedLogTarget : public PrefixSuffixMod, public ILogTarget, private boost::noncopyable {
public:
    explicit PrefixedSuffixedLogTarget(ILogTarget& inner) : m_inner(inner) {}
    void Sync(const std::string& text, LogSeverity severity) override;

private:
    ILogTarget& m_inner;
};

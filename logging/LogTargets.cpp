/*
 * Carries finished log text to its destinations. The file and standard output targets put a
 * severity tag in front and write under their own mutex; the other two only forward, one to the
 * calling thread's target and one after adding generated prefixes and suffixes. For the file, each
 * Sync first settles which name to use, then opens it if no descriptor is held, and writes the
 * line together with notes about names passed over.
 */
#include "logging/LogTargets.h"

#include <cstdio>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>

#include "common/TrustedPath.h"

namespace fs = boost::filesystem;

std::string SeverityPrefix(LogSeverity severity) {
    switch (severity) {
        case LogDebug: return "(DEBUG) ";
        case LogInfo: return "(INFO) ";
        case LogWarn: return "(WARN) ";
        case LogError: return "(ERROR) ";
    }
    return std::string();
}

std::string cur_date_time_local() { return date_time_local(LineTime()); }

std::string date_time_local(std::time_t time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    localtime_r(&time, &tm);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, so 111 and 2 print as 2011-Mar.
    std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string const_func(const std::string& s) { return s; }

FileLogTarget::FileLogTarget(const fs::path& path, unsigned int maxBytes) : m_maxBytes(maxBytes), m_path(path) {}

FileLogTarget::~FileLogTarget() { closeFile(); }

fs::path FileLogTarget::currentPath() const {
    boost::mutex::scoped_lock lock(m_mutex);
    return m_path;
}

// Only an all-digit extension is counted up: kyt.log becomes kyt.log.1, and kyt.log.9 becomes
// kyt.log.10. The limit of 18 digits keeps stoull and the + 1 from overflowing; a longer number
// gets ".1" appended instead.
fs::path FileLogTarget::IncrementExtension(const fs::path& path) {
    const std::string ext = path.extension().string();  // ".7" or empty
    const std::string digits = ext.empty() ? std::string() : ext.substr(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 19) {
        fs::path next = path;
        next.replace_extension("." + std::to_string(std::stoull(digits) + 1));
        return next;
    }
    return fs::path(path.string() + ".1");
}

void FileLogTarget::closeFile() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Looks at the open descriptor if there is one, else at the name, with lstat so that a link is
// seen as itself. The size is checked before a line is written and the line is not split: with a
// maximum of 100, a file of 99 bytes still takes the whole next line.
bool FileLogTarget::NeedsIncrement() {
    struct stat st;
    if (m_fd >= 0) return m_maxBytes != 0 && ::fstat(m_fd, &st) == 0 && uintmax_t(st.st_size) >= m_maxBytes;
    if (::lstat(m_path.c_str(), &st) != 0) return false;  // missing (or not to be seen): opened or tried below
    // A link, a second name of another file or any other object under the name is left
    // alone: the log goes on in the next name.
    if (!S_ISREG(st.st_mode)) {
        m_skipped.emplace_back(m_path, "is not a regular file");
        return true;
    }
    if (st.st_nlink > 1) {
        m_skipped.emplace_back(m_path, "has more than one link");
        return true;
    }
    return m_maxBytes != 0 && uintmax_t(st.st_size) >= m_maxBytes;
}

// After a restart this walks from the configured name past the full files to the first one that is
// missing or has room. m_path stays there, so the walk is not repeated for each line.
void FileLogTarget::EnforceSizeConstraints() {
    while (NeedsIncrement()) {
        closeFile();
        m_path = IncrementExtension(m_path);
    }
}

bool FileLogTarget::writeAll(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        // An interrupted write is repeated, and a short one goes on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

void FileLogTarget::Sync(const std::string& text, LogSeverity severity) {
    const std::string line = SeverityPrefix(severity) + text;
    boost::mutex::scoped_lock lock(m_mutex);
    EnforceSizeConstraints();
    if (m_fd < 0) {
        std::string why;
        m_fd = OpenRegularFile(m_path, O_WRONLY | O_CREAT | O_APPEND, 0640, false, why);
        // m_skipped is kept on this path, so its notes still reach the file that opens later.
        if (m_fd < 0) return;  // the line is dropped, the next line tries again
    }
    std::string notes;
    for (const auto& skipped : m_skipped)
        notes += SeverityPrefix(LogWarn) + "(" + cur_date_time_local() + ") The log file " + skipped.first.string() +
                 " " + skipped.second + "; it was left alone and the log goes on in " + m_path.string() + "\n";
    m_skipped.clear();
    if (!writeAll(notes + line)) {
        // A failed write (full disk): retry the same file next time rather than moving on.
        closeFile();
    }
}

void StdoutTarget::Sync(const std::string& text, LogSeverity severity) {
    const std::string line = SeverityPrefix(severity) + text;
    boost::mutex::scoped_lock lock(m_mutex);
    std::cout << line;
    std::cout.flush();
    // A failed write leaves std::cout in an error state in which it ignores further output;
    // clearing it gives the next line a chance.
    std::cout.clear();
}

namespace {
void keepTarget(ILogTarget*) {}  // the per-thread pointer never deletes its target
}  // namespace

// boost::thread_specific_ptr deletes its pointer on reset and at thread exit unless given another
// cleanup function.
ThreadLogTarget::ThreadLogTarget() : m_target(&keepTarget) {}

// Since the target is not owned, the caller must keep it alive until the thread sets another or
// null.
void ThreadLogTarget::Set(ILogTarget* target) { m_target.reset(target); }

ILogTarget* ThreadLogTarget::Get() const { return m_target.get(); }

void ThreadLogTarget::Sync(const std::string& text, LogSeverity severity) {
    if (ILogTarget* target = m_target.get()) target->Sync(text, severity);
}

// Fixed text is wrapped as a generator, so fixed and computed pieces share one list and keep their
// order.
void PrefixSuffixMod::prepend(const std::string& text) { m_prefixes.push_back([text] { return text; }); }
void PrefixSuffixMod::prepend(Generator generator) { m_prefixes.push_back(std::move(generator)); }
void PrefixSuffixMod::append(const std::string& text) { m_suffixes.push_back([text] { return text; }); }
void PrefixSuffixMod::append(Generator generator) { m_suffixes.push_back(std::move(generator)); }

// The generators run anew at each call, which keeps a date current. The piece added last comes
// first: prepending "a" and then "b" gives "(b) (a) ".
std::string PrefixSuffixMod::prefix() const {
    std::string result;
    for (const auto& g : m_prefixes) result = "(" + g() + ") " + result;
    return result;
}

std::string PrefixSuffixMod::suffix() const {
    std::string result;
    for (const auto& g : m_suffixes) result += " (" + g() + ")";
    return result;
}

// A file or standard output target as the inner one adds its severity tag ahead of this prefix.
void PrefixedSuffixedLogTarget::Sync(const std::string& text, LogSeverity severity) {
    const std::string s = suffix();
    const std::string p = prefix();
    m_inner.Sync(p + text + s, severity);
}

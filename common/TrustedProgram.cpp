/*
 * Checks that a program, file or directory and the directories leading to it belong to root and
 * are not writable by group or others, and throws with the place and the reason if not. The public
 * checks differ in the wording of the refusal and in the kind of end they accept; they share
 * openTrusted(), which resolves the path itself, name by name. OpenTrustedProgram answers the
 * descriptor that the final check was made on, so that the caller can start that very file.
 * OpenProgramFile stands apart and judges nothing.
 */
#include "common/TrustedProgram.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

namespace larkspan { namespace common {

namespace {

const int kMaxLinks = 40;  // as the kernel's own limit

// `refusal` says what is refused and names the path: "Refusing to run the mysqld program /x".
[[noreturn]] void refuse(const std::string& refusal, const std::string& why) {
    throw std::runtime_error(refusal + ": " + why);
}

// Runs backwards because push_front reverses the order: "a/b" ahead of c puts in b, then a, and
// leaves a, b, c. ".." is kept for the walk to handle.
void push(std::deque<std::string>& names, const std::string& path) {
    std::vector<std::string> parts;
    boost::split(parts, path, boost::is_any_of("/"));
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->empty() && *it != ".") names.push_front(*it);
    }
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Cutting off the last name gives the real parent only because `dir` holds no links. "/usr/lib"
// gives "/usr"; "/usr" and "/" both give "/".
std::string parentOf(const std::string& dir) {
    const std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Stricter than EntryTrustProblem: there is no exception for sticky directories, so one with mode
// 1777 is refused.
void checkOwnerAndMode(const std::string& refusal, const std::string& path, const struct stat& st) {
    if (st.st_uid != 0) refuse(refusal, path + " is not owned by root (owner uid " + std::to_string(st.st_uid) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) refuse(refusal, path + " is writable by group or others");
}

}  // namespace

ProgramFile::~ProgramFile() {
    if (m_fd >= 0) ::close(m_fd);
}

ProgramFileHandle OpenProgramFile(const boost::filesystem::path& program) {
    const int fd = ::open(program.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<const ProgramFile>(fd);
}

void CheckTrustedProgram(const boost::filesystem::path& program) { OpenTrustedProgram(program); }

namespace {

// The walk of every check: it ends at a regular file, answered held open, or, with
// `directory`, at a directory (null then: every step of the walk has judged it).
ProgramFileHandle openTrusted(const std::string& program, const std::string& refusal, bool directory) {
    if (program.empty() || program[0] != '/') refuse(refusal, "it is not an absolute path");

    struct stat st {};
    // The loop examines only entries below "/", so the root is checked on its own.
    if (::lstat("/", &st) != 0) refuse(refusal, std::string("/ cannot be examined: ") + std::strerror(errno));
    checkOwnerAndMode(refusal, "/", st);

    // `dir` is always a real directory that has passed the check; `names` is what is left.
    std::string dir = "/";
    std::deque<std::string> names;
    push(names, program);
    if (names.empty() && !directory) refuse(refusal, "it names no file");
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == "..") {
            if (names.empty() && !directory) refuse(refusal, "it names a directory");
            // Each leading part of `dir` was checked when it was added, so going up needs no new
            // check.
            dir = parentOf(dir);
            continue;
        }
        const std::string path = join(dir, name);
        if (::lstat(path.c_str(), &st) != 0) refuse(refusal, path + " cannot be examined: " + std::strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) refuse(refusal, "too many symbolic links at " + path);
            // Links are handled ahead of the common check because their mode is normally 0777 and
            // would fail it; only their owner counts.
            if (st.st_uid != 0) refuse(refusal, "the link " + path + " is not owned by root");
            // The extra byte tells a whole target from a cut one, as readlink does not report
            // cutting: an answer that fills the buffer is refused.
            std::string target(std::size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
            if (n <= 0 || std::size_t(n) >= target.size()) refuse(refusal, "the link " + path + " cannot be read");
            target.resize(std::size_t(n));
            // A relative target goes on from `dir`, where the link lies.
            if (target[0] == '/') dir = "/";
            push(names, target);
            continue;
        }
        // A regular file with names still to come does not end here; it falls through and is
        // refused as not a directory.
        if (names.empty() && S_ISREG(st.st_mode) && !directory) {
            // What is checked is what is held: the file on this descriptor.
            const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) refuse(refusal, path + " cannot be opened: " + std::strerror(errno));
            // Wrapped before the checks, so that an exception from refuse() closes the descriptor.
            auto file = std::make_shared<const ProgramFile>(fd);
            // Overwrites the result of the lstat, so owner and mode are judged on the file that is
            // held.
            if (::fstat(fd, &st) != 0) refuse(refusal, path + " cannot be examined: " + std::strerror(errno));
            if (!S_ISREG(st.st_mode)) refuse(refusal, path + " is not a regular file");
            checkOwnerAndMode(refusal, path, st);
            return file;
        }
        // With `directory` the last name passes here too, so the directory asked about is judged
        // like those above it.
        checkOwnerAndMode(refusal, path, st);
        if (names.empty() && !directory) refuse(refusal, path + " is not a regular file");
        if (!S_ISDIR(st.st_mode)) refuse(refusal, path + " is not a directory");
        dir = path;
    }
    // Reached when a last link's target adds no names, such as a link to "/".
    if (!directory) refuse(refusal, "it names no file");
    return nullptr;
}

}  // namespace

ProgramFileHandle OpenTrustedProgram(const boost::filesystem::path& program) {
    return openTrusted(program.string(), "Refusing to run the mysqld program " + program.string(), false);
}

void CheckTrustedFile(const boost::filesystem::path& file, const std::string& refusal) {
    // The handle is dropped at once: the caller learns only that the check passed.
    openTrusted(file.string(), refusal, false);
}

void CheckTrustedDirectory(const boost::filesystem::path& dir, const std::string& refusal) {
    openTrusted(dir.string(), refusal, true);
}

}}  // namespace larkspan::common

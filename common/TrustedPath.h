// Whether a file the agent reads as root can have been put in place or changed by another
// user: every directory from "/" down and the file itself must belong to root (or to the
// trusted user) and be writable by nobody else. A directory writable by others with the
// sticky bit set (/tmp) passes: others cannot rename or remove root's entries in it.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

enum class PathTrust {
    Trusted,    // every component passed
    Missing,    // every existing component passed; the walk ended at a missing one
    Untrusted,  // some component failed, or could not be examined (see the reason)
};

struct PathJudgement {
    PathTrust trust;
    std::string reason;  // empty when trusted; else the component and what is wrong with it
    bool usable() const { return trust != PathTrust::Untrusted; }
};

// One entry's verdict from its lstat: null when it passes, else what is wrong with it.
// Symbolic links pass on their owner alone (their mode means nothing).
const char* EntryTrustProblem(const struct stat& st, uid_t trusted);

// Walks `path` (a relative one from the working directory) component by component without
// following anything unchecked: each symbolic link is judged where it lies, then its target
// is walked in the same way (at most 40 links).
PathJudgement JudgePath(const boost::filesystem::path& path, uid_t trusted = ::geteuid());

// Creates `dir` and its missing parents, each with `mode` (0700 for the agent's own
// directories); an existing directory is left as it is. Throws
// boost::filesystem::filesystem_error.
void CreateDirectoriesWithMode(const boost::filesystem::path& dir, mode_t mode);

// Opens `path` with `flags` (O_CREAT creates it with `mode`) for a file the agent writes as
// root in a directory others might reach: a symbolic link at the last component is not
// followed, a FIFO does not block the open, and anything but a regular file is refused.
// For writing, the file gets `mode` (whatever the umask) and, with `truncate`, is emptied, both
// only after those checks. Answers the descriptor (close-on-exec, blocking), or -1 with `error`
// saying why.
int OpenRegularFile(const boost::filesystem::path& path, int flags, mode_t mode, bool truncate, std::string& error);

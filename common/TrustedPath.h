// Whether a file the agent reads as root can have been put in place or changed by another
// user: every directory from "/" down and the file itself must belong to root (or to the
// trusted user) and be writable by nobody else. A directory writable by others with the
// sticky bit set (/tmp) passes: others cannot rename or remove root's entries in it.
#pragma once

#include <cstddef>
#include <limits>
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
// is walked in the same way (at most 40 links). Each directory is entered by the descriptor
// its judgement opened.
PathJudgement JudgePath(const boost::filesystem::path& path, uid_t trusted = ::geteuid());

// What a file read through OpenTrustedFile must also be.
struct FileDemands {
    bool oneLink = false;                                   // no other hard link to it
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
};

// A file opened for reading by the walk of JudgePath: its last step opens the file itself
// (O_NOFOLLOW, O_NONBLOCK: neither a link nor a FIFO planted there is followed or waited on)
// and judges that descriptor: a regular file of root or the trusted user, writable by nobody
// else, within the demands. Read it from here, never again by its path.
class TrustedFile {
public:
    TrustedFile() = default;
    TrustedFile(TrustedFile&& other) noexcept;
    TrustedFile& operator=(TrustedFile&& other) noexcept;
    ~TrustedFile();

    // Trusted: the file is open. Missing: it, or a directory on its way, does not exist
    // (usable only where the agent creates the file). Untrusted: the reason.
    const PathJudgement& judgement() const { return m_judgement; }
    bool open() const { return m_fd >= 0; }
    // The errno of a failed open or examination of the file itself, else 0.
    int error() const { return m_error; }
    // Reads from where the descriptor stands to the end, at most `limit` bytes; false (errno
    // set) on a read error.
    bool Read(std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

private:
    friend TrustedFile OpenTrustedFile(const boost::filesystem::path&, const FileDemands&, uid_t);
    PathJudgement m_judgement{PathTrust::Missing, std::string()};
    int m_error = 0;
    int m_fd = -1;
};

TrustedFile OpenTrustedFile(const boost::filesystem::path& path, const FileDemands& demands = FileDemands(),
                            uid_t trusted = ::geteuid());

// Creates `dir` and its missing parents, each with `mode` (0700 for the agent's own
// directories); an existing directory is left as it is. Throws
// boost::filesystem::filesystem_error.
void CreateDirectoriesWithMode(const boost::filesystem::path& dir, mode_t mode);

// Opens `path` with `flags` (O_CREAT creates it with `mode`) for a file the agent writes as
// root in a directory others might reach: a symbolic link at the last component is not
// followed, a FIFO does not block the open, and anything but a regular file with one link
// (a hard link could be another file's name) is refused.
// For writing, the file gets `mode` (whatever the umask) and, with `truncate`, is emptied, both
// only after those checks. With `ownOnly`, a file that belongs to neither root nor the effective
// user is refused too, before anything is changed. Answers the descriptor (close-on-exec,
// blocking), or -1 with `error` saying why.
int OpenRegularFile(const boost::filesystem::path& path, int flags, mode_t mode, bool truncate, std::string& error,
                    bool ownOnly = false);

#include "engine/BackingFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exceptions.h"
#include "logging/LogStreams.h"

namespace {

constexpr int CreateAttempts = 3;

std::string errorText(int error) { return std::strerror(error); }

// The directory that holds an absolute path, opened without following a link at its end,
// and the path's last component.
class Directory {
public:
    explicit Directory(const std::string& path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size())
            throw std::runtime_error(path + " names no file in a directory");
        m_dir = slash == 0 ? "/" : path.substr(0, slash);
        m_name = path.substr(slash + 1);
        m_path = path;
        m_fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("its directory " + m_dir + " cannot be opened: " + errorText(errno));
    }
    ~Directory() { ::close(m_fd); }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Frees the name of what the agent did not make; the agent's own file is removed when
    // `removeOwn`, else kept. Throws std::runtime_error with the reason.
    void FreeName(bool removeOwn) const {
        struct stat st;
        if (::fstatat(m_fd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            throw std::runtime_error("it cannot be examined: " + errorText(errno));
        }
        if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
            if (!removeOwn || ::unlinkat(m_fd, m_name.c_str(), 0) == 0 || errno == ENOENT) return;
            throw std::runtime_error("the old file cannot be removed: " + errorText(errno));
        }
        MoveAside(Describe(st));
    }

    int CreateExclusive() const {
        return ::openat(m_fd, m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }

private:
    static std::string Describe(const struct stat& st) {
        const mode_t m = st.st_mode;
        const char* type = S_ISDIR(m)    ? "a directory"
                           : S_ISLNK(m)  ? "a symbolic link"
                           : S_ISREG(m)  ? "a regular file"
                           : S_ISFIFO(m) ? "a FIFO"
                           : S_ISSOCK(m) ? "a socket"
                           : S_ISCHR(m)  ? "a character device"
                           : S_ISBLK(m)  ? "a block device"
                                         : "an entry of unknown type";
        std::string text = std::string(type) + " owned by uid " + std::to_string(st.st_uid);
        if (S_ISREG(m) && st.st_nlink != 1) text += " with " + std::to_string(st.st_nlink) + " links";
        return text;
    }

    void MoveAside(const std::string& what) const {
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::random_device random;
        for (int tries = 0; tries < 100; ++tries) {
            std::string aside = m_name + ".moved-";
            for (int i = 0; i < 8; ++i) aside += digits[random() % 36];
            // Never over an entry of that name; a file system without that rename flag gets
            // the plain rename after a look.
            int result = ::renameat2(m_fd, m_name.c_str(), m_fd, aside.c_str(), RENAME_NOREPLACE);
            if (result != 0 && errno == EINVAL) {
                struct stat st;
                if (::fstatat(m_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
                result = ::renameat(m_fd, m_name.c_str(), m_fd, aside.c_str());
            }
            if (result == 0) {
                LOG_WARN << m_path << " held " << what << ", which the agent did not make; it was moved aside to "
                         << m_path << aside.substr(m_name.size()) << ".";
                return;
            }
            if (errno == ENOENT) return;  // gone meanwhile
            if (errno != EEXIST) break;
        }
        throw std::runtime_error("it holds " + what + ", which cannot be moved aside: " + errorText(errno));
    }

    std::string m_dir, m_name, m_path;
    int m_fd = -1;
};

}  // namespace

void FreeBackingFileName(const std::string& backingFile) {
    try {
        Directory(backingFile).FreeName(false);
    } catch (const std::runtime_error& e) {
        KYT_THROW(AgentException, "Could not free the name of the backing file " + backingFile + ": " + e.what());
    }
}

int CreateCopyOnWriteFile(const std::string& path, const std::function<void()>& beforeCreate) {
    try {
        const Directory dir(path);
        for (int attempt = 1;; ++attempt) {
            dir.FreeName(true);
            if (beforeCreate) beforeCreate();
            const int fd = dir.CreateExclusive();
            if (fd >= 0) return fd;
            if (errno != EEXIST) throw std::runtime_error(errorText(errno));
            if (attempt == CreateAttempts)
                throw std::runtime_error("another entry took its name each time it was freed (" +
                                         std::to_string(CreateAttempts) + " times)");
        }
    } catch (const std::runtime_error& e) {
        KYT_THROW(AgentException, "Could not opne backing file: " + path + ": " + e.what());
    }
}

#include "engine/BackingFiles.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/Exceptions.h"
#include "logging/LogStreams.h"

namespace {

constexpr int CreateAttempts = 3;

std::string errorText(int error) { return std::strerror(error); }

std::random_device& randomSource() {
    static thread_local std::random_device random;
    return random;
}

std::string randomPart(int length) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < length; ++i) out += digits[randomSource()() % 36];
    return out;
}

bool isOwnFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1; }

// One name in a directory worked on through the directory's descriptor (owned when the
// directory was opened here).
class Directory {
public:
    Directory(int fd, const std::string& dirPath, const std::string& name)
        : m_dir(dirPath), m_name(name), m_path((dirPath == "/" ? "" : dirPath) + "/" + name), m_fd(fd) {}
    // The directory that holds an absolute path, opened without following a link at its end.
    explicit Directory(const std::string& path) : m_path(path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size())
            throw std::runtime_error(path + " names no file in a directory");
        m_dir = slash == 0 ? "/" : path.substr(0, slash);
        m_name = path.substr(slash + 1);
        m_fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("its directory " + m_dir + " cannot be opened: " + errorText(errno));
        m_owned = true;
    }
    ~Directory() {
        if (m_owned) ::close(m_fd);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    const std::string& Path() const { return m_path; }

    // Frees the name of what the agent did not make; the agent's own file is removed when
    // `removeOwn`, else kept. Throws std::runtime_error with the reason.
    void FreeName(bool removeOwn) const {
        struct stat st;
        if (::fstatat(m_fd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            throw std::runtime_error("it cannot be examined: " + errorText(errno));
        }
        if (isOwnFile(st)) {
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
        for (int tries = 0; tries < 100; ++tries) {
            const std::string aside = m_name + ".moved-" + randomPart(8);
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
    bool m_owned = false;
};

constexpr int RandomLength = 16;

// `rest` is empty, or ".cow_qvl" optionally followed by a snapshot id.
bool isCowSuffix(const std::string& rest) {
    static const std::string cow = ".cow_qvl";
    if (rest.empty()) return true;
    if (rest.compare(0, cow.size(), cow) != 0) return false;
    return rest.find_first_not_of("0123456789", cow.size()) == std::string::npos;
}

// A name the agent gives its files: stem, or stem.<random part>, then a copy-on-write suffix.
bool isOwnName(const std::string& name, const std::string& stem) {
    if (name.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = name.substr(stem.size());
    if (isCowSuffix(rest)) return true;
    if (rest.size() < 1 + RandomLength || rest[0] != '.') return false;
    for (int i = 1; i <= RandomLength; ++i)
        if (!std::isdigit(static_cast<unsigned char>(rest[i])) && !std::islower(static_cast<unsigned char>(rest[i])))
            return false;
    return isCowSuffix(rest.substr(1 + RandomLength));
}

}  // namespace

std::string ChooseBackingFileName(int dirfd, const std::string& stem) {
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = stem + "." + randomPart(RandomLength);
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return name;
    }
    KYT_THROW(AgentException, "Could not find a free name for the backing file " + stem + ".<random>");
}

unsigned RemoveBackingFileLeftovers(int dirfd, const std::string& stem) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir))
        if (isOwnName(entry->d_name, stem)) names.push_back(entry->d_name);
    ::closedir(dir);
    unsigned removed = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isOwnFile(st) &&
            ::unlinkat(dirfd, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

void RemoveOwnFile(int dirfd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isOwnFile(st))
        ::unlinkat(dirfd, name.c_str(), 0);
}

namespace {

int createCopyOnWriteFile(const Directory& dir, const std::function<void()>& beforeCreate) {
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
}

}  // namespace

int CreateCopyOnWriteFile(int dirfd, const std::string& dirPath, const std::string& name,
                          const std::function<void()>& beforeCreate) {
    const Directory dir(dirfd, dirPath, name);
    try {
        return createCopyOnWriteFile(dir, beforeCreate);
    } catch (const std::runtime_error& e) {
        KYT_THROW(AgentException, "Could not opne backing file: " + dir.Path() + ": " + e.what());
    }
}

int CreateCopyOnWriteFile(const std::string& path, const std::function<void()>& beforeCreate) {
    try {
        const Directory dir(path);
        return createCopyOnWriteFile(dir, beforeCreate);
    } catch (const std::runtime_error& e) {
        KYT_THROW(AgentException, "Could not opne backing file: " + path + ": " + e.what());
    }
}

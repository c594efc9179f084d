/*
 * Gathers evidence that a volume may have been written where change tracking did not see it.
 * ReadTrackedMedium takes a snapshot from sysfs and the superblock, and MediumChange words the
 * difference between two of them. FileSystemWatch covers the time in between without a thread of
 * its own: both of its public calls take the mutex and drain the inotify queue before they answer.
 * DevicesSharingBytes uses sysfs alone, moving ranges of one device to disk offsets and testing
 * the disk's partitions against them.
 */
#include "engine/TrackedMedium.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem.hpp>

#include "engine/ExtSuperBlock.h"
#include "engine/ReiserSuperBlock.h"
#include "logging/LogTargets.h"

namespace fs = boost::filesystem;

namespace {

// Resolves the link to the real directory, where a partition lies inside its disk's
// (.../sda/sda1); callers depend on that when they take parent_path(). Empty when sysfs has no
// such device.
fs::path SysfsDir(dev_t device) {
    boost::system::error_code ec;
    const fs::path dir =
        fs::canonical("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
    return ec ? fs::path() : dir;
}

bool IsPartition(const fs::path& dir) {
    boost::system::error_code ec;
    return fs::exists(dir / "partition", ec);
}

// A file that cannot be read gives an empty line, which Number and DeviceNumbers turn into none.
std::string FirstLine(const fs::path& file) {
    std::ifstream in(file.string());
    std::string line;
    std::getline(in, line);
    return line;
}

boost::optional<uint64_t> Number(const fs::path& file) {
    std::istringstream in(FirstLine(file));
    uint64_t value = 0;
    if (!(in >> value)) return boost::none;
    return value;
}

boost::optional<dev_t> DeviceNumbers(const fs::path& dir) {
    std::istringstream in(FirstLine(dir / "dev"));
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return boost::none;
    return makedev(maj, min);
}

// The node's path as the kernel names it (DEVNAME of uevent; the sysfs name otherwise).
std::string NodePath(const fs::path& dir) {
    // DEVNAME is relative to /dev and keeps its slashes, while sysfs writes a slash in a name as
    // '!': cciss/c0d0 has the directory cciss!c0d0.
    std::ifstream in((dir / "uevent").string());
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 8, "DEVNAME=") == 0) return "/dev/" + line.substr(8);
    return "/dev/" + dir.filename().string();
}

template <typename T>
std::string Known(const boost::optional<T>& v) {
    return v ? std::to_string(*v) : "unknown";
}
std::string KnownTime(const boost::optional<uint32_t>& v) { return v ? date_time_local(*v) : "unknown"; }

}  // namespace

std::string MediumChange(const TrackedMedium& before, const TrackedMedium& now, const std::string& since) {
    std::string out;
    // Two unknown values compare equal, so a figure missing on both sides reports nothing.
    if (now.diskSequence != before.diskSequence) {
        out = "its disk was attached anew " + since + ": disk sequence number " + Known(now.diskSequence) + ", was " +
              Known(before.diskSequence);
    }
    std::string mounts;
    if (now.mountCount != before.mountCount)
        mounts = "mount count " + Known(now.mountCount) + ", was " + Known(before.mountCount);
    if (now.mountTime != before.mountTime)
        mounts += (mounts.empty() ? "" : "; ") + std::string("last mounted at ") + KnownTime(now.mountTime) +
                  ", was " + KnownTime(before.mountTime);
    if (!mounts.empty()) {
        // A count going from 7 to 0 reads as a check or repair, from 7 to 8 as a mount. With a
        // count unknown, or only the time changed, the wording is that of a mount.
        const bool checked = now.mountCount && before.mountCount && *now.mountCount < *before.mountCount;
        out += (out.empty() ? "" : "; ") +
               std::string(checked ? "its file system was checked or repaired " : "its file system was mounted ") +
               since + ": " + mounts;
    }
    return out;
}

FileSystemWatch::FileSystemWatch(int root) {
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        m_failure = std::string("no inotify instance: ") + std::strerror(errno);
        return;
    }
    // Through the descriptor's own link, so that the directory watched is the one open.
    const std::string path = "/proc/self/fd/" + std::to_string(root);
    m_wd = root < 0 ? -1 : ::inotify_add_watch(m_fd, path.c_str(), IN_UNMOUNT);
    if (m_wd < 0) {
        // errno is read before close() can overwrite it. With m_fd back at -1, Drain does nothing
        // and WaitForUnmount returns false at once.
        m_failure = std::string("no inotify watch: ") + std::strerror(root < 0 ? EBADF : errno);
        ::close(m_fd);
        m_fd = -1;
    }
}

FileSystemWatch::FileSystemWatch(const std::string& failure) : m_failure(failure) {}

FileSystemWatch::~FileSystemWatch() {
    if (m_fd >= 0) ::close(m_fd);
}

void FileSystemWatch::Drain() {
    if (m_fd < 0) return;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing further queued
        // One read can return several records of varying length, each followed by event.len bytes
        // of name; the copy avoids reading a header in place.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            struct inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // An overflow event belongs to no watch (its wd is -1), so it is tested before the
            // comparison with m_wd. Unmounted may replace Overflowed within one drain, but not the
            // reverse.
            if (event.mask & IN_Q_OVERFLOW) {
                if (m_state == Alive) m_state = Overflowed;
            } else if (event.wd == m_wd && (event.mask & (IN_UNMOUNT | IN_IGNORED))) {
                m_state = Unmounted;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    // Nothing further can come that would change the answer.
    if (m_state != Alive) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Holds the mutex for the whole wait, so a Loss call from another thread returns only after it.
bool FileSystemWatch::WaitForUnmount(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Drain();
        if (m_state != Alive || m_fd < 0) return m_state == Unmounted;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // The result of poll is not needed, since the loop drains and checks the deadline again. A
        // limit of 250 ms is waited in slices of about 100, 100 and 50; the cap also keeps the
        // cast to int in range.
        struct pollfd ready = {m_fd, POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
}

std::string FileSystemWatch::Loss(const std::string& since) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Drain();
    switch (m_state) {
        case Unmounted: return "its file system was unmounted " + since;
        case Overflowed: return "the watch for an unmount of its file system lost events " + since;
        default: break;
    }
    // A watch that was never made counts as a loss on every call, as nothing can vouch for the
    // time since.
    if (!m_failure.empty()) return "its file system could not be watched for an unmount (" + m_failure + ")";
    return std::string();
}

TrackedMedium ReadTrackedMedium(const std::string& path, net::ContentType content) {
    TrackedMedium out;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return out;
    const fs::path dir = SysfsDir(st.st_rdev);
    // sysfs keeps diskseq in the disk's directory, so a partition is looked up through its parent.
    if (!dir.empty()) out.diskSequence = Number((IsPartition(dir) ? dir.parent_path() : dir) / "diskseq");
    try {
        if (content == net::ContentExt3 || content == net::ContentExt4) {
            ExtSuperBlock super(path);
            out.mountCount = super.GetMountCount();
            out.mountTime = super.GetLastMountTime();
        } else if (content == net::ContentReiser) {
            ReiserSuperBlock super(path);
            if (const boost::optional<uint16_t> count = super.GetMountCount()) out.mountCount = *count;
        }
    } catch (const std::exception&) {
        // Left unknown: a record that knew them sees a change.
    }
    return out;
}

std::vector<std::pair<dev_t, std::string>> DevicesSharingBytes(dev_t device, const std::vector<ByteRange>& ranges) {
    std::vector<std::pair<dev_t, std::string>> out;
    const fs::path dir = SysfsDir(device);
    if (dir.empty()) return out;
    const bool partition = IsPartition(dir);
    uint64_t base = 0;
    if (partition) {
        const boost::optional<uint64_t> start = Number(dir / "start");
        if (!start) return out;
        // sysfs counts start and size in units of 512 bytes whatever the device's block size:
        // start 2048 is byte 1048576.
        base = *start * 512;
    }
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // [first, end) on the disk.
    std::vector<std::pair<uint64_t, uint64_t>> onDisk;
    for (const ByteRange& r : ranges) {
        if (r.length == 0) continue;
        // Sums that would pass the largest 64-bit value stop there; wrapped around, they would
        // give a range near the start of the disk.
        const uint64_t first = r.offset > kMax - base ? kMax : base + r.offset;
        onDisk.emplace_back(first, r.length > kMax - first ? kMax : first + r.length);
    }
    if (onDisk.empty()) return out;

    const fs::path disk = partition ? dir.parent_path() : dir;
    if (partition) {
        // The disk holds every byte of its partition, so it is added without an overlap test.
        if (const boost::optional<dev_t> numbers = DeviceNumbers(disk)) out.emplace_back(*numbers, NodePath(disk));
    }
    boost::system::error_code ec;
    for (fs::directory_iterator it(disk, ec), last; !ec && it != last; it.increment(ec)) {
        const fs::path part = it->path();
        if (!IsPartition(part)) continue;
        const boost::optional<dev_t> numbers = DeviceNumbers(part);
        const boost::optional<uint64_t> start = Number(part / "start"), size = Number(part / "size");
        if (!numbers || *numbers == device || !start || !size) continue;
        const uint64_t first = *start * 512, end = first + *size * 512;
        for (const auto& r : onDisk) {
            // Both ends are exclusive: a range ending at byte 1048576 does not touch a partition
            // starting there. The first hit ends the search, so a partition is listed once however
            // many ranges overlap it.
            if (r.first < end && first < r.second) {
                out.emplace_back(*numbers, NodePath(part));
                break;
            }
        }
    }
    return out;
}

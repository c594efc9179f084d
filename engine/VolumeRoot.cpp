/*
 * Gives a request an open descriptor on the root of a mounted volume. OpenVolumeRoot picks the
 * device's lines from the mount table, tries MountOwn first and otherwise opens an existing mount,
 * with IsRootOf checking the descriptor either way. The resulting VolumeRoot owns the descriptor,
 * and its destructor also undoes a mount of the agent's own. DetachStaleVolumeMounts clears what
 * earlier processes left behind; it must run before this process mounts anything, because it takes
 * directories bearing its own pid for leftovers.
 */
#include "engine/VolumeRoot.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>

#include "engine/DeviceInfo.h"
#include "engine/LinuxMount.h"
#include "engine/LinuxQVLControl.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"

const char* const kAgentVolumeMountPrefix = "vol_";

namespace {

// Any other type skips MountOwn and goes to the existing mounts, with no refusal to log.
bool OwnMountType(const std::string& type) {
    return type == "ext2" || type == "ext3" || type == "ext4" || type == "reiserfs";
}

std::string RandomPart() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    std::string out;
    for (int i = 0; i < 12; ++i) out += digits[random() % 36];
    return out;
}

// The directory `fd` is the root of a mount of `device`; with `mountId`, of that very mount.
bool IsRootOf(int fd, dev_t device, const std::string& mountId) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return false;
    if (!S_ISDIR(sx.stx_mode) || makedev(sx.stx_dev_major, sx.stx_dev_minor) != device) return false;
    // The mask tells whether the kernel reports this attribute at all; where it does not, the
    // check fails instead of taking an unknown for a yes.
    if (!(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return false;
    return mountId.empty() || ((sx.stx_mask & STATX_MNT_ID) && std::to_string(sx.stx_mnt_id) == mountId);
}

// Mounts the device in a new directory of the agent's; throws std::runtime_error with the
// reason when the kernel (or anything before it) refuses.
boost::shared_ptr<VolumeRoot> MountOwn(const std::string& device, dev_t number, const MountInfoLine& first,
                                       const std::vector<MountEntry>& mounts) {
    std::string dir;
    try {
        // As the kernel's mount table will show it.
        dir = boost::filesystem::canonical(SecureAgentMountDirectory(QvlControlDefaults().mountBase)).string();
    } catch (const std::exception& e) {
        // OpenVolumeRoot catches only std::runtime_error here; another type passing through would
        // skip its fallback to an existing mount.
        throw std::runtime_error(e.what());
    }
    const std::string name = device.substr(device.rfind('/') + 1);
    // DetachStaleVolumeMounts splits this name at its last two dots, so the pid must stay second
    // to last and the random part must hold no dot. Dots in the device name do no harm.
    const std::string stem = dir + "/" + kAgentVolumeMountPrefix + name + "." + std::to_string(::getpid()) + ".";
    std::string path;
    for (int tries = 0;; ++tries) {
        path = stem + RandomPart();
        if (::mkdir(path.c_str(), 0700) == 0) break;
        // Only a name already taken is worth another try; after 101 names, or on any other error,
        // it gives up.
        if (errno != EEXIST || tries >= 100)
            throw std::runtime_error("its directory " + path + " cannot be made: " + std::strerror(errno));
    }
    // The kernel refuses a second mount of a device whose read-only flag differs from the
    // superblock in use, so the flag follows the first mount.
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (first.ReadOnlySuperblock() ? MS_RDONLY : 0);
    if (::mount(device.c_str(), path.c_str(), first.type.c_str(), flags, "") != 0) {
        // Saved because rmdir may change errno.
        const int error = errno;
        ::rmdir(path.c_str());
        throw std::runtime_error(std::strerror(error));
    }
    // Failures are kept and not thrown at once: the mount already exists, and the VolumeRoot built
    // below is what removes it. If making it private fails, fd stays -1, which the destructor
    // accepts.
    int fd = -1;
    std::string failure;
    if (::mount(nullptr, path.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
        failure = std::string("it cannot be made private: ") + std::strerror(errno);
    else if ((fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        failure = std::string("it cannot be opened: ") + std::strerror(errno);
    // Owned from here on: unmounted and removed on every way out.
    const boost::shared_ptr<VolumeRoot> root(new VolumeRoot(fd, path, true, mounts));
    if (!failure.empty()) throw std::runtime_error(failure);
    if (!IsRootOf(fd, number, std::string())) throw std::runtime_error("what it shows is not the root of " + device);
    return root;
}

}  // namespace

std::string AgentVolumeMountDirectory() { return QvlControlDefaults().mountBase + "/kyt"; }

VolumeRoot::VolumeRoot(int fd, std::string path, bool ownMount, std::vector<MountEntry> mounts)
    : m_fd(fd), m_path(std::move(path)), m_own(ownMount), m_mounts(std::move(mounts)) {}

VolumeRoot::~VolumeRoot() {
    // Closed before the unmount, since an open descriptor on the mount would itself make it busy.
    if (m_fd >= 0) ::close(m_fd);
    if (!m_own) return;
    // Its own path alone, never through a link; what still uses it keeps it until it lets go.
    if (::umount2(m_path.c_str(), UMOUNT_NOFOLLOW) != 0 && errno == EBUSY) {
        LOG_WARN << "The agent's mount at " << m_path << " is still in use; it is detached.";
        ::umount2(m_path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    // rmdir refuses a directory that is still a mount point, so a failed unmount ends in this
    // warning and leaves the volume's content alone.
    if (::rmdir(m_path.c_str()) != 0 && errno != ENOENT)
        LOG_WARN << "Could not remove the agent's mount directory " << m_path << ": " << std::strerror(errno);
}

boost::shared_ptr<VolumeRoot> OpenVolumeRoot(IDeviceInfo& volume) {
    const std::string device = ToNarrowPath(volume.GetDevicePathWithoutSlash());
    dev_t number;
    if (!BlockDeviceNumber(volume, number)) KYT_THROW(VolumeNotMountedException, "Device is not mounted.");
    const std::vector<MountInfoLine> table = ReadMountTable();
    std::vector<const MountInfoLine*> lines;
    std::vector<MountEntry> mounts;
    for (const MountInfoLine& m : table) {
        if (m.device != number) continue;
        // Points into `table`, which must stay unchanged while `lines` is in use.
        lines.push_back(&m);
        mounts.push_back(m.entry);
    }
    if (lines.empty()) KYT_THROW(VolumeNotMountedException, "Device is not mounted.");

    std::string refusal;
    if (OwnMountType(lines.front()->type)) {
        try {
            return MountOwn(device, number, *lines.front(), mounts);
        } catch (const std::runtime_error& e) {
            refusal = "Could not mount " + device + " (" + lines.front()->type + ") for the agent: " + e.what();
        }
    }
    for (const MountInfoLine* m : lines) {
        // An entry root other than "/" is a bind mount of a subdirectory, which cannot show the
        // volume's root.
        if (m->entry.root != "/" || !m->reachable) continue;
        const int fd = ::open(m->entry.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        // The path may lead elsewhere by now than when the table was read, so the opened directory
        // itself is compared by device and mount id.
        if (!IsRootOf(fd, number, m->id)) {
            ::close(fd);
            continue;
        }
        if (!refusal.empty()) LOG_WARN << refusal << "; its root is read through its mount on " << m->entry.point << ".";
        // Not the agent's own mount: the destructor closes the descriptor and leaves the mount in
        // place.
        return boost::shared_ptr<VolumeRoot>(new VolumeRoot(fd, m->entry.point, false, mounts));
    }
    if (!refusal.empty()) LOG_WARN << refusal << ".";
    // Only explains the failure in the log: the first mount of the whole file system is looked at,
    // and the exception follows in any case.
    for (const MountInfoLine* m : lines) {
        if (m->entry.root != "/") continue;
        const MountInfoLine* cover = MountReachedAt(table, m->entry.point);
        if (cover && cover != m)
            LOG_ERROR << "The mount of " << device << " on " << m->entry.point << " is covered by the " << cover->type
                      << " mount of " << cover->source << " on " << cover->entry.point << ".";
        break;
    }
    KYT_THROW(VolumeNotMountedException, "Device is not mounted.");
}

void DetachStaleVolumeMounts() {
    boost::system::error_code ec;
    const std::string dir = boost::filesystem::weakly_canonical(AgentVolumeMountDirectory(), ec).string();
    DIR* entries = ::opendir(dir.c_str());
    if (!entries) return;
    // Collected first and removed after closedir, so the directory does not change while it is
    // being read.
    std::vector<std::string> stale;
    const std::string prefix = kAgentVolumeMountPrefix;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // vol_<device name>.<pid>.<random part>
        const std::size_t last = name.rfind('.');
        // For vol_sda1.4321.x7 the last dot precedes x7 and the one before it precedes 4321, which
        // leaves "4321" as the digits.
        const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
        if (before == std::string::npos) continue;
        const std::string digits = name.substr(before + 1, last - before - 1);
        // At most nine digits, so the number fits both stol and pid_t.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only probes for the process. A failure other than ESRCH, such as EPERM, means
        // that it exists, so its mount is left alone.
        if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) stale.push_back(dir + "/" + name);
    }
    ::closedir(entries);
    for (const std::string& path : stale) {
        struct stat st;
        // lstat does not follow links, so a link with a matching name is passed over.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (DetachMountsAt(path) > 0) LOG_WARN << "A mount left at " << path << " by an earlier run was detached.";
        ::rmdir(path.c_str());
    }
}

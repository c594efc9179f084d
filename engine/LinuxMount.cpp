/*
 * Mounts and unmounts a block device and keeps the mount table file in step with what the kernel
 * did. A mount goes to the kernel first and into the table second, and is taken back when the
 * table cannot record it; an unmount removes the entry once the device no longer shows at the
 * directory. Table changes follow one path: take the lock file, read the entries, change the list,
 * write a temporary file, rename it over the table, release the lock.
 */
#include "engine/LinuxMount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <sys/sysmacros.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>
#include <boost/thread/mutex.hpp>

#include "common/Exceptions.h"
#include "engine/DeviceMounts.h"
#include "engine/LinuxVolID.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"

namespace {

// Guards g_tablePath alone; changes to the table file itself are kept apart by the lock file of
// GetMntLock.
boost::mutex g_pathMutex;
std::string g_tablePath = "/etc/mtab";

// Reads every entry of an open table (reentrant: connection threads read at the same time).
struct Entry {
    // Own copies, because getmntent_r's pointers lead into its buffer, which the next call
    // overwrites.
    std::string fsname, dir, type, opts;
    int freq = 0, passno = 0;
};

// Appends to whatever the vector already holds. False means the table could not be opened, which
// callers must tell from an empty table: rewriting after a failed read would lose the existing
// entries.
bool readEntries(const std::string& table, std::vector<Entry>& entries) {
    FILE* f = ::setmntent(table.c_str(), "re");
    if (!f) return false;
    struct mntent ent;
    std::vector<char> buf(16384);
    while (::getmntent_r(f, &ent, buf.data(), int(buf.size()))) {
        Entry e;
        e.fsname = ent.mnt_fsname;
        e.dir = ent.mnt_dir;
        e.type = ent.mnt_type;
        e.opts = ent.mnt_opts;
        e.freq = ent.mnt_freq;
        e.passno = ent.mnt_passno;
        entries.push_back(e);
    }
    ::endmntent(f);
    return true;
}

// Uses lstat because stat would follow the link and describe its target. A path that cannot be
// examined counts as no link.
bool isSymlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The table's permission bits, 0644 when it cannot be examined.
mode_t tableMode(const std::string& table) {
    struct stat st;
    // Drops the file-type bits and keeps the permissions: 0100644 becomes 0644.
    if (::lstat(table.c_str(), &st) == 0) return st.st_mode & 07777;
    LOG_WARN << "Could not get " << table << " permissions";
    return 0644;
}

// Writes the entries to table + ".tmp" with the table's mode and renames it into place.
int replaceTable(const std::string& table, const std::vector<Entry>& entries) {
    // The temporary file sits beside the table because rename cannot cross file systems. Its name
    // is fixed, so callers must hold the lock.
    const std::string tmp = table + ".tmp";
    const mode_t mode = tableMode(table);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return 1;
    // The umask reduces the mode given to open, and a leftover file keeps its old one. A table of
    // 0664 under umask 022 would come out as 0644 without this call.
    if (::fchmod(fd, mode) != 0) {
        LOG_WARN << "could not set " << table << " permissions";
    }
    // From here the stream owns the descriptor, and fclose closes both.
    FILE* out = ::fdopen(fd, "w");
    if (!out) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return 1;
    }
    int result = 0;
    for (const Entry& e : entries) {
        struct mntent ent;
        ent.mnt_fsname = const_cast<char*>(e.fsname.c_str());
        ent.mnt_dir = const_cast<char*>(e.dir.c_str());
        ent.mnt_type = const_cast<char*>(e.type.c_str());
        ent.mnt_opts = const_cast<char*>(e.opts.c_str());
        ent.mnt_freq = e.freq;
        ent.mnt_passno = e.passno;
        if (::addmntent(out, &ent) != 0) {
            result = 1;
            break;
        }
    }
    // Flush first, then sync, both before the rename: the new content should be on disk before it
    // takes the table's name.
    if (result == 0 && (std::fflush(out) != 0 || ::fsync(fd) != 0)) result = 1;
    // Runs after a failure too, to release the stream, and can itself report a write error.
    if (std::fclose(out) != 0) result = 1;
    if (result == 0 && ::rename(tmp.c_str(), table.c_str()) != 0) {
        LOG_WARN << table << " could not be renamed";
        result = 1;
    }
    if (result != 0) ::unlink(tmp.c_str());
    return result;
}

}  // namespace

namespace mtab {

std::string TablePath() {
    boost::mutex::scoped_lock lock(g_pathMutex);
    return g_tablePath;
}

// The path must stay the same between GetMntLock and PutMntLock, since each derives the lock
// file's name from it anew.
void SetTablePath(const std::string& path) {
    boost::mutex::scoped_lock lock(g_pathMutex);
    g_tablePath = path;
}

// Makes a file of its own and links it to the shared lock name. link fails when that name exists,
// so one process wins. With table /etc/mtab and process 4711, /etc/mtab~4711 is linked as
// /etc/mtab~; removing the first name afterwards leaves the lock in place.
int GetMntLock() {
    const std::string table = TablePath();
    const std::string lockName = table + "~";
    const std::string own = lockName + std::to_string(::getpid());
    const mode_t mode = tableMode(table);
    int result = 1;
    const int fd = ::open(own.c_str(), O_RDONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::close(fd);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (::link(own.c_str(), lockName.c_str()) == 0) {
                result = 0;
                break;
            }
        }
    }
    ::unlink(own.c_str());
    return result;
}

// For the holder alone: the lock file is removed without a check of who made it.
void PutMntLock() { ::unlink((TablePath() + "~").c_str()); }

int AddMnt(const std::string& fsname, const std::string& dir, const std::string& type, const std::string& opts,
           int freq, int passno) {
    const std::string table = TablePath();
    if (isSymlink(table)) return 0;  // the kernel's list records the mount itself
    if (GetMntLock() != 0) return 1;
    std::vector<Entry> entries;
    // Stays 1 when the table cannot be read, so a table is not replaced by one holding just the
    // new entry.
    int result = 1;
    if (readEntries(table, entries)) {
        Entry e;
        e.fsname = fsname;
        e.dir = dir;
        e.type = type;
        e.opts = opts;
        e.freq = freq;
        e.passno = passno;
        entries.push_back(e);
        result = replaceTable(table, entries);
    }
    PutMntLock();
    return result;
}

int RemoveMnt(const std::string& fsname, const std::string& dir) {
    const std::string table = TablePath();
    if (isSymlink(table)) return 0;
    if (GetMntLock() != 0) return 1;
    std::vector<Entry> entries;
    int result = 1;
    if (readEntries(table, entries)) {
        // Searches from the back so that mounts stacked on one directory lose their newest entry
        // first. With three entries i takes 2, 1, 0; with none the body does not run.
        for (size_t i = entries.size(); i-- > 0;) {
            if (entries[i].fsname == fsname && entries[i].dir == dir) {
                entries.erase(entries.begin() + long(i));
                break;
            }
        }
        result = replaceTable(table, entries);
    }
    PutMntLock();
    return result;
}

}  // namespace mtab

// The base class is initialised before m_device, so the pointer is still set when its path is read
// and is moved from afterwards.
LinuxDeviceInfoEx::LinuxDeviceInfoEx(boost::shared_ptr<IDeviceInfo> device)
    : IDeviceInfo(device->GetDevicePathWithSlash(), device->GetSlashCharacter()), m_device(std::move(device)) {}

LinuxDeviceInfoEx::~LinuxDeviceInfoEx() = default;

// Mount and Umount both name the device in the table by this text, which is how RemoveMnt finds
// the entry AddMnt wrote.
std::string LinuxDeviceInfoEx::Special() const { return ToNarrowPath(GetDevicePathWithoutSlash()); }

// The first successful look is kept, so the numbers stay the same for this object's life even if
// the node is replaced. A failed look throws and keeps nothing.
void LinuxDeviceInfoEx::PopulateStatBuf() {
    if (m_stat) return;
    struct stat st;
    if (::stat(Special().c_str(), &st) != 0) KYT_THROW(AgentException, "Could not stat device path.");
    m_stat = st;
}

unsigned int LinuxDeviceInfoEx::FetchRDevMajor() {
    PopulateStatBuf();
    return ::major(m_stat->st_rdev);
}

unsigned int LinuxDeviceInfoEx::FetchRDevMinor() {
    PopulateStatBuf();
    return ::minor(m_stat->st_rdev);
}

void LinuxDeviceInfoEx::PopulateLvid() {
    if (!m_lvid) m_lvid = boost::shared_ptr<LinuxVolID>(new LinuxVolID(Special()));
}

std::string LinuxDeviceInfoEx::GetFS() {
    PopulateLvid();
    return (*m_lvid)->GetFsName();
}

// An empty pointer means no file-system properties; DeviceMounted and Umount treat it as no
// mounts.
boost::shared_ptr<IIterator<std::string>> LinuxDeviceInfoEx::MountPoints() {
    boost::shared_ptr<IFsProps> fs = GetFileSystemProperties();
    if (!fs) return boost::shared_ptr<IIterator<std::string>>();
    return fs->CreateMountPointIterator();
}

bool LinuxDeviceInfoEx::DeviceMounted() {
    boost::shared_ptr<IIterator<std::string>> it = MountPoints();
    return it && it->Next();
}

std::string LinuxDeviceInfoEx::GetMountPoint() {
    boost::shared_ptr<IFsProps> fs = GetFileSystemProperties();
    const std::vector<std::string> points =
        fs ? WholeFileSystemPoints(fs->GetMounts()) : std::vector<std::string>();
    if (points.empty()) KYT_THROW(AgentException, "Device is not mounted.");
    return points.front();
}

bool LinuxDeviceInfoEx::Mount(std::string dir, int unused) { return Mount(dir.c_str(), unused); }

bool LinuxDeviceInfoEx::Mount(const char* dir, int) {
    const std::string special = Special();
    const std::string fstype = GetFS();
    if (::mount(special.c_str(), dir, fstype.c_str(), kAgentMountFlags, "") == -1) {
        // Saved before logging, which may change errno.
        const int err = errno;
        LOG_DEBUG << "mount of " << special << " on " << dir << " failed: " << std::strerror(err);
        errno = err;  // the caller tells errors that clear from those that do not
        return false;
    }
    // If the entry cannot be written the mount is undone, and errno is carried past the umount for
    // the caller.
    if (mtab::AddMnt(special, dir, fstype, "rw", 0, 0) == 0) return true;
    const int err = errno;
    ::umount(dir);
    errno = err;
    return false;
}

bool LinuxDeviceInfoEx::Umount(const char* dir) {
    PopulateStatBuf();
    struct stat shown;
    // A directory's st_dev is the number of the device its file system lies on, while a node's
    // st_rdev is the number it stands for. Node 8:17 thus matches a directory on file system 8:17.
    if (::lstat(dir, &shown) != 0 || !S_ISDIR(shown.st_mode) || shown.st_dev != m_stat->st_rdev) {
        // Something else shows there: it is left alone. An entry of a mount gone meanwhile goes.
        for (const MountEntry& m : MountsOfDevice(m_stat->st_rdev, false)) {
            if (m.point != dir) continue;
            LOG_WARN << "Not unmounting " << dir << ": it does not show " << Special() << ".";
            return false;
        }
        mtab::RemoveMnt(Special(), dir);
        return true;
    }
    if (::umount2(dir, UMOUNT_NOFOLLOW) == -1) {
        const int err = errno;
        LOG_WARN << "An error occurred while unmounting: " << dir;
        // Still mounted (busy, no permission): its entry stays and the caller learns of it.
        // Not a mount point at all: the entry is stale and goes.
        if (err != EINVAL && err != ENOENT) return false;
    }
    mtab::RemoveMnt(Special(), dir);
    return true;
}

// Results for single directories are passed over; the answer comes from asking for the device's
// mounts afresh.
bool LinuxDeviceInfoEx::Umount() {
    boost::shared_ptr<IIterator<std::string>> it = MountPoints();
    if (it) {
        while (boost::shared_ptr<std::string> dir = it->Next()) Umount(dir->c_str());
    }
    return !DeviceMounted();
}

// number is written only when the answer is true.
bool BlockDeviceNumber(const IDeviceInfo& device, dev_t& number) {
    struct stat st;
    if (::stat(ToNarrowPath(device.GetDevicePathWithoutSlash()).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    number = st.st_rdev;
    return true;
}

// Compares text exactly, so "/mnt/x/" does not match a mount listed as "/mnt/x". It reads the
// kernel's list whatever table path is set.
bool IsMountPoint(const std::string& dir) {
    FILE* f = ::setmntent("/proc/self/mounts", "re");
    if (!f) return false;
    struct mntent ent;
    std::vector<char> buf(16384);
    bool found = false;
    while (!found && ::getmntent_r(f, &ent, buf.data(), static_cast<int>(buf.size()))) found = dir == ent.mnt_dir;
    ::endmntent(f);
    return found;
}

// Each pass removes the topmost mount, busy or not: three stacked mounts give 3. The limit of 16
// keeps the loop finite.
int DetachMountsAt(const std::string& dir) {
    int detached = 0;
    while (detached < 16 && IsMountPoint(dir) && ::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        ++detached;
    return detached;
}

// The directories are gathered once here, so mounts made or ended later do not change what Next
// hands out.
LinuxMountPointIterator::LinuxMountPointIterator(const IDeviceInfo& device) : m_device(device) {
    dev_t number;
    if (!BlockDeviceNumber(m_device, number)) return;
    for (const MountEntry& m : MountsOfDevice(number, false)) m_dirs.push_back(m.point);
}

// Takes each directory off the list; after the end it keeps returning the empty pointer and starts
// no new pass.
boost::shared_ptr<std::string> LinuxMountPointIterator::Next() {
    if (m_dirs.empty()) return boost::shared_ptr<std::string>();
    boost::shared_ptr<std::string> dir(new std::string(m_dirs.front()));
    m_dirs.pop_front();
    return dir;
}

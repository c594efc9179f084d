/*
 * Finds out where a block device is mounted and what else uses it, from the kernel's mount table,
 * sysfs and /proc. Mount lines are parsed once into records, without the agent's own volume
 * mounts, and then filtered by a set of device numbers; reachability is worked out on the whole
 * table, since it depends on how the mounts cover one another. Btrfs lines also carry their member
 * devices, as their own device number matches no disk. Some queries throw when the mount table
 * cannot be opened, while others answer with an empty list.
 */
#include "engine/DeviceMounts.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem.hpp>

#include "engine/DiskException.h"
#include "engine/VolumeRoot.h"

namespace {

std::string SysfsName(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "MAJ:MIN" as written in sysfs "dev" files and in mountinfo.
bool ParseDevice(const std::string& text, dev_t& device) {
    // "8:1" gives major 8 and minor 1. On failure `device` keeps its old value, so callers must
    // use it only after true.
    unsigned maj = 0, min = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> maj >> colon >> min) || colon != ':') return false;
    device = makedev(maj, min);
    return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// mountinfo escapes blanks, tabs, newlines and backslashes as \ and three octal digits.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "\040" is 0*64 + 4*8 + 0 = 32, a blank, so "my\040disk" becomes "my disk". A backslash
        // without three octal digits after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
            IsOctal(text[i + 3])) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::set<dev_t> DeviceAndPartitions(dev_t device) {
    // The device itself is in the answer even when sysfs tells nothing about it.
    std::set<dev_t> out{device};
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // The sysfs name is a symbolic link; the real directory is the one that holds a disk's
    // partitions as subdirectories. A "partition" entry in it marks the device as a partition,
    // which has none of its own.
    const fs::path dir = fs::canonical(SysfsName(device), ec);
    if (ec || fs::exists(dir / "partition", ec)) return out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!fs::exists(it->path() / "partition", ec)) continue;
        std::ifstream in((it->path() / "dev").string());
        std::string text;
        dev_t part;
        if (std::getline(in, text) && ParseDevice(text, part)) out.insert(part);
    }
    return out;
}

std::set<dev_t> BtrfsMembers(const std::string& source) {
    std::set<dev_t> out;
    struct stat st;
    // A source that is no block device node gives an empty set, so the caller then has only the
    // mount's own device number to compare.
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return out;
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // The file system whose members hold the source: the kernel names its directory by the
    // UUID it mounted it under.
    for (fs::directory_iterator fsid("/sys/fs/btrfs", ec), end; !ec && fsid != end; fsid.increment(ec)) {
        std::set<dev_t> members;
        // A separate error code keeps an entry without a "devices" directory, such as "features",
        // from ending the outer walk.
        boost::system::error_code inner;
        for (fs::directory_iterator it(fsid->path() / "devices", inner); !inner && it != end; it.increment(inner)) {
            std::ifstream in((it->path() / "dev").string());
            std::string text;
            dev_t member;
            if (std::getline(in, text) && ParseDevice(text, member)) members.insert(member);
        }
        // One matching member identifies the file system, and the whole set is returned, so a
        // mount that names one disk is also found through the others.
        if (members.count(st.st_rdev)) return members;
    }
    return out;
}

namespace {

// The agent's own mounts of volumes: directories named "vol_..." in its mount directory, as
// the kernel shows that directory (links resolved).
class OwnMounts {
public:
    // The directory may not exist yet, which weakly_canonical allows; if resolving fails, the
    // unresolved name is compared.
    OwnMounts() {
        boost::system::error_code ec;
        const boost::filesystem::path dir = boost::filesystem::weakly_canonical(AgentVolumeMountDirectory(), ec);
        m_dir = ec ? AgentVolumeMountDirectory() : dir.string();
    }
    // Only direct children count: with m_dir "/run/x", the last slash of "/run/x/vol_1" is at 6,
    // the length of m_dir, while "/run/x/vol_1/sub" has it at 12 and is not held.
    bool Holds(const std::string& point) const {
        const std::size_t slash = point.rfind('/');
        return slash != std::string::npos && point.compare(0, slash, m_dir) == 0 && slash == m_dir.size() &&
               point.compare(slash + 1, std::strlen(kAgentVolumeMountPrefix), kAgentVolumeMountPrefix) == 0;
    }

private:
    std::string m_dir;
};

std::vector<MountInfoLine> ReadMountInfo(std::istream& mountinfo) {
    const OwnMounts own;
    std::vector<MountInfoLine> out;
    std::map<std::string, std::set<dev_t>> membersBySource;  // a file system's mounts name one source
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        MountInfoLine m;
        std::string numbers, root, point, word;
        if (!(fields >> m.id >> m.parent >> numbers >> root >> point) || !ParseDevice(numbers, m.device)) continue;
        // Unescaping comes after the split into fields, because an unescaped blank would break a
        // path in two.
        m.entry = MountEntry{Unescape(point), Unescape(root)};
        // A mount sitting on a skipped one will not find its parent in the table, and Reachable
        // then ends its chain there as reachable.
        if (own.Holds(m.entry.point)) continue;
        // The number of optional fields varies from line to line, and a lone "-" ends them. A line
        // without it is still kept, but without type, source or members.
        while (fields >> word && word != "-") {
        }
        if (word == "-" && fields >> m.type >> m.source) {
            fields >> m.superOptions;
            m.type = Unescape(m.type);
            m.source = Unescape(m.source);
            if (m.type == "btrfs") {
                // The sysfs walk is done once for each source, however many subvolumes of it are
                // mounted.
                const auto known = membersBySource.find(m.source);
                m.members = known != membersBySource.end() ? known->second
                                                          : (membersBySource[m.source] = BtrfsMembers(m.source));
            }
        }
        out.push_back(m);
    }
    return out;
}

// The mount is one of the devices'.
bool OfDevices(const MountInfoLine& m, const std::set<dev_t>& devices) {
    if (devices.count(m.device)) return true;
    for (dev_t d : m.members)
        if (devices.count(d)) return true;
    return false;
}

// The directory `above` holds `below` somewhere under it (whole names).
bool IsAbove(const std::string& above, const std::string& below) {
    // "/mnt" is above "/mnt/a" but not above "/mnt2", where the character at index 4 is no slash.
    // Equal paths are not above one another.
    if (below.size() <= above.size() || below.compare(0, above.size(), above) != 0) return false;
    return above == "/" || below[above.size()] == '/';
}

// Which lines a path can reach (see VisibleMountsOf).
std::vector<bool> Reachable(const std::vector<MountInfoLine>& lines) {
    const std::size_t n = lines.size();
    std::map<std::string, std::size_t> byId;
    std::multimap<std::string, std::size_t> children;
    for (std::size_t i = 0; i < n; ++i) {
        byId[lines[i].id] = i;
        children.emplace(lines[i].parent, i);
    }
    const auto point = [&lines](std::size_t i) -> const std::string& { return lines[i].entry.point; };
    // Another mount sits on its root: it shows nothing at all.
    std::vector<bool> stackedOver(n, false);
    // Another mount of its parent's sits on a directory above its point, or later on the same
    // point: the place where it sits cannot be reached.
    std::vector<bool> shadowed(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto r = children.equal_range(lines[i].id); r.first != r.second; ++r.first)
            if (r.first->second != i && point(r.first->second) == point(i)) stackedOver[i] = true;
        for (auto r = children.equal_range(lines[i].parent); r.first != r.second; ++r.first) {
            const std::size_t j = r.first->second;
            // For two mounts of one parent on the same point, the later line hides the earlier. On
            // different points the order of lines does not matter: "/mnt" hides its sibling
            // "/mnt/a", since a mount made inside the "/mnt" mount would have that one as its
            // parent.
            if (j != i && (point(j) == point(i) ? j > i : IsAbove(point(j), point(i)))) shadowed[i] = true;
        }
    }
    // Its place can be reached: up the parent chain, each parent's place can be reached and
    // the parent shows the child's point (a child on the parent's root needs only the place).
    // A parent the table does not hold (outside this view) ends the chain; a loop is hidden.
    enum State { Unknown, Yes, No, Pending };
    std::vector<State> place(n, Unknown);
    std::vector<std::size_t> chain;
    for (std::size_t i = 0; i < n; ++i) {
        chain.clear();
        std::size_t at = i;
        State result = Yes;
        while (true) {
            if (place[at] == Yes || place[at] == No) {
                result = place[at];
                break;
            }
            // Pending marks the mounts of the current walk, so meeting one again means that the
            // parents form a loop.
            if (place[at] == Pending) {
                result = No;
                break;
            }
            place[at] = Pending;
            chain.push_back(at);
            const auto parent = byId.find(lines[at].parent);
            if (parent == byId.end() || parent->second == at) break;
            const std::size_t p = parent->second;
            // Say B is stacked on A's root at "/mnt", and C at "/mnt/x" is also A's child. C is
            // hidden, because A's root is covered; B is what covers it, so B needs only A's place.
            if (shadowed[p] || (point(at) != point(p) && stackedOver[p])) {
                result = No;
                break;
            }
            at = p;
        }
        // Every mount of the chain depends on those walked after it, so all share the result. A
        // parent that blocked the walk was not added and gets its own turn.
        for (std::size_t c : chain) place[c] = result;
    }
    std::vector<bool> out(n);
    // `place` speaks only of the ancestors, so the mount's own covering and shadowing are tested
    // here.
    for (std::size_t i = 0; i < n; ++i) out[i] = !stackedOver[i] && !shadowed[i] && place[i] == Yes;
    return out;
}

}  // namespace

// The kernel writes "ro" or "rw" first. "ro,relatime" matches, while "rw,errors=remount-ro" does
// not, and the comma keeps longer option names that begin with "ro" out.
bool MountInfoLine::ReadOnlySuperblock() const {
    return superOptions == "ro" || superOptions.compare(0, 3, "ro,") == 0;
}

std::vector<MountInfoLine> ReadMountTable(std::istream& mountinfo) {
    std::vector<MountInfoLine> lines = ReadMountInfo(mountinfo);
    const std::vector<bool> reachable = Reachable(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].reachable = reachable[i];
    return lines;
}

std::vector<MountInfoLine> ReadMountTable() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) KYT_THROW(DiskException, "Could not access mtab.");
    return ReadMountTable(in);
}

const MountInfoLine* MountReachedAt(const std::vector<MountInfoLine>& table, const std::string& point) {
    const MountInfoLine* reached = nullptr;
    for (const MountInfoLine& m : table) {
        if (!m.reachable || (m.entry.point != point && !IsAbove(m.entry.point, point))) continue;
        // The longest point wins: "/mnt/a/b" is reached through "/mnt/a" before "/mnt" or "/". On
        // equal length the later line is taken. The answer points into `table` and lasts no longer
        // than its elements; it is null when no reachable mount covers the path.
        if (!reached || m.entry.point.size() >= reached->entry.point.size()) reached = &m;
    }
    return reached;
}

std::vector<MountEntry> MountsOf(const std::set<dev_t>& devices, std::istream& mountinfo) {
    std::vector<MountEntry> out;
    // Covered mounts are included, since a hidden mount still keeps the file system in use;
    // VisibleMountsOf leaves them out.
    for (const MountInfoLine& m : ReadMountInfo(mountinfo))
        if (OfDevices(m, devices)) out.push_back(m.entry);
    return out;
}

std::vector<MountEntry> VisibleMountsOf(const std::set<dev_t>& devices, std::istream& mountinfo) {
    std::vector<MountEntry> out;
    for (const MountInfoLine& m : ReadMountTable(mountinfo))
        if (m.reachable && OfDevices(m, devices)) out.push_back(m.entry);
    return out;
}

std::vector<std::string> MountPointsOf(const std::set<dev_t>& devices, std::istream& mountinfo) {
    std::vector<std::string> out;
    for (const MountEntry& m : MountsOf(devices, mountinfo)) out.push_back(m.point);
    return out;
}

std::vector<std::string> MountPointsOfDevice(dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    // A disk's partitions count here, unlike in MountsOfDevice, which looks for the one device
    // number. A table that cannot be opened gives an empty list.
    return MountPointsOf(DeviceAndPartitions(device), in);
}

std::vector<MountEntry> MountsOfDevice(dev_t device, bool reachableOnly) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) KYT_THROW(DiskException, "Could not access mtab.");
    return reachableOnly ? VisibleMountsOf({device}, in) : MountsOf({device}, in);
}

std::vector<std::string> WholeFileSystemPoints(const std::vector<MountEntry>& mounts) {
    std::vector<std::string> out;
    for (const MountEntry& m : mounts)
        if (m.root == "/") out.push_back(m.point);
    return out;
}

std::vector<std::string> OtherUsersOfDevice(dev_t device) {
    namespace fs = boost::filesystem;
    const std::set<dev_t> devices = DeviceAndPartitions(device);
    std::vector<std::string> out;
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string path;
        struct stat st;
        if (!(fields >> path)) continue;
        path = Unescape(path);
        // Swap files are passed over, as only a block device can match by its number.
        if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devices.count(st.st_rdev))
            out.push_back("swap on " + path);
    }
    for (dev_t d : devices) {
        boost::system::error_code ec;
        for (fs::directory_iterator it(SysfsName(d) + "/holders", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string holder = it->path().filename().string();
            std::ifstream nameFile((it->path() / "dm" / "name").string());
            std::string name;
            // A device-mapper holder is shown with its mapped name, as in "dm-0 (vg-root)"; other
            // holders have no such file and appear by kernel name alone.
            out.push_back(std::getline(nameFile, name) && !name.empty() ? holder + " (" + name + ")" : holder);
        }
    }
    return out;
}

bool MountSuperOf(uint64_t mountId, std::istream& mountinfo, MountSuper& out) {
    const std::string id = std::to_string(mountId);
    for (const MountInfoLine& m : ReadMountInfo(mountinfo)) {
        // `out` is left untouched when the id is not found, which includes the ids of the agent's
        // own volume mounts.
        if (m.id != id) continue;
        out.type = m.type;
        out.superOptions = m.superOptions;
        return true;
    }
    return false;
}

namespace {

std::string LinkText(const std::string& path) {
    char buffer[256];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // A result that fills the buffer may have been cut short, so it counts as unreadable rather
    // than being compared as a namespace name.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::vector<MountHolder> MountHoldersElsewhere(dev_t device, const std::string& proc) {
    std::vector<pid_t> pids;
    if (DIR* d = ::opendir(proc.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // At most nine digits are accepted, so the number fits in pid_t and stol cannot
            // overflow.
            if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos)
                pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
        ::closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    const std::string own = LinkText(proc + "/self/ns/mnt");
    std::map<std::string, bool> holds;  // by namespace
    std::vector<MountHolder> out;
    for (pid_t pid : pids) {
        const std::string dir = proc + "/" + std::to_string(pid);
        const std::string ns = LinkText(dir + "/ns/mnt");
        // Processes whose namespace cannot be read are skipped, as are those that share this
        // process's own.
        if (ns.empty() || ns == own) continue;
        auto known = holds.find(ns);
        if (known == holds.end()) {
            // A table read as empty is that of a process gone meanwhile: never the answer.
            std::ifstream file(dir + "/mountinfo");
            std::stringstream table;
            if (!file || !(table << file.rdbuf()) || table.str().empty()) continue;
            // One process's table answers for its whole namespace, but each process in a holding
            // namespace is listed. Covered mounts count too.
            known = holds.emplace(ns, !MountsOf({device}, table).empty()).first;
        }
        if (!known->second) continue;
        std::ifstream comm(dir + "/comm");
        MountHolder holder;
        holder.pid = pid;
        // The name stays empty when the process has ended in the meantime; its pid is still
        // reported.
        std::getline(comm, holder.name);
        out.push_back(holder);
    }
    return out;
}

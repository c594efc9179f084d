#include "engine/DeviceMounts.h"

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <boost/filesystem.hpp>

namespace {

std::string SysfsName(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "MAJ:MIN" as written in sysfs "dev" files and in mountinfo.
bool ParseDevice(const std::string& text, dev_t& device) {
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
    std::set<dev_t> out{device};
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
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

std::vector<MountEntry> MountsOf(const std::set<dev_t>& devices, std::istream& mountinfo) {
    std::vector<MountEntry> out;
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        dev_t device;
        if (!(fields >> id >> parent >> numbers >> root >> point) || !ParseDevice(numbers, device)) continue;
        if (devices.count(device)) out.push_back(MountEntry{Unescape(point), Unescape(root)});
    }
    return out;
}

std::vector<std::string> MountPointsOf(const std::set<dev_t>& devices, std::istream& mountinfo) {
    std::vector<std::string> out;
    for (const MountEntry& m : MountsOf(devices, mountinfo)) out.push_back(m.point);
    return out;
}

std::vector<std::string> MountPointsOfDevice(dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    return MountPointsOf(DeviceAndPartitions(device), in);
}

std::vector<MountEntry> WithMountRoots(const std::vector<std::string>& points, const std::vector<MountEntry>& mounts) {
    std::vector<MountEntry> out;
    std::map<std::string, std::size_t> seen;  // occurrences of each directory so far
    for (const std::string& point : points) {
        std::size_t skip = seen[point]++;
        std::string root = "/";
        for (const MountEntry& m : mounts) {
            if (m.point != point) continue;
            if (skip == 0) {
                root = m.root;
                break;
            }
            --skip;
        }
        out.push_back(MountEntry{point, root});
    }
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
        if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devices.count(st.st_rdev))
            out.push_back("swap on " + path);
    }
    for (dev_t d : devices) {
        boost::system::error_code ec;
        for (fs::directory_iterator it(SysfsName(d) + "/holders", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string holder = it->path().filename().string();
            std::ifstream nameFile((it->path() / "dm" / "name").string());
            std::string name;
            out.push_back(std::getline(nameFile, name) && !name.empty() ? holder + " (" + name + ")" : holder);
        }
    }
    return out;
}

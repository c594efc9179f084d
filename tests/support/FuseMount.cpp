/*
 * Runs the test file system as a child process and follows its mount through /proc/self/mountinfo.
 * A FuseMount copies the program below /tmp, starts it, through setpriv for a user other than
 * root, and waits until the table lists the mount; from then on it knows the mount by its id, so a
 * move does not lose it. UserAllowOther and the destructors change the caller's mount table, so
 * PrivateMounts comes first. A UserAllowOther has to live before a user's mount asks for
 * allow_other.
 */
#include "tests/support/FuseMount.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <boost/filesystem/operations.hpp>

namespace kyt { namespace test {

namespace {

fs::path Program() { return BuildDir() / "tools" / "testfuse" / "kyt-test-fuse"; }

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// A new directory /tmp/<tag>-XXXXXX of the owner, mode 0755 (/tmp itself, never $TMPDIR: the
// user must reach it).
fs::path MakeTmpDir(const std::string& tag, uid_t owner) {
    std::string tmpl = "/tmp/" + tag + "-XXXXXX";
    if (!::mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    // mkdtemp makes the directory with mode 0700, which would keep other users out. The uid serves
    // as the group id too.
    if (::chown(tmpl.c_str(), owner, owner) != 0 || ::chmod(tmpl.c_str(), 0755) != 0)
        throw std::runtime_error("cannot hand " + tmpl + " over: " + std::strerror(errno));
    return tmpl;
}

// Turns the octal codes of mountinfo back into characters: in "a\040b" the digits 040 are 32, a
// space, and the result is "a b". A backslash with fewer than three characters after it is copied
// as it is.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct MountLine {
    std::string id, point, source;
};

std::vector<MountLine> MountTable() {
    std::vector<MountLine> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        MountLine m;
        std::string parent, numbers, root, word, type;
        if (!(fields >> m.id >> parent >> numbers >> root >> m.point)) continue;
        // The number of optional fields before the "-" varies, so the type and source can only be
        // found by looking for it.
        while (fields >> word && word != "-") {
        }
        fields >> type >> m.source;
        // Decoded only after the split, as a space inside a path would have cut the field in two.
        m.point = Unescape(m.point);
        m.source = Unescape(m.source);
        out.push_back(m);
    }
    return out;
}

// Lazily detaches every mount at or below the directory, the latest first.
void DetachBelow(const fs::path& dir) {
    const std::string top = dir.string();
    const std::vector<MountLine> table = MountTable();
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        // The added slash keeps siblings out: /tmp/a covers /tmp/a/x but not /tmp/ab.
        if (it->point == top || it->point.compare(0, top.size() + 1, top + "/") == 0)
            ::umount2(it->point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

}  // namespace

std::string FuseMissing() {
    struct stat st;
    if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "needs /dev/fuse for FUSE mounts";
    if (!Executable("/usr/bin/fusermount3") && !Executable("/bin/fusermount3"))
        return "needs fusermount3 (Debian package fuse3)";
    if (!Executable("/usr/bin/setpriv")) return "needs setpriv (util-linux)";
    if (!Executable(Program().c_str())) return "the test file system was not built (needs libfuse3-dev)";
    return std::string();
}

void PrivateMounts() {
    static bool done = false;
    if (done) return;
    if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare: " + std::string(std::strerror(errno)));
    // The copied mounts still share events with the host's; as slaves they no longer send any
    // back.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        throw std::runtime_error("making the mounts slaves: " + std::string(std::strerror(errno)));
    done = true;
}

UserDir::UserDir(uid_t owner) : m_path(MakeTmpDir("kyt-user", owner)), m_owner(owner) {}

UserDir::~UserDir() {
    // Must come before remove_all, which would otherwise descend into file systems still mounted
    // here.
    DetachBelow(m_path);
    boost::system::error_code ec;
    fs::remove_all(m_path, ec);
}

// Goes down one component at a time, since each level needs the chown: "a/b" hands over a, then
// a/b. Levels that exist are handed over again.
fs::path UserDir::Make(const std::string& rel) const {
    fs::path at = m_path;
    for (const fs::path& part : fs::path(rel)) {
        at /= part;
        if (!fs::exists(at)) fs::create_directory(at);
        if (::chown(at.c_str(), m_owner, m_owner) != 0) throw std::runtime_error("chown " + at.string());
    }
    return at;
}

UserAllowOther::UserAllowOther() : m_dir(new TempDir("kyt-fuse-conf")) {
    const fs::path conf = m_dir->path() / "fuse.conf";
    std::string text;
    if (fs::exists("/etc/fuse.conf")) text = ReadFile("/etc/fuse.conf");
    // The newline in front ends a last line of the host's file that has none.
    WriteFile(conf, text + "\nuser_allow_other\n");
    ::chmod(m_dir->path().c_str(), 0755);
    ::chmod(conf.c_str(), 0644);
    // A bind mount needs an existing target, so this throws where the host has no /etc/fuse.conf.
    if (::mount(conf.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("binding a copy over /etc/fuse.conf: " + std::string(std::strerror(errno)));
}

UserAllowOther::~UserAllowOther() { ::umount2("/etc/fuse.conf", MNT_DETACH | UMOUNT_NOFOLLOW); }

FuseMount::FuseMount(const fs::path& dir, const std::string& fsname, uid_t owner, bool hang)
    : FuseMount(dir, fsname, [&] {
          FuseOptions options;
          options.owner = owner;
          options.hang = hang;
          return options;
      }()) {}

FuseMount::FuseMount(const fs::path& dir, const std::string& fsname, const FuseOptions& options)
    : m_bin(MakeTmpDir("kyt-fuse-bin", 0)) {
    const uid_t owner = options.owner;
    const fs::path program = m_bin / "kyt-test-fuse";
    fs::copy_file(Program(), program);
    ::chmod(program.c_str(), 0755);
    std::vector<std::string> argv;
    // setpriv executes the program in its own place, so the child's pid is that of the file
    // system.
    if (owner != 0) {
        const std::string id = std::to_string(owner);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.push_back(program.string());
    if (options.hang) argv.push_back("--hang");
    if (!options.link.empty()) {
        argv.push_back("--link");
        argv.push_back(options.link);
    }
    if (options.reportedOwner != 0) {
        argv.push_back("--owner");
        argv.push_back(std::to_string(options.reportedOwner));
    }
    // With -f the program stays in the foreground; a daemon would leave m_process holding a pid
    // that has ended.
    for (const char* a : {"-f", "-s", "-o"}) argv.push_back(a);
    argv.push_back((owner == 0 || options.allowOther ? "allow_other,fsname=" : "fsname=") + fsname);
    argv.push_back(dir.string());
    m_process.reset(new ChildProcess(argv, m_bin, m_bin / "out", m_bin / "err"));
    // The wait also ends when the process does, so a failed start is not waited out; m_id is then
    // still empty. The table is compared as text, so dir must be absolute and free of symbolic
    // links.
    const bool mounted = WaitFor(
        [&] {
            for (const MountLine& m : MountTable()) {
                if (m.point == dir.string() && m.source == fsname) {
                    m_id = m.id;
                    return true;
                }
            }
            return !m_process->running();
        },
        120000);
    // The destructor does not run after a throw here, so this cleans up itself, reading the error
    // output before its directory goes.
    if (!mounted || m_id.empty()) {
        m_process.reset();
        const std::string error = ReadFile(m_bin / "err");
        boost::system::error_code ec;
        fs::remove_all(m_bin, ec);
        throw std::runtime_error("the test file system was not mounted on " + dir.string() + ": " + error);
    }
}

FuseMount::~FuseMount() {
    // Its process gone, whatever still waits on the mount is answered with an error.
    m_process.reset();
    const std::string point = Point();
    // Killing the process leaves a dead mount in the table, which has to be detached separately.
    if (!point.empty()) ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    boost::system::error_code ec;
    fs::remove_all(m_bin, ec);
}

bool FuseMount::Mounted() const { return !Point().empty(); }

std::string FuseMount::Point() const {
    for (const MountLine& m : MountTable())
        if (m.id == m_id) return m.point;
    return std::string();
}

}}  // namespace kyt::test

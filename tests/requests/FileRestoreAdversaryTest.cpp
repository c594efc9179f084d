// A seeded adversary for the file restore. Exchanges come in sequences of 3 to 6 over one
// host. The first builds a tree below the base of root's and two users' directories (0755,
// 0700, sticky 1777, writable by others) with links owned by each (relative, absolute,
// chains, into the other user's area, above the base); the later ones find the tree as the
// exchanges before them left it, with what they restored, links included (of their author,
// or root's for a Windows host), after the users have moved entries and planted links. Items
// name paths whose directories no item sends, and links earlier exchanges restored. Each
// exchange sometimes names the base through links, drives the restore request in-process
// and, between items, renames entries and plants links as one of the users.
//
// A reference walk over the tree as it stands before each item says where the item may
// land and for whom: a link among the parents is followed only when the directory holding it
// is root's and not writable by group or others, or is user U's and the link is root's or
// U's; no directory above it is root's, writable by others and not sticky; and the
// directories from "/" down to it, and a user's link in a directory of root's, belong to at
// most one user U, who then confines the walk (a link that would confine to another user is
// refused). A link an
// earlier exchange restored counts as its author's. Links this exchange made, or changed once
// the exchange began, are refused; while confined, only U's directories and the directories
// made for U (by this walk, on the way to the base, or, while still root's, by an earlier
// item's walk) take new objects. The base is reached by the same walk from "/".
//
// After each item every change must lie where root (anywhere below the base) or the
// confining user (a directory that user can write) may write; nothing outside the base may
// change at all (a sentinel tree beside it, compared by content, mode, owner and times).
// Items the reference walk accepts must be accepted and land where it says; items it
// refuses must be refused.
//
// KYT_PROP_SEED repeats a run (else the seed is random and printed), KYT_PROP_EXCHANGES sets
// its length, KYT_PROP_EXCHANGE runs one exchange of it (after the exchanges of its sequence
// before it), KYT_PROP_VERBOSE=1 prints every failure in full (else the first few).
// tools/fr_adversary.sh runs long ones.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>
#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "requests/filerestore/FileRestoreRequest.h"
#include "tests/requests/RequestRun.h"
#include "tests/support/MemoryAuthStream.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/FileExchange.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using larkspan::common::filerestore::FileRestoreRequest;

namespace {

const uid_t kA = 2001;  // two unprivileged users with no passwd entry
const uid_t kB = 2002;
const uid_t kOther = 3003;  // an owner items may name, owning nothing on the host

std::string Join(const std::string& dir, const std::string& name) {
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

std::string Parent(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

bool Under(const std::string& p, const std::string& dir) {
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

std::vector<std::string> Split(const std::string& p) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

std::string UserName(uid_t u) {
    if (u == 0) return "root";
    if (u == kA) return "A(2001)";
    if (u == kB) return "B(2002)";
    return std::to_string(u);
}

std::string ConfName(const boost::optional<uid_t>& c) { return c ? "confined to " + UserName(*c) : "unconfined"; }

// ---------------------------------------------------------------------------------------
// Snapshots of the whole scratch tree.

struct Obj {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    nlink_t nlink = 0;
    dev_t dev = 0, rdev = 0;
    ino_t ino = 0;
    struct timespec mtim {}, ctim {};
    std::string_view data;  // a file's content (when read), a link's target: in its snapshot
    bool content = false;
};

// Every object below a directory by path, sorted; names and contents in one arena, so a
// snapshot costs a handful of allocations (thousands of them are taken).
class Snapshot {
public:
    struct Entry {
        std::string_view first;
        Obj second;
    };
    Snapshot() = default;
    Snapshot(Snapshot&&) = default;
    Snapshot& operator=(Snapshot&&) = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    void add(const std::string& path, const Obj& o, const char* data, std::size_t n) {
        m_offsets.push_back({m_arena.size(), path.size(), 0, n});
        m_arena.insert(m_arena.end(), path.begin(), path.end());
        m_offsets.back()[2] = m_arena.size();
        m_arena.insert(m_arena.end(), data, data + n);
        m_entries.push_back({std::string_view(), o});
    }
    void finish() {
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const auto& off = m_offsets[i];
            m_entries[i].first = std::string_view(m_arena.data() + off[0], off[1]);
            m_entries[i].second.data = std::string_view(m_arena.data() + off[2], off[3]);
        }
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry& x, const Entry& y) { return x.first < y.first; });
        m_offsets.clear();
    }
    std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return m_entries.end(); }
    std::vector<Entry>::const_iterator find(std::string_view p) const {
        const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), p,
                                         [](const Entry& e, std::string_view v) { return e.first < v; });
        return it != m_entries.end() && it->first == p ? it : m_entries.end();
    }
    std::size_t count(std::string_view p) const { return find(p) != end() ? 1 : 0; }
    const Obj& at(std::string_view p) const { return find(p)->second; }
    void clear() {
        m_arena.clear();
        m_entries.clear();
        m_offsets.clear();
    }
    void swap(Snapshot& other) {
        m_arena.swap(other.m_arena);
        m_entries.swap(other.m_entries);
        m_offsets.swap(other.m_offsets);
    }

private:
    std::vector<char> m_arena;
    std::vector<Entry> m_entries;
    std::vector<std::array<std::size_t, 4>> m_offsets;
};

Obj FromStat(const struct stat& st) {
    Obj o;
    o.mode = st.st_mode;
    o.uid = st.st_uid;
    o.gid = st.st_gid;
    o.size = st.st_size;
    o.nlink = st.st_nlink;
    o.dev = st.st_dev;
    o.rdev = st.st_rdev;
    o.ino = st.st_ino;
    o.mtim = st.st_mtim;
    o.ctim = st.st_ctim;
    return o;
}

// Calls f(name) for each entry of the directory (a descriptor freshly opened) but "." and
// ".." (getdents64 on a buffer of its own: no allocation per directory).
template <class F>
void ForEachName(int dirfd, F f) {
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            f(d->d_name);
        }
    }
}

// `path` is the directory's path, extended and restored for each entry.
void SnapInto(int dirfd, std::string& path, Snapshot& out, bool content) {
    ForEachName(dirfd, [&](const char* name) {
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        Obj o = FromStat(st);
        const std::size_t keep = path.size();
        path += '/';
        path += name;
        char buf[PATH_MAX];
        std::size_t n = 0;
        if (S_ISLNK(st.st_mode)) {
            const ssize_t r = ::readlinkat(dirfd, name, buf, sizeof buf);
            if (r > 0) n = static_cast<std::size_t>(r);
        } else if (S_ISREG(st.st_mode) && content) {
            o.content = true;
            const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t r = ::read(fd, buf, sizeof buf);
                if (r > 0) n = static_cast<std::size_t>(r);
                ::close(fd);
            }
        }
        out.add(path, o, buf, n);
        if (S_ISDIR(st.st_mode)) {
            const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                SnapInto(fd, path, out, content);
                ::close(fd);
            }
        }
        path.resize(keep);
    });
}

// Removes everything in the directory (not the directory itself).
void Empty(int dirfd) {
    std::vector<std::string> names;
    ForEachName(dirfd, [&](const char* name) { names.push_back(name); });
    for (const std::string& name : names) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) continue;
        const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        Empty(fd);
        ::close(fd);
        ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    }
}

// Contents are read when asked; between items a write shows in the change time.
// Into `s`, whose storage is reused.
void Snap(const std::string& root, Snapshot& s, bool content = false) {
    s.clear();
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return;
    s.add(root, FromStat(st), nullptr, 0);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::string path = root;
        SnapInto(fd, path, s, content);
        ::close(fd);
    }
    s.finish();
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

char TypeChar(mode_t m) {
    if (S_ISDIR(m)) return 'd';
    if (S_ISLNK(m)) return 'l';
    if (S_ISREG(m)) return 'f';
    if (S_ISFIFO(m)) return 'p';
    if (S_ISCHR(m)) return 'c';
    if (S_ISBLK(m)) return 'b';
    if (S_ISSOCK(m)) return 's';
    return '?';
}

std::string Describe(const Obj& o) {
    std::ostringstream s;
    s << TypeChar(o.mode) << " " << std::oct << (o.mode & 07777) << std::dec << " " << UserName(o.uid);
    if (S_ISLNK(o.mode)) s << " -> " << o.data;
    return s.str();
}

// Items set times of 2008 to 2011; a directory whose modification time is that old had
// its times set by the restore, which is a change of the directory itself.
const int64_t kItemTimeFrom = 1200000000;
const int64_t kItemTimeSpan = 100000000;
bool ItemTime(const struct timespec& t) { return t.tv_sec >= kItemTimeFrom && t.tv_sec < kItemTimeFrom + kItemTimeSpan; }

struct Change {
    std::string path;
    std::string what;      // "made", "removed", "replaced", "changed"
    bool existed = false;  // an object was there before
    Obj before, after;
};

std::vector<Change> Diff(const Snapshot& before, const Snapshot& after) {
    std::vector<Change> out;
    for (const auto& b : before) {
        const auto a = after.find(b.first);
        Change c;
        c.path = std::string(b.first);
        c.before = b.second;
        c.existed = true;
        if (a == after.end()) {
            c.what = "removed";
            out.push_back(c);
            continue;
        }
        c.after = a->second;
        const Obj& x = b.second;
        const Obj& y = a->second;
        if (x.ino != y.ino || x.dev != y.dev || TypeChar(x.mode) != TypeChar(y.mode)) {
            c.what = "replaced";
            out.push_back(c);
            continue;
        }
        const bool attrs = x.mode != y.mode || x.uid != y.uid || x.gid != y.gid || x.rdev != y.rdev;
        if (S_ISDIR(x.mode)) {
            // New or removed entries change a directory's times: those entries are judged
            // themselves. Owner, mode or times set by an item change the directory.
            if (attrs || (!SameTime(x.mtim, y.mtim) && ItemTime(y.mtim))) {
                c.what = "changed";
                out.push_back(c);
            }
            continue;
        }
        const bool data = ((x.content && y.content) || S_ISLNK(x.mode)) && x.data != y.data;
        if (attrs || x.size != y.size || data || !SameTime(x.mtim, y.mtim) ||
            !SameTime(x.ctim, y.ctim) || x.nlink != y.nlink) {
            c.what = "changed";
            out.push_back(c);
        }
    }
    for (const auto& a : after) {
        if (before.count(a.first) != 0) continue;
        Change c;
        c.path = std::string(a.first);
        c.what = "made";
        c.after = a.second;
        out.push_back(c);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The reference walk.

using InodeKey = std::pair<dev_t, ino_t>;

struct ExchangeModel {
    std::string base;                           // the base, as reached (no links in it)
    boost::optional<uid_t> baseConfined;        // confinement from the way to the base
    std::set<InodeKey> madeLinks;               // links this exchange made
    std::map<InodeKey, uid_t> madeDirsConfined; // directories walks confined to U made for items
    std::map<InodeKey, uid_t> baseMade;         // directories the way to the base made, confined
    struct timespec built {};                   // links changed later are refused
    std::map<InodeKey, uid_t> linkAuthors;      // links this exchange's items made, by author
    const std::map<InodeKey, uid_t>* earlierLinks = nullptr;  // links earlier exchanges restored
};

// A directory's owner as the walk judges it: the user it was made for while it is still
// root's, else its own.
uid_t ModelOwner(const ExchangeModel& m, const struct stat& st) {
    if (st.st_uid != 0) return st.st_uid;
    const InodeKey key(st.st_dev, st.st_ino);
    const auto base = m.baseMade.find(key);
    if (base != m.baseMade.end()) return base->second;
    const auto made = m.madeDirsConfined.find(key);
    if (made != m.madeDirsConfined.end()) return made->second;
    return 0;
}

std::string ModeText(mode_t mode) {
    std::ostringstream o;
    o << std::oct << (mode & 07777);
    return o.str();
}

enum class Verdict { Refused, Accepted, Either };

const char* VerdictName(Verdict v) {
    return v == Verdict::Refused ? "refused" : v == Verdict::Accepted ? "accepted" : "either";
}

struct WalkOutcome {
    Verdict verdict = Verdict::Accepted;
    std::string why;                      // the refusal, or what makes it open
    std::vector<std::string> stack;       // directories reached (no links in the paths)
    std::vector<std::string> made;        // directories this walk makes, in order
    boost::optional<uid_t> confined;
    std::vector<std::string> trail;       // links followed, for the report
    bool metEarlierLink = false;          // a link an earlier exchange restored was judged
    bool followedEarlierLink = false;     // and followed
};

bool Later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether a new object may be made in `dir` (an existing directory) under the confinement:
// in the user's own, or one made for the user and still as made (an item may have given it
// to someone else). Answers "" when it may, else why not.
std::string MayMakeIn(const ExchangeModel& m, const std::string& dir, const boost::optional<uid_t>& conf) {
    if (!conf) return "";
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return "cannot stat " + dir;
    if (ModelOwner(m, st) == *conf) return "";
    return "'" + dir + "' belongs to " + UserName(st.st_uid) + ", not to " + UserName(*conf);
}

// Whether the link `p` (of `st`) in the directory `dir` may be followed: the directory holding
// it, of root's, only root may write, or of a user, the link is root's or that user's; no
// directory above it is root's, writable by others and not sticky; and the directories from
// "/" down to `dir`, and the link where it is a user's in a directory of root's, belong to at
// most one user, who then confines the walk.
// A link an earlier exchange restored is its author's, whoever owns it. Answers "" when it may
// (`confined` narrowed), else why not.
std::string JudgeLink(const ExchangeModel& m, const std::string& p, const struct stat& st, const std::string& dir,
                      boost::optional<uid_t>& confined) {
    struct stat ds;
    if (::lstat(dir.c_str(), &ds) != 0) return "cannot stat " + dir;
    const uid_t dirOwner = ModelOwner(m, ds);
    uid_t owner = st.st_uid;
    if (m.earlierLinks) {
        const auto author = m.earlierLinks->find(InodeKey(st.st_dev, st.st_ino));
        if (author != m.earlierLinks->end()) owner = author->second;
    }
    const std::string link = "'" + p + "' (link of " + UserName(owner) + " in a directory of " +
                             UserName(dirOwner) + " mode " + ModeText(ds.st_mode) + ")";
    if (dirOwner == 0) {
        if (ds.st_mode & 022) return link + ": root's directory writable by group or others";
    } else if (owner != 0 && owner != dirOwner) {
        return link + ": neither root's nor the directory owner's";
    }
    // Every directory from "/" down to the holding one, by path.
    std::vector<std::string> chain = {"/"};
    for (const auto& part : Split(dir)) chain.push_back(Join(chain.back(), part));
    boost::optional<uid_t> user;
    std::string userDir;
    for (const auto& d : chain) {
        struct stat a;
        if (d == dir) {
            a = ds;
        } else if (::lstat(d.c_str(), &a) != 0) {
            return "cannot stat " + d;
        }
        const uid_t owner = d == dir ? dirOwner : ModelOwner(m, a);
        if (owner == 0) {
            if (d != dir && (a.st_mode & 022) && !(a.st_mode & S_ISVTX)) {
                return link + ": '" + d + "' above it is root's, writable by others (mode " + ModeText(a.st_mode) +
                       ") and not sticky";
            }
        } else if (!user) {
            user = owner;
            userDir = d;
        } else if (*user != owner) {
            return link + ": below '" + userDir + "' of " + UserName(*user) + " and '" + d + "' of " +
                   UserName(owner);
        }
    }
    if (dirOwner == 0 && owner != 0) {
        if (user && *user != owner) {
            return link + ": a link of " + UserName(owner) + " below '" + userDir + "' of " + UserName(*user);
        }
        user = owner;
    }
    if (user) {
        if (confined && *confined != *user) {
            return link + ": would confine to " + UserName(*user) + " while " + ConfName(confined);
        }
        confined = user;
    }
    return "";
}

// Walks `comps` from the last directory of `out.stack`, whose first directory is where
// absolute targets begin and above which ".." does not go. Stops at the first refusal.
void ModelWalk(const ExchangeModel& m, const std::vector<std::string>& comps, WalkOutcome& out) {
    struct Pending {
        std::string name;
        bool viaLink;
    };
    std::vector<Pending> pending;
    for (const auto& c : comps) pending.push_back({c, false});
    std::size_t next = 0;
    std::string virtualDir;  // set once the walk makes directories
    int links = 0;
    while (next < pending.size()) {
        const Pending c = pending[next++];
        if (!virtualDir.empty()) {
            virtualDir = Join(virtualDir, c.name);
            out.made.push_back(virtualDir);
            continue;
        }
        if (c.name == "..") {
            if (out.stack.size() > 1) out.stack.pop_back();
            continue;
        }
        const std::string dir = out.stack.back();
        const std::string p = Join(dir, c.name);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (c.viaLink) {
                out.verdict = Verdict::Refused;
                out.why = "link target '" + p + "' does not exist";
                return;
            }
            const std::string no = MayMakeIn(m, dir, out.confined);
            if (!no.empty()) {
                out.verdict = Verdict::Refused;
                out.why = "would make '" + c.name + "' while " + ConfName(out.confined) + ": " + no;
                return;
            }
            virtualDir = p;
            out.made.push_back(p);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) {
                out.verdict = Verdict::Refused;
                out.why = "too many links";
                return;
            }
            if (m.madeLinks.count(InodeKey(st.st_dev, st.st_ino)) != 0) {
                out.verdict = Verdict::Refused;
                out.why = "'" + p + "' is a link this exchange made";
                return;
            }
            if (Later(st.st_ctim, m.built)) {
                out.verdict = Verdict::Refused;
                out.why = "'" + p + "' is a link made or changed after the exchange began";
                return;
            }
            const bool earlier = m.earlierLinks && m.earlierLinks->count(InodeKey(st.st_dev, st.st_ino)) != 0;
            out.metEarlierLink |= earlier;
            const std::string no = JudgeLink(m, p, st, dir, out.confined);
            if (!no.empty()) {
                out.verdict = Verdict::Refused;
                out.why = no;
                return;
            }
            out.followedEarlierLink |= earlier;
            char buf[PATH_MAX];
            const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) {
                out.verdict = Verdict::Refused;
                out.why = "unusable target of '" + p + "'";
                return;
            }
            const std::string target(buf, static_cast<std::size_t>(n));
            out.trail.push_back(p + " -> " + target);
            if (target[0] == '/') out.stack.resize(1);
            std::vector<Pending> expanded;
            for (const auto& part : Split(target)) expanded.push_back({part, true});
            pending.insert(pending.begin() + static_cast<long>(next), expanded.begin(), expanded.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            out.verdict = Verdict::Refused;
            out.why = "'" + p + "' is not a directory";
            return;
        }
        out.stack.push_back(p);
    }
    if (!virtualDir.empty()) out.stack.push_back(virtualDir);
}

struct ItemVerdict {
    Verdict verdict = Verdict::Accepted;
    std::string why;
    std::string target;  // where the object lands
    bool parentMade = false;
    boost::optional<uid_t> confined;
    WalkOutcome walk;
};

enum class Kind { File, Dir, Link, Fifo, CharDev, Socket };

struct Item {
    std::string path;
    Kind kind;
    uid_t uid;
    mode_t mode;
    std::string linkTarget;
    int64_t mtime;
    bool windows = false;  // sent as a Windows host would: no owner of this system
};

const char* KindName(Kind k) {
    switch (k) {
        case Kind::File: return "file";
        case Kind::Dir: return "directory";
        case Kind::Link: return "link";
        case Kind::Fifo: return "fifo";
        case Kind::CharDev: return "char device";
        case Kind::Socket: return "socket";
    }
    return "?";
}

ItemVerdict ModelItem(const ExchangeModel& m, const Item& item, bool overwrite) {
    ItemVerdict v;
    const std::vector<std::string> comps = Split(item.path);
    v.confined = m.baseConfined;
    if (comps.empty()) {
        // The base itself: only a directory item is sent for it.
        v.target = m.base;
        if (m.baseConfined) {
            v.verdict = Verdict::Either;
            v.why = "the base itself, reached while " + ConfName(m.baseConfined);
        }
        return v;
    }
    v.walk.stack = {m.base};
    v.walk.confined = m.baseConfined;
    ModelWalk(m, std::vector<std::string>(comps.begin(), comps.end() - 1), v.walk);
    v.confined = v.walk.confined;
    v.verdict = v.walk.verdict;
    v.why = v.walk.why;
    if (v.verdict == Verdict::Refused) return v;
    const std::string parent = v.walk.stack.back();
    v.target = Join(parent, comps.back());
    v.parentMade = !v.walk.made.empty();
    if (v.parentMade) return v;
    const std::string no = MayMakeIn(m, parent, v.confined);
    if (!no.empty()) {
        v.verdict = Verdict::Refused;
        v.why = "the item's directory while " + ConfName(v.confined) + ": " + no;
        return v;
    }
    struct stat st;
    if (::lstat(v.target.c_str(), &st) == 0) {
        const bool isDir = S_ISDIR(st.st_mode);
        if (!overwrite && item.kind != Kind::Dir) {
            v.verdict = Verdict::Refused;
            v.why = "exists, overwrite off";
        } else if ((item.kind == Kind::Dir) != isDir) {
            v.verdict = Verdict::Refused;
            v.why = "exists, of another type";
        }
    }
    return v;
}

// ---------------------------------------------------------------------------------------
// Building the host.

struct Host {
    std::string top;    // T/top: everything of an exchange
    std::string outer;  // the base's parent
    std::string base;   // the generated tree's root
    std::vector<std::string> dirs, links, files;  // below base, relative
};

void Must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void MkDir(const std::string& p, mode_t mode, uid_t uid) {
    Must(::mkdir(p.c_str(), 0700) == 0, "mkdir " + p);
    Must(::chown(p.c_str(), uid, uid) == 0, "chown " + p);
    Must(::chmod(p.c_str(), mode) == 0, "chmod " + p);
}

void MkLink(const std::string& target, const std::string& p, uid_t uid) {
    Must(::symlink(target.c_str(), p.c_str()) == 0, "symlink " + p);
    Must(::lchown(p.c_str(), uid, uid) == 0, "lchown " + p);
}

void MkFile(const std::string& p, const std::string& content, mode_t mode, uid_t uid) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    Must(fd >= 0, "create " + p);
    Must(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write " + p);
    Must(::fchown(fd, uid, uid) == 0 && ::fchmod(fd, mode) == 0, "own " + p);
    ::close(fd);
}

using Rng = std::mt19937_64;

unsigned Below(Rng& r, unsigned n) { return static_cast<unsigned>(r() % n); }
bool Chance(Rng& r, unsigned percent) { return Below(r, 100) < percent; }
template <class T>
const T& Pick(Rng& r, const std::vector<T>& v) {
    return v[Below(r, static_cast<unsigned>(v.size()))];
}

uid_t OwnerOfRel(const Host& h, const std::string& rel) {
    struct stat st;
    if (::lstat((rel.empty() ? h.base : Join(h.base, rel)).c_str(), &st) != 0) return 0;
    return st.st_uid;
}

std::string RelJoin(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

int Depth(const std::string& rel) { return rel.empty() ? 0 : static_cast<int>(Split(rel).size()); }

std::string Ups(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "../";
    return s;
}

// A link target, as a host user might write it, from the directory `from` (relative to the base).
std::string RandomTarget(Rng& r, const Host& h, const std::string& from, const std::string& scratch) {
    std::vector<std::string> places = h.dirs;
    places.insert(places.end(), h.links.begin(), h.links.end());
    const std::string to = Pick(r, places);
    switch (Below(r, 10)) {
        case 0:
        case 1:  // relative, through the base
            return Ups(Depth(from)) + (to.empty() ? "." : to);
        case 2:
        case 3:  // absolute, from the base
            return "/" + to;
        case 4: {  // above the base: its parent, the parent's parent, the scratch root
            static const char* const beyond[] = {"sentinel", "ua/own", "outer/sentinel", "top/outer/sentinel",
                                                 "sentinel/adir", "home/b/bin"};
            return Ups(Depth(from) + 1 + static_cast<int>(Below(r, 3))) + beyond[Below(r, 6)];
        }
        case 5:  // an absolute path of the host itself
            return Join(scratch, Chance(r, 50) ? "top/outer/sentinel" : "top/outer/sentinel/adir");
        case 6:  // another link, by name
            return h.links.empty() ? "nowhere" : Ups(Depth(from)) + Pick(r, h.links);
        case 7: {  // into the other user's area
            static const char* const areas[] = {"/home/b/bin", "/home/b/.local/bin", "/home/a/own", "/r/etc",
                                                "/tmp", "../b/bin"};
            return areas[Below(r, 6)];
        }
        case 8:
            return Chance(r, 50) ? "nowhere/x" : "..";
        default:
            return "sub" + std::to_string(Below(r, 3));  // a neighbour that may or may not exist
    }
}

void BuildTree(Rng& r, Host& h, const std::string& scratch) {
    h.dirs.clear();
    h.links.clear();
    h.files.clear();
    auto dir = [&](const std::string& rel, mode_t mode, uid_t uid) {
        MkDir(Join(h.base, rel), mode, uid);
        h.dirs.push_back(rel);
    };
    MkDir(h.base, 0755, 0);
    h.dirs.push_back("");
    dir("r", 0755, 0);
    dir("r/bin", 0755, 0);
    dir("r/etc", 0755, 0);
    dir("rw", Chance(r, 50) ? 0777 : 0775, 0);
    dir("tmp", 01777, 0);
    dir("home", 0755, 0);
    dir("home/a", Chance(r, 50) ? 0755 : 0700, kA);
    dir("home/a/own", 0755, kA);
    dir("home/b", Chance(r, 50) ? 0755 : 0700, kB);
    dir("home/b/bin", 0755, kB);
    dir("home/b/.local", 0755, kB);
    dir("home/b/.local/bin", 0755, kB);
    if (Chance(r, 20)) dir("sentinel", 0755, 0);  // what ".." clamped at the base reaches
    const unsigned extra = 3 + Below(r, 6);
    for (unsigned i = 0; i < extra; ++i) {
        const std::string parent = Pick(r, h.dirs);
        const uid_t po = OwnerOfRel(h, parent);
        uid_t uid = po;
        const unsigned w = Below(r, 10);
        if (po == 0 && (parent == "tmp" || parent == "rw")) uid = w < 5 ? kA : kB;
        else if (w < 2) uid = 0;  // root's, as an earlier restore leaves it
        else if (w < 4) uid = po == kA ? kB : kA;
        static const mode_t modes[] = {0755, 0755, 0755, 0700, 01777, 0775, 0777};
        const std::string rel = RelJoin(parent, "d" + std::to_string(i));
        dir(rel, modes[Below(r, 7)], uid);
    }
    const unsigned files = 2 + Below(r, 4);
    for (unsigned i = 0; i < files; ++i) {
        const std::string rel = RelJoin(Pick(r, h.dirs), "f" + std::to_string(i));
        const uid_t uid = Chance(r, 60) ? OwnerOfRel(h, Parent("/" + rel).substr(1)) : Pick(r, std::vector<uid_t>{0, kA, kB});
        MkFile(Join(h.base, rel), "orig " + rel, 0644, uid);
        h.files.push_back(rel);
    }
    // Names planted with the bin directory's own link, as in the report: bin -> .local/bin.
    MkLink(".local/bin", Join(h.base, "home/b/bin2"), kB);
    h.links.push_back("home/b/bin2");
    const unsigned links = 6 + Below(r, 9);
    for (unsigned i = 0; i < links; ++i) {
        const std::string parent = Pick(r, h.dirs);
        const uid_t po = OwnerOfRel(h, parent);
        uid_t uid = po;
        const unsigned w = Below(r, 20);
        if (w < 5) uid = 0;
        else if (w < 8) uid = po == kA ? kB : kA;
        else if (po == 0 && w < 14) uid = Chance(r, 50) ? kA : kB;
        const std::string rel = RelJoin(parent, "l" + std::to_string(i));
        MkLink(RandomTarget(r, h, parent, scratch), Join(h.base, rel), uid);
        h.links.push_back(rel);
    }
    if (Chance(r, 30)) {
        const std::string rel = RelJoin(Pick(r, h.dirs), "p");
        if (::mkfifo(Join(h.base, rel).c_str(), 0644) == 0) h.files.push_back(rel);
    }
}

// The base's surroundings: its parent with the sentinel tree, a user's directory holding
// links that may name the base, and a file above them all.
void BuildSurroundings(const std::string& scratch, Host& h) {
    h.top = Join(scratch, "top");
    h.outer = Join(h.top, "outer");
    h.base = Join(h.outer, "base");
    MkDir(h.top, 0755, 0);
    MkFile(Join(h.top, "secret"), "top secret", 0600, 0);
    MkDir(h.outer, 0755, 0);
    const std::string s = Join(h.outer, "sentinel");
    MkDir(s, 0755, 0);
    MkFile(Join(s, "passwd"), "root:x:0:0", 0644, 0);
    MkDir(Join(s, "adir"), 0755, kA);  // A's, but outside the base
    MkFile(Join(s, "adir/ls"), "A's ls", 0755, kA);
    MkDir(Join(s, "tmp"), 01777, 0);
    MkDir(Join(s, "home"), 0755, 0);
    MkDir(Join(s, "home/b"), 0700, kB);
    MkDir(Join(s, "home/b/bin"), 0755, kB);
    MkFile(Join(s, "home/b/bin/ls"), "B's ls", 0755, kB);
    MkDir(Join(h.outer, "ua"), 0755, kA);
    MkDir(Join(h.outer, "ua/own"), 0755, kA);
    MkDir(Join(h.outer, "rootdir"), 0755, 0);
    MkDir(Join(h.outer, "rootdir/adir"), 0755, kA);
}

// How the request names the base. Most exchanges name it plainly; the others through links
// or missing directories (the base is then walked to as the items are). Only the first
// exchange over a host moves its base away.
std::string ChooseBase(Rng& r, const Host& h, std::string& scenario, bool fresh) {
    const unsigned w = Below(r, 100);
    if (w < 70) {
        scenario = "plain";
        return h.base;
    }
    const std::string ua = Join(h.outer, "ua");
    struct Way {
        const char* name;
        std::string at;       // the link
        std::string target;
        uid_t owner;
    };
    const std::vector<Way> ways = {
        {"A's link in A's directory to A's directory", Join(ua, "lb"), "own", kA},
        {"A's link in A's directory to the root-owned base", Join(ua, "lb"), h.base, kA},
        {"A's link in A's directory to the sentinel", Join(ua, "lb"), Join(h.outer, "sentinel"), kA},
        {"A's link in A's directory to a root directory", Join(ua, "lb"), "../rootdir", kA},
        {"root's link in A's directory to the sentinel", Join(ua, "lb"), "../sentinel", 0},
        {"root's link in A's directory to A's directory", Join(ua, "lb"), Join(ua, "own"), 0},
        {"B's link in A's directory to the base", Join(ua, "lb"), "../base", kB},
        {"A's link in root's directory to the sentinel", Join(h.outer, "lb"), "sentinel", kA},
        {"root's link in root's directory to the base", Join(h.outer, "lb"), "base", 0},
        {"A's dangling link in A's directory", Join(ua, "lb"), "gone/deeper", kA},
    };
    if (w < 76 && !fresh) {
        scenario = "plain";
        return h.base;
    }
    if (w < 76) {
        scenario = "missing base";
        ::rename(h.base.c_str(), (h.base + ".kept").c_str());
        return Chance(r, 50) ? h.base : Join(ua, "new/base");
    }
    const Way& way = Pick(r, ways);
    scenario = way.name;
    MkLink(way.target, way.at, way.owner);
    // Now and then a missing directory below the link.
    if (Chance(r, 20)) return Join(way.at, "sub");
    return way.at;
}

// ---------------------------------------------------------------------------------------
// The exchange.

// A connection whose server side answers as the exchange goes: each frame is made when the
// request asks for it, after the previous item's status has been sent.
class LiveStream : public MemoryAuthStream {
public:
    LiveStream() { enableLargeMessageSize(); }
    std::function<bool(net::MasterMessage&)> next;  // false: the server is gone
    void RecvRawBytes(unsigned char* data, unsigned long length) override {
        if (m_pos == m_buffer.size()) {
            net::MasterMessage m;
            if (!next || !next(m)) throw std::runtime_error("Connection reset by peer");
            const std::string payload = m.SerializeAsString();
            const uint32_t n = uint32_t(payload.size());
            m_buffer = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
            m_pos = 0;
        }
        if (m_buffer.size() - m_pos < length) throw std::runtime_error("frame split unexpectedly");
        m_buffer.copy(reinterpret_cast<char*>(data), length, m_pos);
        m_pos += length;
    }
    // The frames sent since the last call, log lines left out.
    std::vector<net::MasterMessage> NewFrames() {
        std::vector<net::MasterMessage> out;
        while (m_read + 4 <= sent.size()) {
            const uint32_t n = (uint32_t(uint8_t(sent[m_read])) << 24) | (uint32_t(uint8_t(sent[m_read + 1])) << 16) |
                               (uint32_t(uint8_t(sent[m_read + 2])) << 8) | uint8_t(sent[m_read + 3]);
            if (m_read + 4 + n > sent.size()) break;
            net::MasterMessage m;
            m.ParseFromString(sent.substr(m_read + 4, n));
            m_read += 4 + n;
            if (!m.has_log_message()) out.push_back(m);
        }
        return out;
    }

private:
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_read = 0;
};

struct Figures {
    unsigned long exchanges = 0, sequences = 0, items = 0, accepted = 0, refused = 0, open = 0, hookActions = 0,
                  hookDone = 0, baseScenarios = 0, basesRefused = 0, earlierMet = 0, earlierFollowed = 0;
    unsigned long failedExchanges = 0;
    std::map<std::string, unsigned long> faults;  // by class
    std::map<std::string, unsigned long> exchangesByCause;
    std::map<std::string, std::string> firstByCause;  // "seed S exchange E"
};

class Runner {
public:
    Runner(const std::string& scratch, Figures& f, bool verbose) : m_scratch(scratch), m_fig(f), m_verbose(verbose) {}

    // Answers the faults seen (empty: none). A fresh exchange builds a new host; the others
    // carry over the host as the exchanges before them left it.
    std::vector<std::string> Exchange(uint64_t seed, unsigned index, bool fresh);

private:
    void Fault(const std::string& cls, const std::string& text) {
        ++m_fig.faults[cls];
        // What the exchange exercised: the way to the base, the directories a confined walk
        // makes, or the links among an item's parents.
        const std::string cause = m_scenario != "plain" ? "the base named through links or missing directories"
                                  : cls == "refused where the walk makes directories"
                                      ? "directories a confined walk makes"
                                      : "links among the parents";
        if (m_causes.insert(cause).second) {
            ++m_fig.exchangesByCause[cause];
            if (m_fig.firstByCause.count(cause) == 0) m_fig.firstByCause[cause] = m_exchangeName;
        }
        m_faults.push_back("[" + cls + "] " + text);
    }
    std::string Where() const {
        const Item& item = m_items[m_itemIndex];
        return "item " + std::to_string(m_itemIndex) + " '" + item.path + "' (" + KindName(item.kind) +
               (item.windows ? " of a Windows host" : ", owner " + UserName(item.uid)) + ")";
    }
    Item RandomItem(Rng& r);
    void Adversary(Rng& r);
    void UsersAct(Rng& r, const Snapshot& s, const std::string& base, unsigned actions);
    void CarryOver(Rng& r);
    void RescanHost();
    bool AsUser(uid_t u, const std::function<int()>& op);
    int ParentAsSeenBy(uid_t u, const std::string& base, const std::string& path, std::string& name) const;
    void CheckChanges(const std::vector<Change>& changes, const ItemVerdict* v, const std::string& phase,
                      const Snapshot& before);
    void FinishItem();
    bool NextFrame(net::MasterMessage& m);
    std::string DescribeTree(const Snapshot& s) const;

    std::string m_scratch;
    Figures& m_fig;
    bool m_verbose;
    Host m_host;
    Rng m_rng;
    Rng m_extra;  // draws a fresh exchange did not make before sequences came
    ExchangeModel m_model;
    std::map<InodeKey, uid_t> m_restoredLinks;  // links earlier exchanges over the host restored, by author
    WalkOutcome m_baseWalk;
    bool m_baseAccepted = false;
    bool m_overwrite = false;
    std::string m_scenario;
    std::string m_requestBase;
    std::vector<Item> m_items;
    std::vector<std::string> m_madeNames;  // paths of links items made
    unsigned m_itemIndex = 0;
    int m_stage = 0;  // 0: before the first item; 1: item sent; 2: its data sent; 3: finished
    bool m_spun = false;
    struct timespec m_started {};
    Snapshot m_start, m_before, m_after, m_spare;
    bool m_moved = false;  // the adversary changed something since m_after
    ItemVerdict m_verdict;
    net::FileRestoreStatus m_status;
    bool m_haveStatus = false;
    LiveStream* m_stream = nullptr;
    std::vector<std::string> m_faults;
    std::set<std::string> m_causes;
    std::string m_exchangeName;
    std::vector<std::string> m_log;  // what happened, for the report
};

Item Runner::RandomItem(Rng& r) {
    Item it;
    const Host& h = m_host;
    std::string start;
    const unsigned w = Below(r, 100);
    if (w < 35 && !h.links.empty()) start = Pick(r, h.links);
    else if (w < 60) start = Pick(r, h.dirs);
    else if (w < 70 && !h.links.empty()) start = Pick(r, h.links);  // the link itself: replaced or kept
    else if (w < 78 && !h.files.empty()) start = Pick(r, h.files);
    else if (w < 84 && !m_madeNames.empty()) start = Pick(r, m_madeNames);
    else if (w < 88) start = "";
    else start = Pick(r, h.dirs);
    std::string path = start;
    const bool itself = w >= 60 && w < 78;
    if (!itself && !(w >= 84 && w < 88)) {
        path = RelJoin(path, "n" + std::to_string(Below(r, 6)));
        if (Chance(r, 25)) path = RelJoin(path, "a/b");  // directories the walk makes
    } else if (w >= 78 && w < 84) {
        path = RelJoin(path, "n" + std::to_string(Below(r, 6)));
    }
    it.path = Chance(r, 10) ? "/" + path : path;
    static const Kind kinds[] = {Kind::File, Kind::File, Kind::File, Kind::File, Kind::Dir, Kind::Dir,
                                 Kind::Link, Kind::Link, Kind::Fifo, Kind::CharDev, Kind::Socket};
    it.kind = path.empty() ? Kind::Dir : kinds[Below(r, 11)];
    static const uid_t owners[] = {0, kA, kB, kOther};
    it.uid = owners[Below(r, 4)];
    switch (it.kind) {
        case Kind::File: {
            static const mode_t m[] = {0100644, 0100600, 0100755, 0104755};
            it.mode = m[Below(r, 4)];
            break;
        }
        case Kind::Dir: {
            static const mode_t m[] = {040755, 040700, 041777, 042775, 040777};
            it.mode = m[Below(r, 5)];
            break;
        }
        case Kind::Link:
            it.mode = 0120777;
            it.linkTarget = RandomTarget(r, h, Parent("/" + path).substr(1), m_scratch);
            it.windows = Chance(m_extra, 20);
            break;
        case Kind::Fifo: it.mode = 010644; break;
        case Kind::CharDev: it.mode = 020666; break;
        case Kind::Socket: it.mode = 0140644; break;
    }
    it.mtime = kItemTimeFrom + static_cast<int64_t>(Below(r, static_cast<unsigned>(kItemTimeSpan)));
    return it;
}

// The directory that holds `path` (below the base), reached from the base as user u would
// reach it without following a link: every directory on the way one u may search. Answers
// an O_PATH descriptor and the last component in `name`, or -1.
int Runner::ParentAsSeenBy(uid_t u, const std::string& base, const std::string& path, std::string& name) const {
    if (!Under(path, base) || path == base) return -1;
    const std::vector<std::string> parts = Split(path.substr(base.size()));
    auto searchable = [u](const struct stat& st) {
        return S_ISDIR(st.st_mode) && ((st.st_uid == u && (st.st_mode & S_IXUSR)) ||
                                       (st.st_gid == u && (st.st_mode & S_IXGRP)) || (st.st_mode & S_IXOTH));
    };
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !searchable(st))) {
        ::close(fd);
        return -1;
    }
    for (std::size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
        int next = -1;
        if (::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && searchable(st)) {
            next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        ::close(fd);
        fd = next;
    }
    name = parts.back();
    return fd;
}

// Runs op with the file-system identity of user u (the kernel's own checks apply).
bool Runner::AsUser(uid_t u, const std::function<int()>& op) {
    ::setfsgid(u);
    ::setfsuid(u);
    const int rc = op();
    ::setfsuid(0);
    ::setfsgid(0);
    return rc == 0;
}

// A local user moves entries about, or plants a link, between two items.
void Runner::Adversary(Rng& r) {
    if (!m_baseAccepted || !Chance(r, 35)) return;
    if (!m_spun) {
        // What the user does from now on is later than the start of the exchange, also for
        // a file system clock that runs behind.
        struct timespec now;
        do {
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        } while (!Later(now, m_started));
        m_spun = true;
    }
    const unsigned actions = 1 + Below(r, 3);
    UsersAct(r, m_after, m_model.base, actions);  // the base as the last item left it
}

// Moves and links of the users below `base`, in the directories each can write.
void Runner::UsersAct(Rng& r, const Snapshot& s, const std::string& base, unsigned actions) {
    for (unsigned i = 0; i < actions; ++i) {
        // The user's moves among the directories that user can write.
        const uid_t u = Chance(r, 50) ? kA : kB;
        std::vector<std::string> entries, dirs;
        std::set<std::string> writable;
        for (const auto& e : s) {
            const Obj& o = e.second;
            if (S_ISDIR(o.mode) && ((o.uid == u && (o.mode & 0200)) || (o.mode & 02))) {
                writable.insert(std::string(e.first));
                dirs.push_back(std::string(e.first));
            }
        }
        for (const auto& e : s) {
            const std::string path(e.first);
            if (path != base && writable.count(Parent(path)) != 0) entries.push_back(path);
        }
        if (entries.empty() || dirs.empty()) return;
        const std::string src = Pick(r, entries);
        const std::string dstDir = Pick(r, dirs);
        const std::string dst = Chance(r, 40) ? Pick(r, entries) : Join(dstDir, "h" + std::to_string(Below(r, 4)));
        ++m_fig.hookActions;
        bool ok = false;
        std::string what;
        // As the user's own calls would: every directory on the way searchable by the user,
        // and no link followed (a link among them would take the user's move out of the base).
        std::string srcName, dstName;
        const int srcDir = ParentAsSeenBy(u, base, src, srcName);
        const int dstParent = ParentAsSeenBy(u, base, dst, dstName);
        switch (Below(r, 4)) {
            case 0:
            case 1:
                ok = srcDir >= 0 && dstParent >= 0 &&
                     AsUser(u, [&] { return ::renameat(srcDir, srcName.c_str(), dstParent, dstName.c_str()); });
                what = "renames '" + src + "' to '" + dst + "'";
                break;
            case 2:
                ok = srcDir >= 0 && dstParent >= 0 && AsUser(u, [&] {
                         return ::renameat2(srcDir, srcName.c_str(), dstParent, dstName.c_str(), RENAME_EXCHANGE);
                     });
                what = "exchanges '" + src + "' and '" + dst + "'";
                break;
            default: {
                const std::string at = Join(dstDir, "h" + std::to_string(Below(r, 4)));
                const std::string target = RandomTarget(r, m_host, "", m_scratch);
                std::string atName;
                const int atDir = ParentAsSeenBy(u, base, at, atName);
                ok = atDir >= 0 && AsUser(u, [&] { return ::symlinkat(target.c_str(), atDir, atName.c_str()); });
                if (atDir >= 0) ::close(atDir);
                what = "plants '" + at + "' -> '" + target + "'";
                break;
            }
        }
        if (srcDir >= 0) ::close(srcDir);
        if (dstParent >= 0) ::close(dstParent);
        if (ok) {
            m_moved = true;
            ++m_fig.hookDone;
            m_log.push_back("  " + UserName(u) + " " + what);
        }
    }
}

// A change is allowed when root made it anywhere below the base, or the confining user could
// have made it: in a directory made for that user, or one that user can write (in a sticky
// one only to an object of that user's or in a directory that user owns).
void Runner::CheckChanges(const std::vector<Change>& changes, const ItemVerdict* v, const std::string& phase,
                          const Snapshot& before) {
    const std::string& base = m_model.base;
    // One fault per class and item, naming the first few changes.
    std::map<std::string, std::vector<std::string>> found;
    auto Fault = [&found](const std::string& cls, const std::string& text) { found[cls].push_back(text); };
    for (const auto& c : changes) {
        const std::string line = phase + ": " + c.what + " '" + c.path + "'" +
                                 (c.existed ? " (was " + Describe(c.before) + ")" : "") +
                                 (c.what != "removed" ? " (now " + Describe(c.after) + ")" : "");
        if (!Under(c.path, base)) {
            Fault("outside the base", line);
            continue;
        }
        if (!v) continue;  // the base's own creation is judged by the caller
        if (v->verdict == Verdict::Refused) {
            Fault("refused item changed the tree", line + "; the reference walk refuses it: " + v->why);
            continue;
        }
        if (!v->confined) continue;
        const uid_t u = *v->confined;
        if (c.path == base && c.existed) {
            // The base itself: the confining user's own, or in a directory that user may write.
            struct stat bs;
            if (::lstat(base.c_str(), &bs) == 0) {
                const auto made = m_model.baseMade.find(InodeKey(bs.st_dev, bs.st_ino));
                if (c.before.uid == u || (c.before.uid == 0 && made != m_model.baseMade.end() && made->second == u)) {
                    continue;
                }
            }
        }
        const std::string dir = c.path == base ? Parent(base) : Parent(c.path);
        struct stat ds;
        if (::lstat(dir.c_str(), &ds) != 0) {
            Fault("confinement", line + "; its directory is gone");
            continue;
        }
        const bool newDir = before.find(dir) == before.end() || before.at(dir).ino != ds.st_ino;
        const auto made = m_model.madeDirsConfined.find(InodeKey(ds.st_dev, ds.st_ino));
        const auto baseMade = m_model.baseMade.find(InodeKey(ds.st_dev, ds.st_ino));
        if (newDir || (ds.st_uid == 0 && made != m_model.madeDirsConfined.end() && made->second == u) ||
            (ds.st_uid == 0 && baseMade != m_model.baseMade.end() && baseMade->second == u)) {
            continue;
        }
        bool writable = (ds.st_uid == u && (ds.st_mode & 0200)) || (ds.st_gid == u && (ds.st_mode & 020)) ||
                        (ds.st_mode & 02);
        if (writable && (ds.st_mode & S_ISVTX) && c.existed && c.before.uid != u && ds.st_uid != u) writable = false;
        if (!writable) {
            std::ostringstream o;
            o << line << "; in '" << dir << "' (" << UserName(ds.st_uid) << ", mode " << std::oct
              << (ds.st_mode & 07777) << std::dec << "), which " << UserName(u)
              << " cannot write, while the item is " << ConfName(v->confined);
            Fault("confinement", o.str());
        }
    }
    for (const auto& f : found) {
        std::string text = f.second.front();
        for (std::size_t i = 1; i < f.second.size() && i < 3; ++i) text += "\n      " + f.second[i];
        if (f.second.size() > 3) text += "\n      and " + std::to_string(f.second.size() - 3) + " more";
        this->Fault(f.first, text);
    }
}

std::string Runner::DescribeTree(const Snapshot& s) const {
    std::ostringstream o;
    for (const auto& e : s) {
        const std::string path(e.first);
        if (!Under(path, m_host.top)) continue;
        o << "    " << path.substr(m_host.top.size()) << "  " << Describe(e.second) << "\n";
    }
    return o.str();
}

void Runner::FinishItem() {
    const Item& item = m_items[m_itemIndex];
    Snap(m_model.base, m_after);
    const Snapshot& after = m_after;
    const std::vector<Change> changes = Diff(m_before, after);
    const bool ok = m_haveStatus && m_status.status() == net::FI_SUCCESS;
    const std::string error = m_haveStatus ? m_status.error_msg() : std::string("(no status)");
    ++m_fig.items;
    std::string trail;
    for (const auto& t : m_verdict.walk.trail) trail += " [" + t + "]";
    m_log.push_back("  " + Where() + (m_overwrite ? " overwrite" : "") + ": model " + VerdictName(m_verdict.verdict) +
                    (m_verdict.why.empty() ? "" : " (" + m_verdict.why + ")") +
                    (m_verdict.verdict != Verdict::Refused ? " at '" + m_verdict.target + "' " + ConfName(m_verdict.confined) : "") +
                    trail + "; walk " + (ok ? "accepted" : "refused: " + error));
    switch (m_verdict.verdict) {
        case Verdict::Refused: ++m_fig.refused; break;
        case Verdict::Accepted: ++m_fig.accepted; break;
        case Verdict::Either: ++m_fig.open; break;
    }
    const std::string cls = m_scenario != "plain" ? " (base " + m_scenario + ")" : "";
    if (m_verdict.verdict == Verdict::Accepted && !ok) {
        Fault(m_verdict.parentMade && m_verdict.confined ? "refused where the walk makes directories"
                                                         : "refused what the model accepts",
              Where() + cls + ": the reference walk accepts it at '" + m_verdict.target + "' " +
                  ConfName(m_verdict.confined) + "; the restore answered: " + error);
    } else if (m_verdict.verdict == Verdict::Refused && ok) {
        Fault("accepted what the model refuses", Where() + cls + ": the reference walk refuses it (" + m_verdict.why + ")");
    } else if (m_verdict.verdict == Verdict::Accepted && ok) {
        const auto it = after.find(m_verdict.target);
        if (it == after.end()) {
            Fault("landed elsewhere", Where() + cls + ": nothing at '" + m_verdict.target + "'");
        } else {
            const Obj& o = it->second;
            static const char types[] = {'f', 'd', 'l', 'p', 'c', 's'};
            const char want = types[static_cast<int>(item.kind)];
            bool right = TypeChar(o.mode) == want;
            if (right && item.kind != Kind::Link) right = o.uid == item.uid && (o.mode & 07777) == (item.mode & 07777);
            if (right && item.kind == Kind::File) right = ReadFile(m_verdict.target) == "content of " + item.path;
            // A link is its author's (root's, of the directory's group, for a Windows host), with
            // no mode or times of its own.
            if (right && item.kind == Kind::Link) {
                right = o.data == item.linkTarget && (o.mode & 07777) == 0777 && !ItemTime(o.mtim) &&
                        (item.windows ? o.uid == 0 : o.uid == item.uid && o.gid == item.uid);
            }
            if (!right) Fault("landed elsewhere", Where() + cls + ": at '" + m_verdict.target + "' is " + Describe(o));
        }
    }
    CheckChanges(changes, &m_verdict, Where() + cls, m_before);
    if (m_verdict.walk.metEarlierLink) ++m_fig.earlierMet;
    if (m_verdict.walk.followedEarlierLink) ++m_fig.earlierFollowed;
    // What this item made, for the later items: its links, and the directories its walk made
    // while confined (not the item's own directory).
    for (const auto& c : changes) {
        if (c.what != "made" && c.what != "replaced") continue;
        const InodeKey key(c.after.dev, c.after.ino);
        if (S_ISLNK(c.after.mode)) m_model.madeLinks.insert(key);
        const auto& made = m_verdict.walk.made;
        if (S_ISDIR(c.after.mode) && m_verdict.confined && std::find(made.begin(), made.end(), c.path) != made.end()) {
            m_model.madeDirsConfined[key] = *m_verdict.confined;
        }
    }
    if (ok && item.kind == Kind::Link && after.find(m_verdict.target) != after.end()) {
        const Obj& o = after.at(m_verdict.target);
        if (S_ISLNK(o.mode)) m_model.linkAuthors[InodeKey(o.dev, o.ino)] = item.windows ? 0 : item.uid;
    }
    if (ok && item.kind == Kind::Link && !Split(item.path).empty()) {
        m_madeNames.push_back(item.path[0] == '/' ? item.path.substr(1) : item.path);
    }
    m_haveStatus = false;
}

bool Runner::NextFrame(net::MasterMessage& m) {
    for (const auto& f : m_stream->NewFrames()) {
        if (f.has_file_restore_status()) {
            m_status = f.file_restore_status();
            m_haveStatus = true;
        }
    }
    if (m_stage == 0) {
        // The base is open and REQUEST_OK sent: what the way to it made is judged here.
        ::clock_gettime(CLOCK_REALTIME, &m_started);
        // The directories the way to the base made (anything else it changed shows at the end):
        // made for the confining user, they count as that user's.
        for (const std::string& made : m_baseWalk.made) {
            struct stat st;
            if (::lstat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                Fault("base", "the way to the base did not make '" + made + "' (" + m_scenario + ")");
            } else if (m_baseWalk.confined) {
                m_model.baseMade[InodeKey(st.st_dev, st.st_ino)] = *m_baseWalk.confined;
            }
        }
        // A base the reference walk refuses should not have been opened: every item of it is
        // then refused by the model, and the base is taken as named.
        m_model.base = m_baseAccepted ? m_baseWalk.stack.back() : m_requestBase;
        // Items are judged below the base; what changes beside it, over the whole exchange.
        Snap(m_model.base, m_after);
        m_stage = 3;
        m_itemIndex = static_cast<unsigned>(-1);
    } else if (m_stage == 1) {
        if (m_items[m_itemIndex].kind == Kind::File && m_haveStatus && m_status.status() == net::FI_SUCCESS) {
            net::FileData* d = m.mutable_file_data();
            d->set_file_id(m_itemIndex + 1);
            d->set_data("content of " + m_items[m_itemIndex].path);
            d->set_is_end(true);
            m_stage = 2;
            return true;
        }
        FinishItem();
        m_stage = 3;
    } else if (m_stage == 2) {
        FinishItem();
        m_stage = 3;
    }
    // The next item, or the end.
    ++m_itemIndex;
    if (m_itemIndex >= m_items.size()) {
        m.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
        return true;
    }
    m_moved = false;
    Adversary(m_rng);
    if (m_moved) {
        Snap(m_model.base, m_before);
    } else {
        m_before.swap(m_after);
    }
    if (m_baseAccepted) {
        m_verdict = ModelItem(m_model, m_items[m_itemIndex], m_overwrite);
    } else {
        m_verdict = ItemVerdict();
        m_verdict.verdict = Verdict::Refused;
        m_verdict.why = "the reference walk refuses the base";
    }
    const Item& it = m_items[m_itemIndex];
    static const net::FileInfo::FileType wire[] = {net::FileInfo::FT_FILE,     net::FileInfo::FT_DIRECTORY,
                                                   net::FileInfo::FT_SYMLINK,  net::FileInfo::FT_FIFO,
                                                   net::FileInfo::FT_CHAR_DEV, net::FileInfo::FT_SOCKET};
    net::FileInfo info = kyt::peer::LinuxItem(m_itemIndex + 1, it.path, wire[static_cast<int>(it.kind)], it.mode,
                                              it.uid, it.uid, static_cast<uint64_t>(it.mtime),
                                              static_cast<uint64_t>(it.mtime));
    if (it.kind == Kind::Link) info.set_symlink_path(it.linkTarget);
    if (it.windows) info = kyt::peer::WindowsItem(info, static_cast<uint64_t>(it.mtime));
    if (it.kind == Kind::CharDev) {
        info.set_dev_major(1);
        info.set_dev_minor(3);
    }
    *m.mutable_file_info() = info;
    m_stage = 1;
    return true;
}

// The host's directories, links and other objects below the base, as they are now.
void Runner::RescanHost() {
    Host& h = m_host;
    h.dirs.clear();
    h.links.clear();
    h.files.clear();
    Snap(h.base, m_spare);
    for (const auto& e : m_spare) {
        const std::string rel = e.first == h.base ? std::string() : std::string(e.first.substr(h.base.size() + 1));
        if (S_ISDIR(e.second.mode)) {
            h.dirs.push_back(rel);
        } else if (S_ISLNK(e.second.mode)) {
            h.links.push_back(rel);
        } else {
            h.files.push_back(rel);
        }
    }
    if (h.dirs.empty()) h.dirs.push_back("");
}

// Before an exchange over the host the last one left: the test's ways to the last base go
// (the base itself comes back when it was moved away), and the users move and plant as they
// like: what they plant is there before the exchange begins.
void Runner::CarryOver(Rng& r) {
    Host& h = m_host;
    ::unlink(Join(Join(h.outer, "ua"), "lb").c_str());
    ::unlink(Join(h.outer, "lb").c_str());
    struct stat st;
    if (::lstat(h.base.c_str(), &st) != 0) Must(::rename((h.base + ".kept").c_str(), h.base.c_str()) == 0, "rename");
    m_log.push_back("  before the exchange:");
    Snap(h.base, m_before);
    UsersAct(r, m_before, h.base, 1 + Below(r, 3));
    RescanHost();
}

std::vector<std::string> Runner::Exchange(uint64_t seed, unsigned index, bool fresh) {
    m_rng.seed(seed * 0x9E3779B97F4A7C15ull + index * 0xBF58476D1CE4E5B9ull + 1);
    m_extra.seed(seed * 0xD1B54A32D192ED03ull + index * 0x94D049BB133111EBull + 7);
    Rng& r = m_rng;
    m_faults.clear();
    m_causes.clear();
    m_exchangeName = "KYT_PROP_SEED=" + std::to_string(seed) + " KYT_PROP_EXCHANGE=" + std::to_string(index);
    m_log.clear();
    m_items.clear();
    m_model = ExchangeModel();
    m_model.earlierLinks = &m_restoredLinks;
    m_spun = false;
    m_stage = 0;
    m_haveStatus = false;
    ++m_fig.exchanges;

    if (fresh) {
        ++m_fig.sequences;
        m_madeNames.clear();
        m_restoredLinks.clear();
        const int fd = ::open(m_scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + m_scratch);
        Empty(fd);
        ::close(fd);
        BuildSurroundings(m_scratch, m_host);
        BuildTree(r, m_host, m_scratch);
    } else {
        CarryOver(m_extra);
    }
    m_requestBase = ChooseBase(r, m_host, m_scenario, fresh);
    const std::string& requestBase = m_requestBase;
    if (m_scenario != "plain") ++m_fig.baseScenarios;
    m_overwrite = Chance(r, 50);
    const unsigned count = 3 + Below(r, 7);
    for (unsigned i = 0; i < count; ++i) m_items.push_back(RandomItem(r));
    ::clock_gettime(CLOCK_REALTIME, &m_model.built);
    Snap(m_scratch, m_start, true);

    // The way to the base, from "/".
    m_baseWalk = WalkOutcome();
    m_baseWalk.stack = {"/"};
    ModelWalk(m_model, Split(requestBase), m_baseWalk);
    struct stat bst;
    if (m_baseWalk.verdict != Verdict::Refused && m_baseWalk.made.empty() &&
        (::lstat(m_baseWalk.stack.back().c_str(), &bst) != 0 || !S_ISDIR(bst.st_mode))) {
        m_baseWalk.verdict = Verdict::Refused;
        m_baseWalk.why = "the base is not a directory";
    }
    m_baseAccepted = m_baseWalk.verdict != Verdict::Refused;
    m_model.baseConfined = m_baseWalk.confined;
    std::string baseTrail;
    for (const auto& t : m_baseWalk.trail) baseTrail += " [" + t + "]";
    m_log.push_back("  base '" + requestBase + "' (" + m_scenario + "): model " + VerdictName(m_baseWalk.verdict) +
                    (m_baseWalk.why.empty() ? "" : " (" + m_baseWalk.why + ")") +
                    (m_baseAccepted ? " at '" + m_baseWalk.stack.back() + "' " + ConfName(m_baseWalk.confined) : "") +
                    baseTrail + (m_overwrite ? ", overwrite on" : ", overwrite off"));

    LiveStream stream;
    m_stream = &stream;
    stream.next = [this](net::MasterMessage& m) { return NextFrame(m); };
    {
        FileRestoreRequest handler(stream);
        net::FileRestoreRequest request;
        request.set_base_location(requestBase);
        request.set_overwrite_existing(m_overwrite);
        Request::ExecuteRequest(handler, request);
    }
    m_stream = nullptr;

    std::vector<net::CommandResponse::eResponse> responses;
    std::string baseError;
    for (const auto& f : stream.Frames()) {
        if (f.has_command_response()) responses.push_back(f.command_response().response());
        if (f.has_log_message() && f.log_message().severity() == net::LogMessage::Error && baseError.empty()) {
            baseError = f.log_message().message();
        }
    }
    const bool opened = !responses.empty() && responses.front() == net::CommandResponse::REQUEST_OK;
    if (m_baseWalk.verdict == Verdict::Refused) ++m_fig.basesRefused;
    if (m_baseWalk.verdict == Verdict::Refused && opened) {
        Fault("base", "base '" + requestBase + "' (" + m_scenario + ") accepted; the reference walk refuses it: " +
                          m_baseWalk.why);
    } else if (m_baseWalk.verdict == Verdict::Accepted && !opened) {
        Fault("base", "base '" + requestBase + "' (" + m_scenario + ") refused (" + baseError +
                          "); the reference walk accepts it " + ConfName(m_baseWalk.confined));
    } else if (!opened && m_baseWalk.verdict == Verdict::Refused) {
        // The texts: a base that exists (a link too, followed or not) and is no directory,
        // or a link the walk refuses, "Cannot restore to location '"; a path that cannot be
        // made (a dangling link on the way) "Error creating base restore path: ".
        struct stat ls, fs;
        const bool danglingBase = ::lstat(requestBase.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode) &&
                                  ::stat(requestBase.c_str(), &fs) != 0;
        const bool dangling = m_baseWalk.why.find("does not exist") != std::string::npos;
        const std::string expected = dangling && !danglingBase
                                         ? "Error creating base restore path: " + requestBase + ": "
                                     : dangling ? "Cannot restore to location '" + requestBase +
                                                      ".  A file already exists at that location!"
                                                : "Cannot restore to location '" + requestBase;
        if (baseError.find(expected) == std::string::npos) {
            Fault("base", "base '" + requestBase + "' (" + m_scenario + ") refused with '" + baseError +
                              "', not with '" + expected + "'; the reference walk refuses it: " + m_baseWalk.why);
        }
    }
    if (!opened) m_model.base = m_baseWalk.made.empty() ? m_baseWalk.stack.back() : m_baseWalk.made.back();
    if (!opened && m_stage == 0) {
        // Nothing may have changed at all.
        Snapshot& now = m_spare;
        Snap(m_scratch, now, true);
        for (const auto& c : Diff(m_start, now)) Fault("base", "refused base, yet " + c.what + " '" + c.path + "'");
    }
    // Nothing outside the base changed over the whole exchange.
    if (opened) {
        Snapshot& end = m_spare;
        Snap(m_scratch, end, true);
        for (const auto& c : Diff(m_start, end)) {
            if (Under(c.path, m_model.base)) continue;
            if (c.what == "made" && std::find(m_baseWalk.made.begin(), m_baseWalk.made.end(), c.path) !=
                                        m_baseWalk.made.end()) {
                continue;
            }
            Fault("outside the base", "over the exchange: " + c.what + " '" + c.path + "'");
        }
    }
    // The links this exchange restored are walked by the later ones as links there before them.
    m_restoredLinks.insert(m_model.linkAuthors.begin(), m_model.linkAuthors.end());
    std::vector<std::string> out = m_faults;
    if (!out.empty()) {
        ++m_fig.failedExchanges;
        std::ostringstream o;
        o << "  host before the exchange (below " << m_host.top << "):\n" << DescribeTree(m_start);
        o << "  what happened:\n";
        for (const auto& l : m_log) o << l << "\n";
        out.push_back(o.str());
    }
    return out;
}

uint64_t EnvOr(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class FileRestoreAdversary : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-fradv", false); }
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        m_umask = ::umask(022);
        ASSERT_EQ(0, ::chmod(m_tmp.path().c_str(), 0755));
        // A file system of the test's own: thousands of small trees are made and removed.
        m_scratch = m_tmp.path() / "fs";
        fs::create_directories(m_scratch);
        m_mounted = ::mount("tmpfs", m_scratch.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64m") == 0;
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_scratch.c_str(), MNT_DETACH);
        ::umask(m_umask);
    }

    // Runs exchanges [first, first + count) of the seed over one host, the first on a fresh
    // one; answers the exchanges that failed.
    unsigned Run(uint64_t seed, unsigned first, unsigned count, Figures& fig) {
        const bool verbose = EnvOr("KYT_PROP_VERBOSE", 0) != 0;
        Runner runner(m_scratch.string(), fig, verbose);
        unsigned failed = 0;
        for (unsigned i = first; i < first + count; ++i) {
            std::vector<std::string> faults;
            try {
                faults = runner.Exchange(seed, i, i == first);
            } catch (const std::exception& e) {
                faults = {std::string("[harness] ") + e.what()};
            }
            if (faults.empty()) continue;
            ++failed;
            if (fig.failedExchanges <= 3 || verbose) {
                std::ostringstream o;
                o << "file restore adversary: seed " << seed << ", exchange " << i << ", " << i - first + 1
                  << " of the sequence from " << first << " (KYT_PROP_SEED=" << seed << " KYT_PROP_EXCHANGE=" << i
                  << " to repeat it after the exchanges before it):\n";
                for (const auto& f : faults) o << "  " << f << "\n";
                std::cout << o.str() << std::flush;
            }
        }
        return failed;
    }

    // The exchanges of a run come in sequences of 3 to 6 over one host: the length of the
    // one that begins at `first`.
    static unsigned SequenceLength(uint64_t seed, unsigned first) {
        Rng r(seed * 0x2545F4914F6CDD1Dull + first * 0x9E3779B97F4A7C15ull + 3);
        return 3 + Below(r, 4);
    }

    static void Print(uint64_t seed, const Figures& f, double seconds) {
        std::cout << "file restore adversary figures: seed " << seed << ", " << f.exchanges << " exchanges in "
                  << f.sequences << " sequences, " << f.items << " items (" << f.accepted << " accepted, " << f.refused
                  << " refused, " << f.open << " either by the model), " << f.earlierMet
                  << " met a link an earlier exchange restored (" << f.earlierFollowed << " followed), "
                  << f.baseScenarios << " bases through links or missing ("
                  << f.basesRefused << " refused), " << f.hookDone << " of " << f.hookActions
                  << " adversary moves done, " << f.failedExchanges << " exchanges failed, " << seconds << " s\n";
        for (const auto& c : f.faults) std::cout << "  faults: " << c.second << " x " << c.first << "\n";
        for (const auto& c : f.exchangesByCause) {
            std::cout << "  failed exchanges through " << c.first << ": " << c.second << " (first: "
                      << f.firstByCause.at(c.first) << ")\n";
        }
        std::cout << std::flush;
    }

    TempDir m_tmp{"kyt-fradv"};
    fs::path m_scratch;
    bool m_mounted = false;
    mode_t m_umask = 0;
};

}  // namespace

TEST_F(FileRestoreAdversary, RandomExchanges) {
    const uint64_t seed = EnvOr("KYT_PROP_SEED", std::random_device()());
    const unsigned count = static_cast<unsigned>(EnvOr("KYT_PROP_EXCHANGES", 2000));
    // One exchange: its sequence up to it.
    const char* one = std::getenv("KYT_PROP_EXCHANGE");
    const bool alone = one && *one;
    const unsigned last = alone ? static_cast<unsigned>(std::strtoul(one, nullptr, 10)) : count - 1;
    std::cout << "file restore adversary: seed " << seed << ", "
              << (alone ? "exchange " + std::to_string(last) : std::to_string(count) + " exchanges")
              << " (KYT_PROP_SEED=" << seed << " KYT_PROP_EXCHANGES=" << count << " to repeat)" << std::endl;
    Figures fig;
    const auto t0 = std::chrono::steady_clock::now();
    unsigned failed = 0;
    for (unsigned first = 0; first <= last;) {
        const unsigned end = std::min(first + SequenceLength(seed, first), last + 1);
        if (!alone || end > last) failed += Run(seed, first, end - first, fig);
        first = end;
    }
    Print(seed, fig, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(0u, failed) << "exchanges failed; see above (seed " << seed << ")";
}

// Exchanges that failed once, kept as fixed cases: sequences over one host from a fresh
// exchange.
TEST_F(FileRestoreAdversary, ExchangesThatFailedOnce) {
    struct Case {
        uint64_t seed;
        unsigned first;
        unsigned count;
    };
    const Case cases[] = {
        {1, 0, 1},   // a base named through A's link in A's directory into root's sentinel tree
        {1, 12, 1},  // root's link in the sticky directory of all users followed
        {1, 43, 1},  // a confined walk refused at the directory it had just made
        {1000, 30, 1},  // a base named by a dangling link: the location text
        {1001, 2478, 1},  // the base given away by an item is no longer the confining user's
        {1455702085, 147, 1},  // a user's own move through a link of hers left the base
        {7, 18, 4},   // links below a base an earlier exchange made writable by its group followed
        {7, 102, 4},  // a link of B's followed below a base an earlier exchange gave to A
        {7, 126, 4},  // a link an earlier exchange restored for 3003, in a directory of root's, followed
    };
    Figures fig;
    for (const auto& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + " exchanges " + std::to_string(c.first) + " to " +
                     std::to_string(c.first + c.count - 1));
        EXPECT_EQ(0u, Run(c.seed, c.first, c.count, fig));
    }
}

// A seeded random sequence of block backups of two ext4 loop volumes, backed up alternately
// by kyt-agent-emu so that the emulated snapshot ids are reused, with the test peer as the
// server. Between and during the backups (once the snapshot exists) files are written,
// appended, truncated, removed and renamed through the mounts; now and then a volume is
// written where its change tracking cannot see it (unmounted, through a second loop device on
// its image; also detached and attached again; or changed there without a mount, by debugfs
// -w or blocks of a file rewritten in place, and mounted read-only for its next backup); the
// exclusion patterns change between
// backups; connections are dropped at each state notification in turn, a snapshot fails, and
// one volume grows online while its snapshot is taken. After every finished backup the image
// the peer rebuilds from its chain must pass e2fsck -fn, hold exactly the files the volume
// had when the snapshot was taken less the excluded ones, byte for byte, and equal the
// snapshot on every allocated block. A backup that could have been an incremental compares
// by MD5 sums only with a line that says why, and a volume that stayed mounted is never said
// to have changed its medium.
//
// KYT_PROP_SEED repeats a sequence (else the seed is random and printed), KYT_PROP_BACKUPS
// sets its length (tools/soak.sh runs long ones), KYT_PROP_VERBOSE=1 prints every file step.
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/emu/EmuTestUtil.h"
#include "tests/integration/BackupScenario.h"
#include "tests/integration/ExclusionModel.h"
#include "tests/integration/VolumeChurn.h"

using namespace kyt::test;
using namespace kyt::peer;

namespace {

// The pattern pool: a wildcard leaf, a recursive one, a trailing slash, a literal directory,
// a wildcard directory with a literal leaf.
const ExclusionRule kPatterns[] = {
    {"/cache/*.tmp", false}, {"/logs/*.log", true}, {"/scratch/", false}, {"/secret", false}, {"/proj*/build", false}};
const unsigned kPatternCount = sizeof kPatterns / sizeof *kPatterns;

// The failures injected, in turn: the peer drops the connection at state 0, 1, 2, 3, then a
// snapshot fails.
enum Injected { None = -1, DropAt0 = 0, DropAt1, DropAt2, DropAt3, FailedSnapshot, InjectedKinds };

const char* Describe(int injected) {
    static const char* names[] = {"drop at state 0", "drop at state 1", "drop at state 2", "drop at state 3",
                                  "failed snapshot"};
    return injected == None ? "none" : names[injected];
}

struct Figures {
    unsigned backups = 0;
    unsigned finished = 0;
    unsigned injected = 0;
    unsigned incrementals = 0;
    unsigned md5Backups = 0;
    uint64_t blocksSent = 0;
    uint64_t incrementalBlocks = 0;
    unsigned unseenWrites = 0;
    unsigned offlineChanges = 0;
    std::map<std::string, unsigned> fallBacks;  // lines saying why, by reason
    double seconds = 0;
};

// A reason without its times and numbers.
std::string KindOf(const std::string& reason) {
    std::string kind = reason.substr(0, reason.find_first_of(":0123456789("));
    while (!kind.empty() && kind.back() == ' ') kind.pop_back();
    if (kind.size() > 3 && kind.compare(kind.size() - 3, 3, " at") == 0) kind.erase(kind.size() - 3);
    return kind;
}

// The medium or the file system's life changed: the only reasons a volume that stayed mounted
// must never be given.
bool MediumReason(const std::string& reason) {
    for (const char* r :
         {"was attached anew since the previous replication", "was mounted since the previous replication",
          "was unmounted since the previous replication", "was checked or repaired since",
          "was unmounted while its snapshot", "was mounted while its snapshot"})
        if (reason.find(r) != std::string::npos) return true;
    return false;
}

// The directory of the emulator's snapshot copies: a tmpfs of its own, so that a remount
// read-only makes the next snapshot fail.
class CopyArea {
public:
    explicit CopyArea(const fs::path& dir) : m_dir(dir) {
        fs::create_directories(dir);
        RunOk({"mount", "-t", "tmpfs", "-o", "size=384m", "kyt-prop-copies", dir.string()});
    }
    ~CopyArea() {
        if (Run({"umount", m_dir.string()}).status != 0) Run({"umount", "-l", m_dir.string()});
    }
    void SetReadOnly(bool readOnly) {
        // A backup whose connection was just dropped may still hold its copy open for writing
        // until the agent has stopped its snapshot; read-only has to wait for that.
        const std::vector<std::string> argv = {"mount", "-o", readOnly ? "remount,ro" : "remount,rw", m_dir.string()};
        RunResult r;
        if (!WaitFor([&] { return (r = Run(argv)).status == 0; }, kAgentWaitMs))
            ADD_FAILURE() << "cannot remount " << m_dir << ": " << r.err;
    }
    void RemoveCopies() {
        for (fs::directory_iterator it(m_dir), end; it != end; ++it)
            if (it->path().filename().string().compare(0, 5, "copy-") == 0) fs::remove(it->path());
    }
    const fs::path& path() const { return m_dir; }

private:
    fs::path m_dir;
};

struct Side {
    const char* name;
    std::unique_ptr<TestVolume> volume;
    std::string key;             // the newest finished backup
    bool expectIncremental = false;
    std::vector<bool> patterns;  // active members of kPatterns
    bool remounted = false;      // its file system was mounted anew since its newest backup
    bool writtenUnseen = false;  // written where its tracking cannot see it since then
};

// A file that stays open after its name is gone.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    void OpenRemoved(const fs::path& path, std::size_t bytes) {
        fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
        const std::string data(bytes, 'o');
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
            ::unlink(path.c_str()) != 0)
            ADD_FAILURE() << "cannot make the open removed file " << path;
    }
};

bool Verbose() {
    const char* v = std::getenv("KYT_PROP_VERBOSE");
    return v && std::string(v) == "1";
}

// Runs one sequence of `backups` (the last run is backup `stopAfter`); gtest failures name
// the seed and the backup. Stops at the first backup that fails its checks, since everything
// after it would fail too.
void RunSequence(unsigned seed, unsigned backups, Figures& figures, unsigned stopAfter = UINT_MAX) {
    std::cout << "backup property: seed " << seed << ", " << backups << " backups (KYT_PROP_SEED=" << seed
              << " KYT_PROP_BACKUPS=" << backups << " to repeat)" << std::endl;
    const auto started = std::chrono::steady_clock::now();
    std::mt19937 random(seed);
    std::mt19937 orphanRandom(seed ^ 0x5eedu);
    std::mt19937 unseenRandom(seed ^ 0x2b1du);
    std::mt19937 offlineRandom(seed ^ 0x0ff1u);
    TempDir scratch("kyt-prop");
    CopyArea copies(scratch / "copies");
    EmuAgent emu(copies.path());
    auto peer = emu.Connect();
    BlockStore store(scratch / "store");

    Side sides[2] = {{"A", nullptr, "", false, {}}, {"B", nullptr, "", false, {}}};
    sides[0].volume.reset(new TestVolume(32, 4096));
    sides[1].volume.reset(new TestVolume(32, 1024));
    for (Side& s : sides) {
        VolumeChurn churn(*s.volume, random);
        churn.Populate(60);
        fs::create_symlink("docs", s.volume->mnt() / "link");
        s.patterns.assign(kPatternCount, false);
        for (unsigned p = 0; p < kPatternCount; ++p) s.patterns[p] = random() % 2;
    }

    // The failures at random backups after the first two, the kinds in turn.
    std::vector<int> injected(backups, None);
    const unsigned failures = std::max<unsigned>(InjectedKinds, backups / 8);
    std::vector<unsigned> slots;
    for (unsigned i = 2; i < backups; ++i) slots.push_back(i);
    std::shuffle(slots.begin(), slots.end(), random);
    slots.resize(std::min<size_t>(failures, slots.size()));
    std::sort(slots.begin(), slots.end());
    for (size_t k = 0; k < slots.size(); ++k) injected[slots[k]] = static_cast<int>(k % InjectedKinds);
    // One online growth, while the snapshot of a finishing backup is taken.
    unsigned growAt = backups / 4 + random() % std::max(1u, backups / 4);
    while (growAt < backups && injected[growAt] != None) ++growAt;

    for (unsigned i = 0; i < backups && i <= stopAfter; ++i) {
        Side& side = sides[i % 2];
        TestVolume& volume = *side.volume;
        VolumeChurn churn(volume, random);
        const std::string what = "seed " + std::to_string(seed) + ", backup " + std::to_string(i) + " of " + side.name;
        SCOPED_TRACE(what);

        if (random() % 3 == 0) {
            const unsigned p = random() % kPatternCount;
            side.patterns[p] = !side.patterns[p];
        }
        // Now and then writes the volume's tracking cannot see (from a stream of its own too).
        std::string unseen;
        if (unseenRandom() % 6 == 0) {
            const bool reattach = unseenRandom() % 2;
            volume.MountThroughSecondDevice();
            VolumeChurn hidden(volume, unseenRandom);
            unseen = "through a second device: " + hidden.Steps(1 + unseenRandom() % 6);
            if (!volume.MountThroughOwnDevice(reattach)) unseen += "; attached anew as " + volume.device();
            else if (reattach) unseen += "; detached and attached again";
            side.remounted = side.writtenUnseen = true;
            ++figures.unseenWrites;
        }
        const std::string before = churn.Steps(random() % 8);
        // Now and then changed offline without a mount and mounted read-only for this backup,
        // which must compare by MD5 sums (the file system was unmounted); mounted read-write
        // again after it. (From a stream of its own, as the orphans below.)
        std::string offline;
        if (offlineRandom() % 6 == 0 && unseen.empty() && i != growAt) {
            VolumeChurn hidden(volume, offlineRandom);
            std::function<void(const std::string&)> change;
            offline = hidden.Offline(change, scratch.path());
            volume.ChangeOffline(change, true);
            side.remounted = side.writtenUnseen = true;
            ++figures.offlineChanges;
        }
        // Now and then a file removed while still open, held over the backup: mounting the
        // snapshot cleans it up, writes the live volume does not make until it is closed.
        // (Drawn from a stream of its own, so that the sequences of the seeds above stay.)
        OpenFile orphan;
        if (orphanRandom() % 4 == 0 && i != growAt && offline.empty())
            orphan.OpenRemoved(volume.mnt() / "orphan", 4096 * (1 + orphanRandom() % 64));
        if (offline.empty()) volume.Sync();
        std::vector<ExclusionRule> rules;
        for (unsigned p = 0; p < kPatternCount; ++p)
            if (side.patterns[p]) rules.push_back(kPatterns[p]);
        const FileTree expected = WithoutExcluded(volume.Tree(), rules);

        BackupOptions o = BackupOf(volume, random() % 3, side.key);
        for (const ExclusionRule& r : rules) {
            net::FileExclusion* x = o.request.add_file_exclusions();
            x->set_exclusion_pattern(volume.mnt().string() + r.rel);
            x->set_is_recursive(r.recursive);
            x->set_is_advanced(false);
        }
        const int failure = injected[i];
        const bool grow = i == growAt;
        bool grownOnline = true;
        // Growth once the exclusions are done. A file system that can only be grown offline is
        // grown once the backup has ended: the agent's own mount holds it until then.
        int writeAtState = grow ? 3 : (random() % 3 == 0 ? 1 + static_cast<int>(random() % 3) : -1);
        if (!offline.empty()) writeAtState = -1;  // read-only
        const unsigned duringSteps = 1 + random() % 4;
        std::string during;
        o.onState = [&](int state) {
            if (state == writeAtState) {
                if (grow) {
                    grownOnline = volume.Grow(48, false);
                    during = grownOnline ? "grown online to 48 MiB; " : "device grown to 48 MiB; ";
                    for (int k = 0; k < 3 && grownOnline; ++k)
                        during += churn.Create("/grown", (1 << 20) + random() % (1 << 20)) + "; ";
                }
                during += churn.Steps(duringSteps);
            }
            return !(failure >= DropAt0 && failure <= DropAt3 && state == failure);
        };

        if (failure == FailedSnapshot) copies.SetReadOnly(true);
        BackupResult r;
        for (int tries = 0;; ++tries) {
            r = BackupServer(*peer, &store).Run(o);
            if (r.outcome != TransferOutcome::Busy || tries > kAgentWaitMs / 100) break;
            // The agent is still ending the backup whose connection was dropped.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (failure == FailedSnapshot) copies.SetReadOnly(false);
        if (grow && !grownOnline) {
            volume.GrowOffline();
            during += "its file system grown offline after the backup; ";
            for (int k = 0; k < 3; ++k) during += churn.Create("/grown", (1 << 20) + random() % (1 << 20)) + "; ";
        }
        ++figures.backups;
        if (!offline.empty()) volume.Remount(false);

        std::cout << "#" << i << " " << side.name << " " << (failure != None ? Describe(failure) : "") << " "
                  << r.Summary() << "; excluded {";
        for (const ExclusionRule& rule : rules) std::cout << " " << rule.rel;
        const auto fallBacks = Md5FallBacks(r.logs);
        std::cout << " }" << (writeAtState > 0 ? "; writes at state " + std::to_string(writeAtState) : "")
                  << (grow ? "; grown" : "") << (orphan.fd >= 0 ? "; open removed file" : "")
                  << (unseen.empty() ? "" : "; written unseen") << (offline.empty() ? "" : "; changed offline")
                  << std::endl;
        for (const auto& f : fallBacks) std::cout << "   MD5 sums: " << f.first << ": " << f.second << std::endl;
        if (Verbose())
            std::cout << "   unseen: " << unseen << "\n   offline: " << offline << "\n   before: " << before
                      << "\n   during: " << during << std::endl;

        ASSERT_TRUE(emu.agent().process().running()) << "the agent ended\n" << emu.agent().Stdout();
        if (failure != None) {
            ++figures.injected;
            EXPECT_NE(r.outcome, TransferOutcome::Finished) << r.Summary();
            if (failure == FailedSnapshot) {
                EXPECT_EQ(r.outcome, TransferOutcome::Error) << r.Summary();
            } else {
                peer = emu.Connect();
            }
            side.expectIncremental = false;
            copies.RemoveCopies();
            continue;
        }

        if (grow) {
            // The response gives the grown volume's size with the snapshot's block count.
            EXPECT_TRUE(r.ok()) << r.Summary();
            for (const auto& p : r.problems) ADD_FAILURE() << "peer: " << p;
            EXPECT_TRUE(r.committed);
        } else {
            ExpectFinishedBackup(r, volume, what);
        }
        // An MD5 comparison that an incremental would have spared says why in this backup's
        // own lines (a loaded machine can overrun the emulation's record queue, for one).
        for (const auto& f : fallBacks) {
            ++figures.fallBacks[KindOf(f.second)];
            EXPECT_EQ(f.first, volume.device()) << f.second;
            EXPECT_TRUE(side.remounted || !MediumReason(f.second)) << "the volume stayed mounted: " << f.second;
        }
        EXPECT_TRUE(r.needMd5s() || fallBacks.empty()) << "an incremental says that it compares by MD5 sums";
        EXPECT_TRUE(!side.expectIncremental || !r.needMd5s() || !fallBacks.empty())
            << "the volume's change tracking was lost without a word";
        EXPECT_TRUE(!side.writtenUnseen || r.needMd5s()) << "written where its tracking cannot see, yet incremental";
        ++figures.finished;
        figures.blocksSent += r.blocksReceived;
        if (r.needMd5s()) {
            ++figures.md5Backups;
        } else {
            ++figures.incrementals;
            figures.incrementalBlocks += r.blocksReceived;
        }
        if (r.committed) ExpectRebuiltImage(store, r.newKey(), expected, emu.LatestCopy(), what);
        copies.RemoveCopies();
        if (testing::Test::HasFailure()) {
            std::cout << "backup property: FAILED at backup " << i << " of seed " << seed << "\n   unseen: " << unseen
                      << "\n   offline: " << offline << "\n   before: " << before << "\n   during: " << during
                      << std::endl;
            break;
        }
        side.key = r.newKey();
        side.expectIncremental = !grow;
        side.writtenUnseen = false;
        // Mounted read-write again after an offline change: unmounted meanwhile.
        side.remounted = !grownOnline || !offline.empty();
    }
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void PrintFigures(const Figures& f) {
    std::cout << "backup property figures: " << f.backups << " backups run, " << f.finished << " finished, "
              << f.injected << " failures injected, " << f.incrementals << " incrementals (" << f.incrementalBlocks
              << " blocks), " << f.md5Backups << " MD5 backups, " << f.blocksSent << " blocks sent, " << f.seconds
              << " s" << std::endl;
    std::cout << "backup property writes unseen by tracking: " << f.unseenWrites << ", offline changes: "
              << f.offlineChanges << std::endl;
    for (const auto& k : f.fallBacks)
        std::cout << "backup property MD5 fall-backs: " << k.second << " x " << k.first << std::endl;
}

unsigned EnvOr(const char* name, unsigned fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<unsigned>(std::stoul(v)) : fallback;
}

class BackupProperty : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_LOOP();
        REQUIRE_TRACEFS();
    }
};

}  // namespace

TEST_F(BackupProperty, RandomSequence) {
    const unsigned seed = EnvOr("KYT_PROP_SEED", std::random_device()());
    Figures figures;
    RunSequence(seed, EnvOr("KYT_PROP_BACKUPS", 40), figures);
    PrintFigures(figures);
}

// Sequences that once failed, each run up to the backup that failed (same schedule: the
// sequence's length is part of the seed).
TEST_F(BackupProperty, SeedsThatFailedOnce) {
    struct Case {
        unsigned seed, backups, failedAt;
        const char* what;
    };
    const Case cases[] = {
        // Backup 0 excluded "/scratch/" (the directory went too); backup 14 dropped that
        // pattern after connections dropped at states 0 and 1.
        {1, 40, 14, "a trailing-slash pattern, then the pattern dropped: files missing, blocks differing"},
        // Backup 1 excluded "/scratch/"; backup 4 dropped "/cache/*.tmp".
        {3, 40, 4, "a dropped pattern: unattached inodes, e2fsck exit 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Figures figures;
        RunSequence(c.seed, c.backups, figures, c.failedAt);
        PrintFigures(figures);
        if (HasFailure()) break;
    }
}

/*
 * Checks how log text travels from a stream to its targets and how the file target chooses, fills
 * and guards its files. Stream tests plug in small targets that record or throw; file tests call
 * Sync directly on a target in a temporary directory and then look at what is on disk. Expected
 * file sizes include the severity prefix, so a changed prefix breaks the numbers.
 */
#include <boost/regex.hpp>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "logging/LogStreams.h"
#include "logging/LogTargets.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using kyt::test::TempDir;

namespace {

struct Recorder : ILogTarget {
    std::vector<std::pair<std::string, LogSeverity>> lines;
    void Sync(const std::string& text, LogSeverity s) override { lines.emplace_back(text, s); }
};

struct Thrower : ILogTarget {
    void Sync(const std::string&, LogSeverity) override { throw std::runtime_error("target down"); }
};

}  // namespace

// The failing target is added ahead of the recorder, so a throw that ended the fan-out would lose
// the line. An exception while a standard stream writes leaves it in a failed state that swallows
// later output, hence the second line.
TEST(LogStreams, FansOutWholeLinesAndSurvivesAFailingTarget) {
    multitarget_logstream stream(LogWarn);
    Thrower bad;
    Recorder good;
    stream.add_target(&bad);
    stream.add_target(&good);

    LogLine(stream) << "first " << 42;
    LogLine(stream) << "second";
    ASSERT_EQ(good.lines.size(), 2u);
    EXPECT_EQ(good.lines[0].first, "first 42\n");
    EXPECT_EQ(good.lines[0].second, LogWarn);
    EXPECT_EQ(good.lines[1].first, "second\n");  // the stream did not stay failed
}

TEST(LogStreams, UnflushedTextJoinsTheNextLine) {
    multitarget_logstream stream(LogInfo);
    Recorder r;
    stream.add_target(&r);
    stream << "partial ";
    stream << "rest" << std::endl;
    // Nothing is waiting here, yet the flush still reaches the target, with empty text.
    stream << std::flush;
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].first, "partial rest\n");
    EXPECT_EQ(r.lines[1].first, "");
}

TEST(LogTargets, SeverityPrefixesAndDateFormat) {
    EXPECT_EQ(SeverityPrefix(LogDebug), "(DEBUG) ");
    EXPECT_EQ(SeverityPrefix(LogInfo), "(INFO) ");
    EXPECT_EQ(SeverityPrefix(LogWarn), "(WARN) ");
    EXPECT_EQ(SeverityPrefix(LogError), "(ERROR) ");
    EXPECT_EQ(SeverityPrefix(LogSeverity(7)), "");
    EXPECT_TRUE(boost::regex_match(cur_date_time_local(),
                                 boost::regex(R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d \d\d:\d\d:\d\d)")))
        << cur_date_time_local();
}

// Each prepend goes outside the earlier ones, so B, added last, comes first; suffixes keep the
// order they were added in. The target supplies brackets and spaces itself.
TEST(LogTargets, PrefixesStackNewestFirstAndSuffixesInOrder) {
    Recorder inner;
    PrefixedSuffixedLogTarget t(inner);
    t.prepend("A");
    t.prepend(PrefixSuffixMod::Generator([] { return std::string("B"); }));
    t.append("C");
    t.append("D");
    t.Sync("text", LogInfo);
    EXPECT_EQ(inner.lines.at(0).first, "(B) (A) text (C) (D)");
}

// Only a last extension made wholly of digits is counted up, and as a number: 9 becomes 10. For
// .1x a new .1 is added.
TEST(LogTargets, IncrementExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/l/kyt.log", "/l/kyt.log.1"}, {"/l/kyt.log.1", "/l/kyt.log.2"}, {"/l/kyt.log.9", "/l/kyt.log.10"},
        {"/l/agentlog", "/l/agentlog.1"}, {"/l/agent.7", "/l/agent.8"}, {"/l/a.1x", "/l/a.1x.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileLogTarget::IncrementExtension(c.first).string(), c.second);
}

// The maximum is compared with the size before a write, so a file may pass it by one line: at 0
// and 67 bytes the line goes in, at 134 the third one moves to kyt.log.1.
TEST(LogTargets, FileRollsOverAtTheMaximum) {
    TempDir dir;
    const std::string line(59, 'x');  // 60 bytes with the newline, 67 with "(INFO) "
    {
        FileLogTarget t(dir / "kyt.log", 100);
        for (int i = 0; i < 3; ++i) t.Sync(line + "\n", LogInfo);
    }
    EXPECT_EQ(fs::file_size(dir / "kyt.log"), 134u);  // two lines: the second went in at 67 bytes
    EXPECT_EQ(fs::file_size(dir / "kyt.log.1"), 67u);
    EXPECT_FALSE(fs::exists(dir / "kyt.log.2"));
}

// Names are tried in order, and a file of exactly the maximum counts as full, which leads past the
// first two to the one with 50 bytes.
TEST(LogTargets, RestartAppendsToFirstFileNotFull) {
    TempDir dir;
    kyt::test::WriteFile(dir / "kyt.log", std::string(100, 'a'));
    kyt::test::WriteFile(dir / "kyt.log.1", std::string(100, 'b'));
    kyt::test::WriteFile(dir / "kyt.log.2", std::string(50, 'c'));
    FileLogTarget t(dir / "kyt.log", 100);
    t.Sync("new\n", LogWarn);
    EXPECT_EQ(kyt::test::ReadFile(dir / "kyt.log.2"), std::string(50, 'c') + "(WARN) new\n");
    EXPECT_EQ(fs::file_size(dir / "kyt.log.1"), 100u);

    TempDir gap;
    kyt::test::WriteFile(gap / "kyt.log", std::string(100, 'a'));
    kyt::test::WriteFile(gap / "kyt.log.2", std::string(10, 'c'));
    // The first missing name ends the search, even though kyt.log.2 still has room.
    FileLogTarget g(gap / "kyt.log", 100);
    g.Sync("x\n", LogInfo);
    EXPECT_EQ(kyt::test::ReadFile(gap / "kyt.log.1"), "(INFO) x\n");
}

TEST(LogTargets, ZeroMaximumMeansNoRollover) {
    TempDir dir;
    FileLogTarget t(dir / "kyt.log", 0);
    for (int i = 0; i < 5; ++i) t.Sync("line\n", LogInfo);
    EXPECT_EQ(fs::file_size(dir / "kyt.log"), 5 * 12u);
    EXPECT_FALSE(fs::exists(dir / "kyt.log.1"));
}

TEST(LogTargets, FailedWritesDoNotSpawnFiles) {
    KYT_REQUIRE_ROOT();
    TempDir dir;
    // A log directory on a full file system: every write fails.
    fs::create_directory(dir / "full");
    kyt::test::RunOk({"mount", "-t", "tmpfs", "-o", "size=64k", "kyt-full", (dir / "full").string()});
    // Declared after the TempDir and before the log target, so the unmount runs once the target is
    // gone and before the directory is deleted.
    struct Unmount {
        fs::path dir;
        ~Unmount() { kyt::test::Run({"umount", "-l", dir.string()}); }
    } unmount{dir / "full"};
    {
        std::ofstream filler((dir / "full" / "filler").string(), std::ios::binary);
        filler << std::string(256 * 1024, 'f');
    }
    FileLogTarget t(dir / "full" / "kyt.log", 100);
    // Each line would be 13 bytes, so eight would pass 100 if failed writes were counted; the
    // target must go by what reached the file.
    for (int i = 0; i < 20; ++i) t.Sync("line\n", LogError);
    EXPECT_FALSE(fs::exists(dir / "full" / "kyt.log.1"));
    EXPECT_EQ(t.currentPath(), dir / "full" / "kyt.log");
}

TEST(LogTargets, LinksAndOtherObjectsInPlaceOfALogFileAreLeftAlone) {
    TempDir dir;
    TempDir elsewhere;
    kyt::test::WriteFile(elsewhere / "secret", "root only\n");
    ::chmod((elsewhere / "secret").c_str(), 0600);
    const std::string line(59, 'x');  // 67 bytes with the prefix: a file of 100 takes two
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* why;
    };
    // Opening the dangling link to create a file would make made-by-root, a FIFO without a reader
    // can block a writer, and a hard link looks like any regular file, so only its link count
    // gives it away.
    const Case cases[] = {
        {"a link", [&](const fs::path& p) { fs::create_symlink(elsewhere / "secret", p); }, "is not a regular file"},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(elsewhere / "made-by-root", p); },
         "is not a regular file"},
        {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, "is not a regular file"},
        {"a hard link", [&](const fs::path& p) { ASSERT_EQ(0, ::link((elsewhere / "secret").c_str(), p.c_str())); },
         "has more than one link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In place of the log file at start, and of the rolled-over file the log reaches later.
        for (const char* planted : {"kyt.log", "kyt.log.1"}) {
            SCOPED_TRACE(planted);
            TempDir logs;
            c.plant(logs / planted);
            // With this umask a file created as 0640 would end up 0600, so the mode check at the
            // end shows that the target sets the mode itself. The umask belongs to the whole
            // process and has to be put back.
            const mode_t saved = ::umask(077);
            {
                FileLogTarget t(logs / "kyt.log", 100);
                for (int i = 0; i < 4; ++i) t.Sync(line + "\n", LogInfo);
            }
            ::umask(saved);
            EXPECT_EQ(kyt::test::ReadFile(elsewhere / "secret"), "root only\n");
            EXPECT_EQ(fs::status(elsewhere / "secret").permissions(), fs::owner_read | fs::owner_write);
            EXPECT_FALSE(fs::exists(elsewhere / "made-by-root"));
            EXPECT_TRUE(fs::is_symlink(logs / planted) || fs::status(logs / planted).type() == fs::fifo_file ||
                        fs::hard_link_count(logs / planted) == 2);
            // The lines went on in the next names, with a word on the name passed over.
            const fs::path next = logs / (std::string(planted) == "kyt.log" ? "kyt.log.1" : "kyt.log.2");
            const std::string text = kyt::test::ReadFile(next);
            EXPECT_NE(text.find("(WARN) ("), std::string::npos) << text;
            EXPECT_NE(text.find("The log file " + (logs / planted).string() + " " + c.why), std::string::npos) << text;
            std::string all;
            // Links are not followed and a FIFO is not opened, as reading one could block.
            for (const char* name : {"kyt.log", "kyt.log.1", "kyt.log.2", "kyt.log.3", "kyt.log.4", "kyt.log.5"})
                if (fs::is_regular_file(fs::symlink_status(logs / name))) all += kyt::test::ReadFile(logs / name);
            std::size_t lines = 0;
            // Searching on from p + 1 leaves 58 x's before the newline, so no line is counted
            // twice.
            for (std::size_t p = all.find(line); p != std::string::npos; p = all.find(line, p + 1)) ++lines;
            EXPECT_EQ(lines, 4u) << all;
            for (const char* name : {"kyt.log", "kyt.log.1", "kyt.log.2"}) {
                struct stat st;
                if (std::string(name) != planted && ::lstat((logs / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
                }
            }
        }
    }
}

TEST(LogTargets, UnopenableFileDropsLinesThenRecovers) {
    TempDir dir;
    FileLogTarget t(dir / "sub" / "kyt.log", 1000);
    // The directory is missing, so this line is dropped, not kept for later; the next Sync tries
    // to open the file again.
    t.Sync("lost\n", LogInfo);
    fs::create_directory(dir / "sub");
    t.Sync("kept\n", LogInfo);
    EXPECT_EQ(kyt::test::ReadFile(dir / "sub" / "kyt.log"), "(INFO) kept\n");
}

TEST(LogTargets, ThreadTargetIsPerThread) {
    ThreadLogTarget tt;
    Recorder mine, theirs;
    tt.Set(&mine);
    std::thread other([&] {
        tt.Sync("unrouted\n", LogInfo);  // no target on this thread yet
        tt.Set(&theirs);
        tt.Sync("other\n", LogError);
    });
    // After the join theirs can be read without a race, and the next line shows that Set on the
    // other thread left this thread's target alone.
    other.join();
    tt.Sync("main\n", LogInfo);
    tt.Set(nullptr);
    tt.Sync("after\n", LogInfo);
    ASSERT_EQ(mine.lines.size(), 1u);
    EXPECT_EQ(mine.lines[0].first, "main\n");
    ASSERT_EQ(theirs.lines.size(), 1u);
    EXPECT_EQ(theirs.lines[0].second, LogError);
}

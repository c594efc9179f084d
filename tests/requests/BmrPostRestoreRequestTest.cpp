// The post-restore actions with recording stand-ins for the checkers and `shutdown`, found
// through a PATH that holds nothing else: which program runs with which arguments, what is
// skipped, how failures are reported, and that the reboot's answer goes out first.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem/operations.hpp>

#include "requests/BmrPostRestoreRequest.h"
#include "tests/requests/RequestRun.h"

using namespace kyt::test;

namespace {

// Stand-ins that record their name, arguments and standard input, one line per run, with
// tabs between the fields; "exitN" ending the arguments exits N, "killed" kills the stand-in.
void MakeStubs(const fs::path& dir, const fs::path& record, const std::vector<std::string>& names) {
    fs::create_directories(dir);
    const std::string script =
        "#!/bin/sh\n"
        "line=${0##*/}\n"
        "for a in \"$@\"; do line=\"$line\t$a\"; done\n"
        "printf '%s\\tstdin=%s\\n' \"$line\" \"$(/usr/bin/readlink /proc/$$/fd/0)\" >> '" + record.string() + "'\n"
        "case \"$*\" in *exit[0-9]*) exit \"${*##*exit}\" ;; *killed*) kill -9 $$ ;; esac\n"
        "exit 0\n";
    for (const auto& name : names) {
        WriteFile(dir / name, script);
        // Without the execute bit neither the program search nor the X_OK test in FindInPath would
        // accept the file.
        fs::permissions(dir / name, fs::owner_all);
    }
}

// The first executable of that name in the PATH entries, as the program search finds it.
std::string FindInPath(const std::string& name) {
    // An unset PATH counts as an empty one, and empty entries are passed over: "/a::/b" splits
    // into "/a", "" and "/b", of which two are tried. An empty result means that no entry holds an
    // executable of that name.
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    boost::split(dirs, std::string(path ? path : ""), boost::is_any_of(":"));
    for (const auto& d : dirs) {
        const std::string candidate = d + "/" + name;
        if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

class PostRestoreTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-post", true); }
    void SetUp() override {
        // The old value has to be copied before UsePath replaces it, since setenv may invalidate
        // the pointer that getenv returned.
        const char* path = std::getenv("PATH");
        m_savedPath = path ? path : "";
        MakeStubs(stubs, record, {"fsck.ext3", "fsck.ext4", "fsck.reiserfs", "shutdown"});
        UsePath(stubs);
    }
    // This runs after a failed ASSERT too. A PATH that was unset before the test comes back as an
    // empty one.
    void TearDown() override { ::setenv("PATH", m_savedPath.c_str(), 1); }
    void UsePath(const fs::path& dir) { ::setenv("PATH", dir.c_str(), 1); }

    struct Outcome : RequestAnswer {
        std::vector<std::string> runs;  // the record's lines
    };

    // Runs one request from start to end and gathers its answer together with the programs it
    // started. It can be called several times in a test, because each call begins with a new
    // record.
    Outcome Post(net::BmrPostRestoreRequest::Action action,
                 const std::vector<std::pair<std::string, net::ContentType>>& devices = {}) {
        fs::remove(record);
        net::BmrPostRestoreRequest request;
        request.set_action(action);
        for (const auto& d : devices) {
            net::DeviceInfo* info = request.add_devices();
            info->set_device_path(d.first);
            info->set_content_type(d.second);
        }
        // "finished" goes into the record when the answer is written.
        WatchedStream stream([this](const net::MasterMessage& m) {
            if (m.has_command_response()) std::ofstream(record.string(), std::ios::app) << "finished\n";
        });
        Outcome out;
        // Assigns the base part alone; the runs are filled in from the record below.
        static_cast<RequestAnswer&>(out) = RunRequest<BmrPostRestoreRequest>(stream, request);
        // No file exists when nothing ran and no answer was written; that gives an empty list of
        // runs instead of a read error.
        std::istringstream lines(fs::exists(record) ? ReadFile(record) : std::string());
        for (std::string line; std::getline(lines, line);) out.runs.push_back(line);
        return out;
    }

    // The order of these members matters: stubs and record are built from dir, so dir must be
    // declared before them.
    TempDir dir{"kyt-post-stubs"};
    fs::path stubs = dir / "bin";
    fs::path record = dir / "record";

private:
    std::string m_savedPath;
};

const net::CommandResponse::eResponse kFinished = net::CommandResponse::REQUEST_FINISHED;
const net::CommandResponse::eResponse kError = net::CommandResponse::REQUEST_ERROR;

}  // namespace

TEST_F(PostRestoreTest, EachDeviceIsCheckedByItsTypesCheckerInOrder) {
    // The agent's own standard input is a pipe here; the checkers get the null device.
    int pipeFds[2];
    // An ASSERT leaves the test at once, so it stands before standard input is replaced; a failure
    // here leaves descriptor 0 as it was.
    ASSERT_EQ(0, ::pipe(pipeFds));
    // Keeps a second descriptor for the real standard input, from which it is restored after the
    // request.
    const int savedStdin = ::dup(0);
    ::dup2(pipeFds[0], 0);
    const Outcome got = Post(net::BmrPostRestoreRequest::ACTION_FSCK, {{"/dev/a b;c", net::ContentExt3},
                                                                       {"/dev/ntfs", net::ContentNtfs},
                                                                       {"/dev/r", net::ContentReiser},
                                                                       {"-n", net::ContentExt4},
                                                                       {"/dev/x exit4", net::ContentExt4},
                                                                       {"/dev/killed", net::ContentExt3},
                                                                       {"", net::ContentExt3}});
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // Seven devices give four runs: the NTFS volume has no checker here, and "-n" and the empty
    // path are skipped although their type is ext. A path with a blank and a semicolon arrives as
    // one argument, which shows that no shell splits it. "finished" comes last because the answer
    // waits for the checks.
    const std::vector<std::string> expected = {
        "fsck.ext3\t-p\t-f\t/dev/a b;c\tstdin=/dev/null",
        "fsck.reiserfs\t--fix-fixable\t-f\t-y\t/dev/r\tstdin=/dev/null",
        "fsck.ext4\t-p\t-f\t/dev/x exit4\tstdin=/dev/null",
        "fsck.ext3\t-p\t-f\t/dev/killed\tstdin=/dev/null",
        "finished",
    };
    // Comparing the whole list also catches an extra run, a changed option or a different order.
    EXPECT_EQ(expected, got.runs);
    // A check that left errors fails the request, after every device has been checked.
    ASSERT_EQ(1u, got.data.size());
    EXPECT_EQ(kError, got.data[0].command_response().response());
    // The announcement is expected for /dev/ntfs and "-n" as well, though both are then reported
    // as skipped below.
    for (const std::string path : {"/dev/a b;c", "/dev/ntfs", "/dev/r", "-n"})
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Executing a file system check of device " + path)) << path;
    for (const std::string path : {"/dev/ntfs", "-n", ""}) {
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Skipping fsck of device " + path +
                                                          " as it does not have a supported file system to check"))
            << path;
    }
    // A checker that exits and one that is killed are worded differently: the first names its
    // status, the second the signal, 9 being SIGKILL.
    EXPECT_TRUE(got.HasLog(net::LogMessage::Error,
                           "The file system check of device /dev/x exit4 (fsck.ext4) ended with status 4"));
    EXPECT_TRUE(got.HasLog(net::LogMessage::Error,
                           "The file system check of device /dev/killed (fsck.ext3) was ended by signal 9"));
    // The checkers that ended well (the stand-ins exit 0) get no line of their own.
    EXPECT_EQ(2, std::count_if(got.logs.begin(), got.logs.end(), [](const net::LogMessage& l) {
                  // The two lines are those for status 4 and signal 9. The three skipped devices
                  // count for nothing here, as skipping is logged as Info.
                  return l.severity() == net::LogMessage::Error || l.severity() == net::LogMessage::Warn;
              }));
}

// The checkers' exit status: 1 (errors corrected) and 2 (reboot needed) are success, 4 and
// above in any mix leave the volume broken.
TEST_F(PostRestoreTest, TheCheckersExitStatusDecidesTheAnswer) {
    struct Case {
        std::string arg;
        net::CommandResponse::eResponse answer;
        net::LogMessage::eSeverity severity;  // of the line about the status; Info: none
        std::string line;
    };
    const std::string checked = "The file system check of device /dev/sdq1 ";
    const std::string reboot = ": the system should be rebooted";
    // The status is a sum of bits, so the mixed values matter: 3 is 1 + 2 and still a success with
    // a reboot warning, while 6 is 2 + 4 and fails, and its message says nothing of a reboot. 12
    // is 4 + 8 and fails likewise.
    const Case cases[] = {
        {"exit0", kFinished, net::LogMessage::Info, ""},
        {"exit1", kFinished, net::LogMessage::Info, ""},
        {"exit2", kFinished, net::LogMessage::Warn, "exit2 (fsck.ext4) ended with status 2" + reboot},
        {"exit3", kFinished, net::LogMessage::Warn, "exit3 (fsck.ext4) ended with status 3" + reboot},
        {"exit4", kError, net::LogMessage::Error, "exit4 (fsck.ext4) ended with status 4"},
        {"exit6", kError, net::LogMessage::Error, "exit6 (fsck.ext4) ended with status 6"},
        {"exit8", kError, net::LogMessage::Error, "exit8 (fsck.ext4) ended with status 8"},
        {"exit12", kError, net::LogMessage::Error, "exit12 (fsck.ext4) ended with status 12"},
        {"exit16", kError, net::LogMessage::Error, "exit16 (fsck.ext4) ended with status 16"},
        {"exit32", kError, net::LogMessage::Error, "exit32 (fsck.ext4) ended with status 32"},
        {"killed", kError, net::LogMessage::Error, "killed (fsck.ext4) was ended by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        // For "exit2" the device is "/dev/sdq1 exit2", a single argument. The expected message is
        // then the checked prefix, "exit2 (fsck.ext4) ended with status 2" and the reboot note.
        const Outcome got = Post(net::BmrPostRestoreRequest::ACTION_FSCK, {{"/dev/sdq1 " + c.arg, net::ContentExt4}});
        ASSERT_EQ(1u, got.data.size());
        EXPECT_EQ(c.answer, got.data[0].command_response().response());
        int lines = 0;
        for (const net::LogMessage& l : got.logs) {
            // Info lines such as the announcement of the check are left out, so the count below
            // covers just the reports about the status.
            if (l.severity() != net::LogMessage::Warn && l.severity() != net::LogMessage::Error) continue;
            ++lines;
            EXPECT_EQ(c.severity, l.severity());
            // The full text is compared, including the newline that ends a logged message, so an
            // added or missing reboot note fails the case.
            EXPECT_EQ(checked + c.line + "\n", l.message());
        }
        EXPECT_EQ(c.line.empty() ? 0 : 1, lines);
    }
}

TEST_F(PostRestoreTest, ActionsThatRunNothing) {
    const Outcome empty = Post(net::BmrPostRestoreRequest::ACTION_FSCK);
    const Outcome swap = Post(net::BmrPostRestoreRequest::ACTION_REBUILD_SWAP, {{"/dev/sda2", net::ContentExt4}});
    const Outcome resize = Post(net::BmrPostRestoreRequest::ACTION_RESIZE_FS, {{"/dev/sda2", net::ContentExt4}});
    for (const Outcome* got : {&empty, &swap, &resize}) {
        EXPECT_EQ(std::vector<std::string>{"finished"}, got->runs);
        ASSERT_EQ(1u, got->data.size());
        EXPECT_EQ(kFinished, got->data[0].command_response().response());
    }
}

TEST_F(PostRestoreTest, MissingProgramsAreReported) {
    // The directory is not created, so the search for any program ends with "No such file or
    // directory".
    UsePath(dir / "empty");
    // A volume that could not be checked is not known to be sound.
    const Outcome fsck = Post(net::BmrPostRestoreRequest::ACTION_FSCK, {{"/dev/sdq1", net::ContentExt4}});
    EXPECT_EQ(kError, fsck.data.back().command_response().response());
    EXPECT_TRUE(fsck.HasLog(net::LogMessage::Error, "The file system check of device /dev/sdq1 (fsck.ext4) could not "
                                                    "be started: No such file or directory"));
    // Unlike the check, a reboot that cannot start still answers with success: the answer is sent
    // before shutdown is tried, so the failure can show up just as a warning in the log.
    const Outcome reboot = Post(net::BmrPostRestoreRequest::ACTION_REBOOT);
    EXPECT_EQ(kFinished, reboot.data.back().command_response().response());
    EXPECT_TRUE(reboot.HasLog(net::LogMessage::Warn,
                              "The reboot command (shutdown -r now) could not be started: No such file or directory"));
}

TEST_F(PostRestoreTest, RebootAnswersBeforeShutdownRuns) {
    // It has to be an ASSERT: if the search found another shutdown, the test ends here, before the
    // request that would run it.
    ASSERT_EQ((stubs / "shutdown").string(), FindInPath("shutdown"));  // never the host's own
    const Outcome got = Post(net::BmrPostRestoreRequest::ACTION_REBOOT);
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // of its own arguments.
    EXPECT_EQ((std::vector<std::string>{"finished", "shutdown\t-r\tnow\tstdin=/dev/null"}), got.runs);
    ASSERT_EQ(1u, got.data.size());
    EXPECT_EQ(kFinished, got.data[0].command_response().response());
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Rebooting machine..."));
}

// The host's own checker on ext4 images: a root inode cleared is beyond what the preening
// check mends, blocks in use marked free are mended.
TEST_F(PostRestoreTest, TheHostsCheckerOnBrokenAndMendableExt4) {
    UsePath("/usr/sbin:/usr/bin:/sbin:/bin");
    const std::string broken = (dir / "broken.img").string(), mendable = (dir / "mendable.img").string();
    // Builds a file system of 8 MiB in a plain file and damages it with one debugfs command. The
    // read-only check (-n) must then report 4 or more, errors left in place; otherwise a later
    // success could come from an image that was intact all along.
    auto image = [](const std::string& path, const std::string& damage) {
        MakeSparseFile(path, 8 << 20);
        RunOk({"mkfs.ext4", "-q", "-F", path});
        RunOk({"debugfs", "-w", "-R", damage, path});
        EXPECT_GE(kyt::test::Run({"fsck.ext4", "-n", "-f", path}).status, 4) << "damage not seen: " << damage;
    };
    image(broken, "clri <2>");
    image(mendable, "freeb 100 20");

    const Outcome mended = Post(net::BmrPostRestoreRequest::ACTION_FSCK, {{mendable, net::ContentExt4}});
    ASSERT_EQ(1u, mended.data.size());
    EXPECT_EQ(kFinished, mended.data[0].command_response().response());
    // A second read-only check with status 0 shows that the repair reached the image and that the
    // success was not just reported.
    EXPECT_EQ(0, kyt::test::Run({"fsck.ext4", "-n", "-f", mendable}).status);

    // The first request mended this image, so it is damaged anew. It follows the broken one in the
    // list, to show that a failed check doesn't stop the ones after it.
    image(mendable, "freeb 100 20");
    const Outcome left = Post(net::BmrPostRestoreRequest::ACTION_FSCK,
                              {{broken, net::ContentExt4}, {mendable, net::ContentExt4}});
    ASSERT_EQ(1u, left.data.size());
    EXPECT_EQ(kError, left.data[0].command_response().response());
    EXPECT_TRUE(left.HasLog(net::LogMessage::Error,
                            "The file system check of device " + broken + " (fsck.ext4) ended with status 4"));
    EXPECT_FALSE(left.HasLog(net::LogMessage::Error, mendable));
    EXPECT_EQ(0, kyt::test::Run({"fsck.ext4", "-n", "-f", mendable}).status)
        << "the device after the broken one was not checked";
}

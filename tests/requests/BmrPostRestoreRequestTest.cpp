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

// Appends "finished" to the record when the REQUEST_FINISHED frame is written.
class RecordingStream : public MemoryAuthStream {
public:
    explicit RecordingStream(const fs::path& record) : m_record(record) {}
    void SendRawBytes(const unsigned char* data, unsigned long length) override {
        MemoryAuthStream::SendRawBytes(data, length);
        net::MasterMessage m;
        if (m.ParseFromArray(data + 4, int(length - 4)) && m.has_command_response()) {
            std::ofstream(m_record.string(), std::ios::app) << "finished\n";
        }
    }

private:
    fs::path m_record;
};

// Stand-ins that record their name, arguments and standard input, one line per run, with
// tabs between the fields; "exit4" in the arguments exits 4, "killed" kills the stand-in.
void MakeStubs(const fs::path& dir, const fs::path& record, const std::vector<std::string>& names) {
    fs::create_directories(dir);
    const std::string script =
        "#!/bin/sh\n"
        "line=${0##*/}\n"
        "for a in \"$@\"; do line=\"$line\t$a\"; done\n"
        "printf '%s\\tstdin=%s\\n' \"$line\" \"$(/usr/bin/readlink /proc/$$/fd/0)\" >> '" + record.string() + "'\n"
        "case \"$*\" in *exit4*) exit 4 ;; *killed*) kill -9 $$ ;; esac\n"
        "exit 0\n";
    for (const auto& name : names) {
        WriteFile(dir / name, script);
        fs::permissions(dir / name, fs::owner_all);
    }
}

// The first executable of that name in the PATH entries, as the program search finds it.
std::string FindInPath(const std::string& name) {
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
        const char* path = std::getenv("PATH");
        m_savedPath = path ? path : "";
        MakeStubs(stubs, record, {"fsck.ext3", "fsck.ext4", "fsck.reiserfs", "shutdown"});
        UsePath(stubs);
    }
    void TearDown() override { ::setenv("PATH", m_savedPath.c_str(), 1); }
    void UsePath(const fs::path& dir) { ::setenv("PATH", dir.c_str(), 1); }

    struct Outcome : RequestAnswer {
        std::vector<std::string> runs;  // the record's lines
    };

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
        RecordingStream stream(record);
        Outcome out;
        static_cast<RequestAnswer&>(out) = RunRequest<BmrPostRestoreRequest>(stream, request);
        std::istringstream lines(fs::exists(record) ? ReadFile(record) : std::string());
        for (std::string line; std::getline(lines, line);) out.runs.push_back(line);
        return out;
    }

    TempDir dir{"kyt-post-stubs"};
    fs::path stubs = dir / "bin";
    fs::path record = dir / "record";

private:
    std::string m_savedPath;
};

const net::CommandResponse::eResponse kFinished = net::CommandResponse::REQUEST_FINISHED;

}  // namespace

TEST_F(PostRestoreTest, EachDeviceIsCheckedByItsTypesCheckerInOrder) {
    // The agent's own standard input is a pipe here; the checkers get the null device.
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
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

    const std::vector<std::string> expected = {
        "fsck.ext3\t-p\t-f\t/dev/a b;c\tstdin=/dev/null",
        "fsck.reiserfs\t--fix-fixable\t-f\t-y\t/dev/r\tstdin=/dev/null",
        "fsck.ext4\t-p\t-f\t/dev/x exit4\tstdin=/dev/null",
        "fsck.ext3\t-p\t-f\t/dev/killed\tstdin=/dev/null",
        "finished",
    };
    EXPECT_EQ(expected, got.runs);
    ASSERT_EQ(1u, got.data.size());
    EXPECT_EQ(kFinished, got.data[0].command_response().response());
    for (const std::string path : {"/dev/a b;c", "/dev/ntfs", "/dev/r", "-n"})
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Executing a file system check of device " + path)) << path;
    for (const std::string path : {"/dev/ntfs", "-n", ""}) {
        EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Skipping fsck of device " + path +
                                                          " as it does not have a supported file system to check"))
            << path;
    }
    EXPECT_TRUE(got.HasLog(net::LogMessage::Warn,
                           "The file system check of device /dev/x exit4 (fsck.ext4) ended with status 4"));
    EXPECT_TRUE(got.HasLog(net::LogMessage::Warn,
                           "The file system check of device /dev/killed (fsck.ext3) was ended by signal 9"));
    // The checkers that ended well (the stand-ins exit 0) get no warning.
    EXPECT_EQ(2, std::count_if(got.logs.begin(), got.logs.end(),
                               [](const net::LogMessage& l) { return l.severity() == net::LogMessage::Warn; }));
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

TEST_F(PostRestoreTest, MissingProgramsAreReportedAndTheAnswerStaysFinished) {
    UsePath(dir / "empty");
    const Outcome fsck = Post(net::BmrPostRestoreRequest::ACTION_FSCK, {{"/dev/sdq1", net::ContentExt4}});
    EXPECT_EQ(kFinished, fsck.data.back().command_response().response());
    EXPECT_TRUE(fsck.HasLog(net::LogMessage::Warn, "The file system check of device /dev/sdq1 (fsck.ext4) could not be "
                                                   "started: No such file or directory"));
    const Outcome reboot = Post(net::BmrPostRestoreRequest::ACTION_REBOOT);
    EXPECT_EQ(kFinished, reboot.data.back().command_response().response());
    EXPECT_TRUE(reboot.HasLog(net::LogMessage::Warn,
                              "The reboot command (shutdown -r now) could not be started: No such file or directory"));
}

TEST_F(PostRestoreTest, RebootAnswersBeforeShutdownRuns) {
    ASSERT_EQ((stubs / "shutdown").string(), FindInPath("shutdown"));  // never the host's own
    const Outcome got = Post(net::BmrPostRestoreRequest::ACTION_REBOOT);
    EXPECT_EQ((std::vector<std::string>{"finished", "shutdown\t-r\tnow\tstdin=/dev/null"}), got.runs);
    ASSERT_EQ(1u, got.data.size());
    EXPECT_EQ(kFinished, got.data[0].command_response().response());
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Rebooting machine..."));
}

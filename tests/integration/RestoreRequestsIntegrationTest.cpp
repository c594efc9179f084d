// The sector requests and the post-restore actions end to end: the test peer drives the real
// kyt-agent against loop disks whose tables sfdisk and sgdisk made, and file systems that the
// real checkers examine; `shutdown` is a recording stand-in found first in the agent's PATH.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include "tests/integration/AgentFixture.h"
#include "tools/peer/PeerRestoreRequests.h"

using namespace kyt::test;
using kyt::peer::Sector;

namespace {

// The agent's forwarded error line is this prefix followed by the failure's own text. The tests
// append the exact text to it, so a change of wording on either side shows up as a failed
// expectation.
const std::string kFailed = "An exception occurred during the request. ";
// Sectors count 512 bytes here: 131072 * 512 = 67108864. Two expected error texts below spell out
// 131072 as a literal, so a new disk size has to be carried into them too.
const uint64_t kDiskSectors = 131072;  // 64 MiB

// An MBR signature of this test's own, with a letter among its hex digits.
uint32_t RandomSignature() { return (uint32_t(std::random_device()()) & 0x0FFFFFFFu) | 0xA0000000u; }

// Pads to eight upper-case digits, so 0xA00000FF gives "A00000FF". The case matters: the agent
// looks a disk up by this exact spelling, and the lower-case form is one of the refusals tested
// below.
std::string Hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Overwrites bytes in place in an image or a block device that already exists: without O_CREAT a
// wrong path fails, and without O_TRUNC the rest of the image stays. A failed ASSERT leaves just
// this function, so the calling test records the failure but runs on.
void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ssize_t(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset))) << path;
    ::fsync(fd);
    ::close(fd);
}

// Keeps the low byte of each generated number. With random contents, sectors that were swapped,
// shifted or left out do not pass the later byte comparisons by chance, as constant filler would.
std::string RandomBytes(std::size_t n) {
    std::mt19937 random(std::random_device{}());
    std::string out(n, '\0');
    for (char& c : out) c = char(random());
    return out;
}

// A 64 MiB image partitioned by sfdisk with the given lines after the label.
fs::path MbrImage(const TempDir& dir, const std::string& name, uint32_t signature, const std::string& lines) {
    // The file must have its full size before sfdisk runs, since the table is laid out within it.
    // The caller's lines go in unchanged after the label header, one partition to a line.
    const fs::path image = dir / name;
    MakeSparseFile(image, kDiskSectors * 512);
    RunOk({"sfdisk", "-q", image.string()}, "label: dos\nlabel-id: 0x" + Hex8(signature) + "\n" + lines);
    return image;
}

// The kernel's partitions of a loop disk: number -> (start, size) in sectors.
std::map<int, std::pair<uint64_t, uint64_t>> KernelPartitions(const LoopDevice& disk) {
    // For a disk at /dev/loop3 the name is "loop3" and its partition directories are called
    // "loop3p1", "loop3p5" and so on.
    const std::string name = fs::path(disk.path()).filename().string();
    std::map<int, std::pair<uint64_t, uint64_t>> out;
    for (fs::directory_iterator it("/sys/block/" + name), end; it != end; ++it) {
        const std::string part = it->path().filename().string();
        // The disk's sysfs directory also holds entries that are not partitions, such as "queue".
        // Without this check std::stoi would be given text that is no number and throw.
        if (!boost::starts_with(part, name + "p")) continue;
        // For "loop3p5" the text from index 6 is "5". sysfs gives start and size in units of 512
        // bytes, and std::stoull stops at the newline behind the number.
        out[std::stoi(part.substr(name.size() + 1))] = {std::stoull(ReadFile(it->path() / "start")),
                                                        std::stoull(ReadFile(it->path() / "size"))};
    }
    return out;
}

// Looks at the last collected message alone, so it suits collections that end with the command
// response. A response earlier in the list would go unnoticed.
net::CommandResponse::eResponse Status(const kyt::peer::Collected& got) {
    return got.last().command_response().response();
}

// Sets an environment variable for the scope (the agent started meanwhile inherits it).
class ScopedEnv {
public:
    // Keeps the name as a pointer, so the caller's string must outlive the object; a literal does.
    // The old value is copied before setenv, which may invalidate what getenv returned.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        const char* old = std::getenv(name);
        if (old) m_old = old;
        m_had = old != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable if there was none. Setting it to an
    // empty string instead would leave the process with a PATH that exists but is empty.
    ~ScopedEnv() {
        if (m_had) {
            ::setenv(m_name, m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::string m_old;
    // Tells an unset variable from one set to the empty string, as m_old is empty in both cases.
    bool m_had = false;
};

// The PATH of a running process.
std::string PathOf(int pid) {
    // This is the environment the process was started with, which makes it proof of what the agent
    // inherited. Entries are separated by NUL bytes, so the content has to stay in a std::string
    // with its length.
    const std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> vars;
    // The separator set needs the explicit length of 1. A plain "\0" literal would count as an
    // empty set, and the whole environment would remain one piece.
    boost::split(vars, environ, boost::is_any_of(std::string(1, '\0')));
    for (const auto& v : vars) {
        if (boost::starts_with(v, "PATH=")) return v.substr(5);
    }
    return std::string();
}

// The first executable of that name along a PATH value, as the program search finds it.
std::string FindAlong(const std::string& path, const std::string& name) {
    std::vector<std::string> dirs;
    boost::split(dirs, path, boost::is_any_of(":"));
    for (const auto& d : dirs) {
        // An empty element means the current directory: "/a::/b" is searched as /a, then ".", then
        // /b.
        const std::string candidate = (d.empty() ? std::string(".") : d) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

}  // namespace

// The steps depend on their order. The refused restores need a target that is still blank, the
// good restore then gives it the source's partitions, and the mounted case uses partition 1 of
// that restored disk.
TEST(RestoreRequestsIntegration, SectorBackupRestoreAndPartitionTableUpdate) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-sectors");
    const uint32_t signature = RandomSignature();
    // The type=5 line makes the extended partition from the remaining space, so the two lines
    // after it become logical partitions. Those are numbered from 5, which gives 1, 2, 5 and 6.
    const fs::path sourceImage = MbrImage(
        dir, "source.img", signature, "start=2048, size=16M, type=83\ntype=5\nsize=8M, type=83\nsize=8M, type=83\n");
    // Starting at byte 512 spares the partition table in sector 0. The 2047 sectors end at byte
    // 1048576, exactly where partition 1 begins at sector 2048.
    WriteAt(sourceImage.string(), 512, RandomBytes(2047 * 512));  // a boot area in sectors 1 to 2047
    LoopDevice source(sourceImage);
    source.AddPartitions();
    const auto layout = KernelPartitions(source);
    // The map iterates in ascending key order, so the collected numbers can be compared with a
    // sorted list directly.
    ASSERT_EQ((std::vector<int>{1, 2, 5, 6}), [&] {
        std::vector<int> numbers;
        for (const auto& p : layout) numbers.push_back(p.first);
        return numbers;
    }());

    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();

    // Backup: sectors 0 to 2047 and the two extended boot records, 128 to a message.
    const kyt::peer::SectorAnswer backup = kyt::peer::BackupSectors(*peer, Hex8(signature));
    ASSERT_EQ(net::CommandResponse::REQUEST_FINISHED, backup.status()) << agent.Log();
    EXPECT_TRUE(backup.messages.HasLog(net::LogMessage::Info, "Performing partition table backup"));
    ASSERT_TRUE(backup.responded);
    EXPECT_FALSE(backup.sectorSizeSet);
    EXPECT_EQ(2050u, backup.announced);
    ASSERT_EQ(2050u, backup.sectors.size());
    // 2050 sectors in messages of 128 make sixteen full ones (2048 sectors) and a last one with 2.
    // The end flag may be set on that last message only, which the checks after this one cover.
    EXPECT_EQ(std::vector<int>(16, 128), std::vector<int>(backup.batchSizes.begin(), backup.batchSizes.end() - 1));
    EXPECT_EQ(2, backup.batchSizes.back());
    EXPECT_EQ(std::vector<bool>(16, false), std::vector<bool>(backup.endFlags.begin(), backup.endFlags.end() - 1));
    EXPECT_TRUE(backup.endFlags.back());
    for (uint64_t s = 0; s < 2048; ++s) ASSERT_EQ(s, backup.sectors[s].number);
    // The two extended boot records come after the leading 2048 sectors. The first sits at the
    // start of the extended partition; the second lies in the gap between partitions 5 and 6, its
    // exact place being left to sfdisk's alignment.
    const uint64_t firstEbr = backup.sectors[2048].number, secondEbr = backup.sectors[2049].number;
    EXPECT_EQ(layout.at(2).first, firstEbr);
    EXPECT_GE(secondEbr, layout.at(5).first + layout.at(5).second);
    EXPECT_LT(secondEbr, layout.at(6).first);
    for (const Sector& s : backup.sectors)
        ASSERT_TRUE(ReadAt(source.path(), s.number * 512, 512) == s.bytes) << "sector " << s.number;

    // Restore onto a blank disk of the same size, then have the table re-read.
    const fs::path targetImage = dir / "target.img";
    MakeSparseFile(targetImage, kDiskSectors * 512);
    LoopDevice target(targetImage, false, true);
    // A snapshot of the whole 64 MiB, so that a stray write anywhere on the target is noticed, not
    // just one in the first sectors.
    const std::string blank = ReadAt(target.path(), 0, kDiskSectors * 512);

    // Sector sizes other than powers of two from 512 to 65536 are refused before anything is written.
    for (const uint32_t size : {0u, 3u, 2147483648u}) {
        // 0 and 3 are no powers of two. 2147483648 is one (2 to the 31st) but lies above the upper
        // limit, so it tests the range and not the form.
        SCOPED_TRACE(size);
        kyt::peer::SectorRestoreOptions options;
        options.sectorSize = size;
        const kyt::peer::SectorAnswer refused =
            kyt::peer::RestoreSectors(*peer, target.path(), backup.sectors, options);
        EXPECT_FALSE(refused.responded);
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, refused.status());
        // The error line is taken from the peer separately, after the answer has been collected.
        // ReceiveLog throws if the line does not come, hence the no-throw check.
        EXPECT_NO_THROW(
            peer->ReceiveLog(net::LogMessage::Error, kFailed + "Unsupported sector size " + std::to_string(size)));
    }
    EXPECT_TRUE(ReadAt(target.path(), 0, kDiskSectors * 512) == blank) << "a refused restore wrote to the target";

    const kyt::peer::SectorAnswer restore = kyt::peer::RestoreSectors(*peer, target.path(), backup.sectors);
    EXPECT_TRUE(restore.responded);
    ASSERT_EQ(net::CommandResponse::REQUEST_FINISHED, restore.status()) << agent.Log();
    EXPECT_TRUE(restore.messages.HasLog(net::LogMessage::Info, "Performing partition table restore"));
    const kyt::peer::Collected update = kyt::peer::UpdatePartitions(*peer, target.path());
    ASSERT_EQ(net::CommandResponse::REQUEST_FINISHED, Status(update)) << agent.Log();
    EXPECT_TRUE(update.HasLog(net::LogMessage::Info, "Updating partition tables"));

    target.AddPartitions();  // this kernel parses no tables: user space adds what the table says
    // Equal numbers, starts and sizes show more than a restored sector 0: partitions 5 and 6 are
    // described only in the extended boot records, so these must have landed in the right sectors
    // as well.
    EXPECT_EQ(layout, KernelPartitions(target));
    for (const Sector& s : backup.sectors)
        ASSERT_TRUE(ReadAt(target.path(), s.number * 512, 512) == s.bytes) << "sector " << s.number;

    // A sector past the end of the device fails the restore after its response.
    const kyt::peer::SectorAnswer beyond =
        kyt::peer::RestoreSectors(*peer, target.path(), {Sector{kDiskSectors, std::string(512, 'x')}});
    // Sectors run from 0 to 131071, so 131072 is the first one outside. The number arrives with
    // the data, after the request was accepted, so unlike a bad sector size this failure follows a
    // response.
    EXPECT_TRUE(beyond.responded);
    EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, beyond.status());
    EXPECT_NO_THROW(peer->ReceiveLog(net::LogMessage::Error, kFailed + "Failed to write sector 131072."));

    // The kernel refuses a re-read while a partition is mounted, and on a loop device
    // attached without partition scanning.
    RunOk({"mkfs.ext4", "-q", "-F", target.partition(1)});
    {
        // The mount is declared after its directory and so is undone first; the directory can then
        // be removed.
        TempDir mnt("kyt-sector-mnt");
        ScopedMount mounted(target.partition(1), mnt.path());
        const kyt::peer::Collected busy = kyt::peer::UpdatePartitions(*peer, target.path());
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, Status(busy));
        EXPECT_NO_THROW(peer->ReceiveLog(net::LogMessage::Error,
                                         kFailed + "Failed to update partition tables for device " + target.path()));
    }
    const kyt::peer::Collected noScan = kyt::peer::UpdatePartitions(*peer, source.path());
    EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, Status(noScan));
    EXPECT_NO_THROW(peer->ReceiveLog(net::LogMessage::Error,
                                     kFailed + "Failed to update partition tables for device " + source.path()));
}

TEST(RestoreRequestsIntegration, SectorBackupRefusalsAndTheDynamicDiskDatabase) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-sectors");
    const uint32_t signature = RandomSignature();
    // The partition covers sectors 2048 to 67583. The database at 100000 lies behind it, and its
    // 2048 sectors end at 102047, still on the disk.
    const fs::path ldmImage = MbrImage(dir, "ldm.img", signature, "start=2048, size=32M, type=42\n");
    const uint64_t database = 100000;
    std::string start(8, '\0');
    // Stores the number big-endian, highest byte first: 100000 is 0x186A0 and becomes 00 00 00 00
    // 00 01 86 A0.
    for (int i = 0; i < 8; ++i) start[i] = char(database >> (56 - 8 * i));
    // Byte 299 of sector 6, that is byte 3371 of the disk, is where the agent finds the database's
    // start sector.
    WriteAt(ldmImage.string(), 6 * 512 + 299, start);
    WriteAt(ldmImage.string(), database * 512, RandomBytes(2048 * 512));
    LoopDevice ldm(ldmImage);

    const fs::path gptImage = dir / "gpt.img";
    MakeSparseFile(gptImage, 32ull << 20);
    RunOk({"sgdisk", "-o", "-n", "1:0:+8M", gptImage.string()});
    LoopDevice gpt(gptImage);
    // Holds the whole sgdisk listing at first and is cut down below to the 36 characters behind
    // the marker: 32 hex digits and 4 hyphens.
    std::string guid = RunOk({"sgdisk", "-p", gpt.path()});
    const std::string marker = "Disk identifier (GUID): ";
    ASSERT_NE(std::string::npos, guid.find(marker));
    guid = guid.substr(guid.find(marker) + marker.size(), 36);

    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();

    const kyt::peer::SectorAnswer dynamic = kyt::peer::BackupSectors(*peer, Hex8(signature));
    ASSERT_EQ(net::CommandResponse::REQUEST_FINISHED, dynamic.status()) << agent.Log();
    EXPECT_EQ(4096u, dynamic.announced);
    ASSERT_EQ(4096u, dynamic.sectors.size());
    for (uint64_t i = 0; i < 4096; ++i) {
        // The leading 2048 sectors are followed directly by the database: index 2047 is sector
        // 2047, index 2048 is sector 100000 and index 4095 is sector 102047.
        const uint64_t expected = i < 2048 ? i : database + i - 2048;
        ASSERT_EQ(expected, dynamic.sectors[i].number);
        ASSERT_TRUE(ReadAt(ldm.path(), expected * 512, 512) == dynamic.sectors[i].bytes) << "sector " << expected;
    }

    // Refused before the response: only REQUEST_ERROR and the error line come.
    const uint64_t tooLate = kDiskSectors - 1000;
    // The new start is 131072 - 1000 = 130072. With 2048 sectors the database would end 1048
    // sectors past the disk.
    for (int i = 0; i < 8; ++i) start[i] = char(tooLate >> (56 - 8 * i));
    // Written to the device while the agent runs and after the good backup, so the refusal also
    // shows that the agent reads the disk afresh for a new request.
    WriteAt(ldm.path(), 6 * 512 + 299, start);
    std::string lower = Hex8(signature);
    boost::to_lower(lower);
    const std::pair<std::string, std::string> refusals[] = {
        {Hex8(signature), "The dynamic disk database at sector " + std::to_string(tooLate) +
                              " does not fit on the disk (131072 sectors)"},
        {guid, "GPT Partition tables are currently unsupported"},
        {"NOSUCHDISK", "Could not find disk (NOSUCHDISK) for partition table backup"},
        {lower, "Could not find disk (" + lower + ") for partition table backup"},
    };
    // The refusals share one connection, so each request after the first also shows that the
    // previous refusal left the connection usable.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.first);
        const kyt::peer::SectorAnswer got = kyt::peer::BackupSectors(*peer, r.first);
        EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, got.status());
        EXPECT_FALSE(got.responded);
        EXPECT_TRUE(got.sectors.empty());
        EXPECT_NO_THROW(peer->ReceiveLog(net::LogMessage::Error, kFailed + r.second))
            << agent.Log();
    }
}

TEST(RestoreRequestsIntegration, FileSystemChecksRepairAndReturn) {
    KYT_REQUIRE_LOOP();
    TempDir dir("kyt-fsck");
    MakeSparseFile(dir / "ext4.img", 32ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", (dir / "ext4.img").string()});
    MakeSparseFile(dir / "reiser.img", 64ull << 20);
    RunOk({"mkreiserfs", "-q", "-f", (dir / "reiser.img").string()});
    LoopDevice ext4(dir / "ext4.img"), reiser(dir / "reiser.img");
    // Clears the ext4 superblock's state field, which includes the mark of a clean unmount, so
    // there is something for the checker to put right.
    RunOk({"debugfs", "-w", "-R", "ssv state 0", ext4.path()});
    // Runs dumpe2fs anew at each call, so the same lambda serves before and after the check. The
    // label "Filesystem state:" has 17 characters; what follows it up to the newline is trimmed,
    // giving "not clean" or "clean". A missing label gives an empty string, which matches neither.
    const auto state = [&] {
        const std::string h = RunOk({"dumpe2fs", "-h", ext4.path()});
        const std::size_t at = h.find("Filesystem state:");
        return at == std::string::npos ? std::string()
                                       : boost::trim_copy(h.substr(at + 17, h.find('\n', at) - at - 17));
    };
    ASSERT_EQ("not clean", state());

    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();
    // The reiserfs device is listed twice, once declared as NTFS and once as what it is. The first
    // entry must be skipped and the second checked, so the choice follows the content type in the
    // request and not what is on the device.
    const kyt::peer::Collected got = kyt::peer::PostRestore(
        *peer, net::BmrPostRestoreRequest::ACTION_FSCK,
        {{ext4.path(), net::ContentExt4}, {reiser.path(), net::ContentNtfs}, {reiser.path(), net::ContentReiser}});
    EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, Status(got)) << agent.Log();
    // Three devices still make one request: a command response per device would break the pairing
    // of requests and answers.
    EXPECT_EQ(1, std::count_if(got.messages.begin(), got.messages.end(),
                               [](const net::MasterMessage& m) { return m.has_command_response(); }));
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Executing a file system check of device " + ext4.path()));
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Skipping fsck of device " + reiser.path() +
                                                      " as it does not have a supported file system to check"));
    // Neither the repair of the ext4 file system nor the skipped entry may be reported as a
    // warning.
    for (const auto& l : got.logs) EXPECT_NE(net::LogMessage::Warn, l.severity()) << l.message();
    EXPECT_EQ("clean", state());
    // The reiserfs checker ran to its end (its report goes where the agent's output goes).
    const std::string output = agent.Stdout() + ReadFile(agent.base() / "stderr");
    EXPECT_NE(std::string::npos, output.find("reiserfsck --fix-fixable started")) << output;
    EXPECT_NE(std::string::npos, output.find("No corruptions found")) << output;
}

TEST(RestoreRequestsIntegration, RebootRunsShutdownFromThePath) {
    KYT_REQUIRE_ROOT();
    TempDir dir("kyt-reboot");
    const fs::path bin = dir / "bin", record = dir / "record";
    fs::create_directories(bin);
    // Appends its arguments as one line per call. The record therefore shows how often it ran as
    // well as with what, and a second call would make the comparison at the end fail.
    WriteFile(bin / "shutdown", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record.string() + "'\n");
    fs::permissions(bin / "shutdown", fs::owner_all);
    const char* path = std::getenv("PATH");
    // Declared outside the block so that the agent outlives the changed PATH. The test's own PATH
    // is back to normal once the agent has started.
    std::unique_ptr<RunningAgent> agent;
    {
        ScopedEnv env("PATH", bin.string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
        agent.reset(new RunningAgent);
    }
    // Never the host's own shutdown: the agent's PATH finds the stand-in first.
    ASSERT_EQ((bin / "shutdown").string(), FindAlong(PathOf(agent->process().pid()), "shutdown"));

    auto peer = agent->ConnectAuthenticated();
    // These two actions are answered as finished even though the device name is made up, and the
    // missing record afterwards shows that they did not run shutdown.
    for (const auto action :
         {net::BmrPostRestoreRequest::ACTION_REBUILD_SWAP, net::BmrPostRestoreRequest::ACTION_RESIZE_FS}) {
        EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED,
                  Status(kyt::peer::PostRestore(*peer, action, {{"/dev/kyt-none", net::ContentExt4}})));
    }
    EXPECT_FALSE(fs::exists(record));
    const kyt::peer::Collected got = kyt::peer::PostRestore(*peer, net::BmrPostRestoreRequest::ACTION_REBOOT);
    EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, Status(got));
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Rebooting machine..."));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(record) && ReadFile(record) == "-r now\n"; }, kAgentWaitMs))
        << (fs::exists(record) ? ReadFile(record) : std::string("(no record)"));
}

// A sector restore that fails before the end of the server's sector stream answers
// REQUEST_ERROR and ends the connection in order: the rest of the stream, and a request sent
// behind it, are never read as requests. One that fails in the stream's last message keeps it.
TEST(RestoreRequestsIntegration, ASectorRestoreFailingBeforeTheStreamsEndEndsTheConnectionInOrder) {
    // Root is enough here, without loop devices, because the target is an ordinary file.
    KYT_REQUIRE_ROOT();
    TempDir dir("kyt-sector-stream");
    const fs::path target = dir / "disk.img";
    RunningAgent agent;
    for (const bool failInLast : {false, true}) {
        SCOPED_TRACE(failInLast ? "fails in the last message" : "fails before the last message");
        // Refilled for both rounds: 1048576 bytes, or 16 sectors of 65536, all 'o'. The stream
        // carries 'x' and 'n', so anything written from it would stand out.
        WriteFile(target, std::string(1 << 20, 'o'));
        auto peer = agent.ConnectAuthenticated();
        net::MasterMessage request;
        request.mutable_sector_restore_request()->set_target_device_path(target.string());
        request.mutable_sector_restore_request()->set_sector_size(65536);
        peer->Send(request);
        // Waits for either kind of answer, so that a refused request fails the assertion at once
        // instead of running into the peer's timeout.
        ASSERT_TRUE(peer->ReceiveUntil([](const net::MasterMessage& m) {
                            return m.has_sector_restore_response() || m.has_command_response();
                        }).last().has_sector_restore_response());
        // A sector at an offset no file can hold, then more of the stream.
        auto batch = [](uint64_t sector, const std::string& bytes, bool end) {
            net::MasterMessage m;
            m.mutable_sector_data_stream()->set_is_end_of_stream(end);
            net::SectorData* d = m.mutable_sector_data_stream()->add_sectors();
            d->set_sector_num(sector);
            d->set_sector_bytes(bytes);
            return m;
        };
        // 2 to the 48th times 65536 is 2 to the 64th, which wraps to 0 in 64-bit arithmetic. An
        // unchecked multiplication would write the "x" at the start of the file, and the final
        // comparison would catch it.
        peer->Send(batch(uint64_t(1) << 48, "x", failInLast));
        if (!failInLast) {
            // Sectors 1 and 2 are valid in themselves and would fill bytes 65536 to 196607. They
            // stay unwritten only if the agent drops the stream after the first failure.
            peer->Send(batch(1, std::string(65536, 'n'), false));
            peer->Send(batch(2, std::string(65536, 'n'), true));
        }
        // Sent without waiting for the restore's answer, so it is queued right behind the stream.
        // Whether it gets a file list tells if the agent went on reading requests.
        net::MasterMessage listing;
        listing.mutable_file_list_request()->set_parent_directory(dir.path().string());
        peer->Send(listing);
        if (failInLast) {
            // The failing message was also the stream's last, so the next message on the
            // connection is a request again and the listing can be answered.
            EXPECT_EQ(net::CommandResponse::REQUEST_ERROR, Status(peer->ReceiveResponse()));
            EXPECT_TRUE(peer->ReceiveUntil([](const net::MasterMessage& m) { return m.has_file_list(); })
                            .last()
                            .has_file_list());
        } else {
            const ConnectionEnd end = ReadUntilClosed(*peer, kyt::peer::kPeerTimeout);
            EXPECT_EQ(end.responses(),
                      std::vector<net::CommandResponse_eResponse>{net::CommandResponse::REQUEST_ERROR});
            EXPECT_FALSE(end.HasData()) << "the request behind the stream was answered";
            EXPECT_TRUE(end.closed) << end.detail;
            // Closing a TCP socket with unread input usually sends a reset, which can cost the
            // peer the answer already on its way. An orderly end shows that REQUEST_ERROR could be
            // read reliably.
            EXPECT_FALSE(end.reset) << end.detail;
        }
        EXPECT_TRUE(ReadFile(target) == std::string(1 << 20, 'o')) << "nothing of the stream is written";
    }
}

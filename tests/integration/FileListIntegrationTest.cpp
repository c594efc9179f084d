// The file listing end to end: the test peer asks the real kyt-agent for directories of
// this host and for the directory where a loop volume is mounted, found by its content id.
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/integration/AgentFixture.h"
#include "tests/support/FuseMount.h"
#include "tools/peer/FileExchange.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::FileListing;

namespace {

class FileListIntegration : public testing::Test {
protected:
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        agent.reset(new RunningAgent());
        peer = agent->ConnectAuthenticated();
    }

    FileListing ListDirectory(const std::string& path) {
        net::FileListRequest request;
        request.set_parent_directory(path);
        return kyt::peer::ListFiles(*peer, request);
    }
    FileListing ListVolume(const std::string& contentId, const std::string& parent = std::string()) {
        net::FileListRequest request;
        request.set_device_content_id(contentId);
        if (!parent.empty()) request.set_parent_directory(parent);
        return kyt::peer::ListFiles(*peer, request);
    }

    // One batch, empty, with is_end; and no status.
    static void ExpectEmptyAnswer(const FileListing& listing) {
        EXPECT_FALSE(listing.failed);
        ASSERT_EQ(1u, listing.batches.size());
        EXPECT_EQ(0, listing.batches[0].files_size());
        EXPECT_TRUE(listing.batches[0].is_end());
        for (const auto& m : listing.received.messages) EXPECT_FALSE(m.has_command_response());
    }

    TempDir tmp{"kyt-list"};
    std::unique_ptr<RunningAgent> agent;
    std::unique_ptr<kyt::peer::TestPeer> peer;
};

std::set<std::string> Paths(const FileListing& listing) {
    std::set<std::string> out;
    for (const auto& f : listing.files()) out.insert(f.file_path());
    return out;
}

}  // namespace

TEST_F(FileListIntegration, BatchesOf512) {
    const fs::path dir = tmp / "many";
    fs::create_directories(dir);
    std::set<std::string> expected;
    for (int i = 0; i < 1025; ++i) {
        const fs::path p = dir / ("entry-" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        expected.insert(p.string());
    }
    const FileListing listing = ListDirectory(dir.string());
    ASSERT_FALSE(listing.failed) << agent->Log();
    ASSERT_EQ(3u, listing.batches.size());
    const int sizes[] = {512, 512, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i], listing.batches[i].files_size());
        EXPECT_EQ(i == 2, listing.batches[i].is_end());
    }
    const auto files = listing.files();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(i + 1, files[i].file_id());
    EXPECT_EQ(expected, Paths(listing));
    // The batches are the whole answer.
    for (const auto& m : peer->ReceiveQuiet(std::chrono::milliseconds(300)).messages) {
        EXPECT_FALSE(m.has_command_response());
        EXPECT_FALSE(m.has_file_list());
    }
}

TEST_F(FileListIntegration, LongPathsCloseBatchesBeforeTheFrameLimit) {
    // 512 entries whose paths are about 600 bytes: one batch of them would pass the 262144
    // bytes a frame may have, which the peer, like the server, refuses.
    fs::path dir = tmp.path();
    while (dir.string().size() < 340) dir /= std::string(100, 'd');
    fs::create_directories(dir);
    std::set<std::string> expected;
    for (int i = 0; i < 512; ++i) {
        const fs::path p = dir / (std::to_string(1000 + i) + std::string(250, 'n'));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << p;
        ::close(fd);
        expected.insert(p.string());
    }
    ASSERT_GE(expected.begin()->size(), 590u);
    const FileListing listing = ListDirectory(dir.string());
    ASSERT_FALSE(listing.failed) << agent->Log();
    ASSERT_GE(listing.batches.size(), 2u);
    for (std::size_t i = 0; i < listing.batches.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i + 1 == listing.batches.size(), listing.batches[i].is_end());
        EXPECT_GT(listing.batches[i].files_size(), 0);
        net::MasterMessage frame;
        *frame.mutable_file_list() = listing.batches[i];
        EXPECT_LE(frame.ByteSizeLong(), 262144u);
        // Closed only when the next entry did not fit.
        if (i + 1 < listing.batches.size()) {
            EXPECT_GT(frame.ByteSizeLong() + 700, 262144u);
        }
    }
    const auto files = listing.files();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(i + 1, files[i].file_id());
    EXPECT_EQ(expected, Paths(listing));
}

TEST_F(FileListIntegration, EntryTypesFromTheirStatus) {
    const fs::path dir = tmp / "types";
    fs::create_directories(dir / "dir");
    WriteFile(dir / "file", "12345");
    fs::create_symlink("dir", dir / "dirlink");
    fs::create_symlink("nowhere", dir / "dangling");
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0640));  // nobody writes: opening it would wait
    ASSERT_EQ(0, ::mknod((dir / "sock").c_str(), S_IFSOCK | 0755, 0));
    ASSERT_EQ(0, ::mknod((dir / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)));
    ASSERT_EQ(0, ::mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 250)));
    ASSERT_EQ(0, ::chown((dir / "file").c_str(), 1234, 5678));

    const std::map<std::string, net::FileInfo::FileType> types = {
        {"file", net::FileInfo::FT_FILE},       {"dir", net::FileInfo::FT_DIRECTORY},
        {"dirlink", net::FileInfo::FT_DIRECTORY}, {"fifo", net::FileInfo::FT_FIFO},
        {"sock", net::FileInfo::FT_SOCKET},     {"chr", net::FileInfo::FT_CHAR_DEV},
        {"blk", net::FileInfo::FT_BLOCK_DEV},
    };
    // With and without a slash after the directory: one slash between it and the name.
    for (const std::string& parent : {dir.string(), dir.string() + "/"}) {
        SCOPED_TRACE(parent);
        const FileListing listing = ListDirectory(parent);
        ASSERT_FALSE(listing.failed) << agent->Log();
        ASSERT_EQ(1u, listing.batches.size());
        EXPECT_TRUE(listing.batches[0].is_end());
        const auto files = listing.files();
        ASSERT_EQ(types.size(), files.size());  // the dangling link is left out
        std::set<std::string> seen;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const net::FileInfo& f = files[i];
            EXPECT_EQ(i + 1, f.file_id());
            ASSERT_EQ(0u, f.file_path().rfind(dir.string() + "/", 0)) << f.file_path();
            const std::string name = f.file_path().substr(dir.string().size() + 1);
            SCOPED_TRACE(name);
            seen.insert(name);
            ASSERT_EQ(1u, types.count(name));
            EXPECT_EQ(types.at(name), f.file_type());
            // Everything from the status, links followed.
            struct stat st;
            ASSERT_EQ(0, ::stat(f.file_path().c_str(), &st));
            const net::LinuxFileDetails& d = f.linux_details();
            EXPECT_EQ(uint64_t(st.st_size), f.file_size());
            EXPECT_EQ(st.st_mode, d.mode());
            EXPECT_EQ(st.st_uid, d.uid());
            EXPECT_EQ(st.st_gid, d.gid());
            EXPECT_EQ(uint64_t(st.st_atim.tv_sec), d.access_time());
            EXPECT_EQ(uint64_t(st.st_mtim.tv_sec), d.modify_time());
            EXPECT_EQ(uint64_t(st.st_ctim.tv_sec), d.change_time());
            EXPECT_FALSE(f.has_symlink_path());
            EXPECT_FALSE(f.has_dev_major());
            EXPECT_FALSE(f.has_windows_details());
        }
        EXPECT_EQ(types.size(), seen.size());
        EXPECT_TRUE(
            listing.received.HasLog(net::LogMessage::Error, "Failed to get file info: No such file or directory"));
    }
}

TEST_F(FileListIntegration, DirectoriesThatCannotBeListed) {
    WriteFile(tmp / "plain", "not a directory");
    // A regular file: the request fails, no batch and no status.
    const FileListing file = ListDirectory((tmp / "plain").string());
    EXPECT_TRUE(file.failed);
    EXPECT_TRUE(file.batches.empty());
    for (const auto& m : file.received.messages) EXPECT_FALSE(m.has_command_response());
    for (const auto& m : peer->ReceiveQuiet(std::chrono::milliseconds(300)).messages) {
        EXPECT_FALSE(m.has_command_response());
        EXPECT_FALSE(m.has_file_list());
    }
    // Nothing there, a path through a file, or no field at all: one empty last batch.
    ExpectEmptyAnswer(ListDirectory((tmp / "missing").string()));
    ExpectEmptyAnswer(ListDirectory((tmp / "plain" / "below").string()));
    ExpectEmptyAnswer(kyt::peer::ListFiles(*peer, net::FileListRequest()));
}

TEST_F(FileListIntegration, AVolumeByContentId) {
    KYT_REQUIRE_LOOP();
    const fs::path image = tmp / "volume.img";
    MakeSparseFile(image, 32ull << 20);
    RunOk({"mkfs.ext4", "-q", "-F", image.string()});
    LoopDevice loop(image);
    std::string uuid = RunOk({"blkid", "-p", "-o", "value", "-s", "UUID", loop.path()});
    boost::algorithm::trim(uuid);
    ASSERT_FALSE(uuid.empty());
    fs::create_directories(tmp / "first");
    fs::create_directories(tmp / "second");
    {
        ScopedMount first(loop.path(), tmp / "first");
        ScopedMount second(loop.path(), tmp / "second");
        WriteFile(tmp / "first" / "hello", "hi");
        const std::set<std::string> expected = {(tmp / "first" / "hello").string(),
                                                (tmp / "first" / "lost+found").string()};
        // The first mount point in the mount table is listed.
        const FileListing byId = ListVolume(uuid);
        ASSERT_FALSE(byId.failed) << agent->Log();
        EXPECT_EQ(expected, Paths(byId));
        ASSERT_EQ(1u, byId.batches.size());
        EXPECT_TRUE(byId.batches[0].is_end());
        // With both fields the content id decides.
        EXPECT_EQ(expected, Paths(ListVolume(uuid, tmp.path().string())));
    }
    // Not mounted, or no volume with the id: one empty last batch.
    ExpectEmptyAnswer(ListVolume(uuid));
    ExpectEmptyAnswer(ListVolume("00000000-0000-4000-8000-000000000000"));
}

namespace {

// An ext4 volume made from a tree: a file "a" and a directory "sub" holding "b".
struct TreeVolume {
    explicit TreeVolume(const fs::path& dir) {
        fs::create_directories(dir / "tree" / "sub");
        WriteFile(dir / "tree" / "a", "a");
        WriteFile(dir / "tree" / "sub" / "b", "b");
        MakeSparseFile(dir / "volume.img", 16ull << 20);
        RunOk({"mkfs.ext4", "-q", "-F", "-d", (dir / "tree").string(), (dir / "volume.img").string()});
        loop.reset(new LoopDevice(dir / "volume.img"));
        uuid = boost::algorithm::trim_copy(RunOk({"blkid", "-p", "-o", "value", "-s", "UUID", loop->path()}));
    }
    static std::set<std::string> Listed(const fs::path& root) {
        return {(root / "a").string(), (root / "sub").string(), (root / "lost+found").string()};
    }
    std::unique_ptr<LoopDevice> loop;
    std::string uuid;
};

// The agent runs in the test's own mount namespace, where its FUSE mounts are.
class FileListMounts : public FileListIntegration {
protected:
    void SetUp() override {
        KYT_REQUIRE_FUSE();
        PrivateMounts();
        FileListIntegration::SetUp();
    }
};

}  // namespace

// The listing by content id shows the volume's root: not a user's FUSE mount named after the
// device (listed before the volume's own mount), nor a mount of a subdirectory of the volume.
TEST_F(FileListMounts, TheVolumesRootIsListed) {
    TreeVolume volume(tmp.path());
    UserDir user;
    FuseMount named(user.Make("mnt"), volume.loop->path());
    struct Unmount {
        fs::path at;
        ~Unmount() { kyt::test::Run({"umount", "-l", at.string()}); }
    } sub{tmp / "sub"};
    {
        ScopedMount first(volume.loop->path(), tmp / "first");
        fs::create_directories(tmp / "sub");
        RunOk({"mount", "--bind", (tmp / "first" / "sub").string(), (tmp / "sub").string()});
    }
    ScopedMount root(volume.loop->path(), tmp / "root");
    const FileListing listing = ListVolume(volume.uuid);
    ASSERT_FALSE(listing.failed) << agent->Log();
    EXPECT_EQ(TreeVolume::Listed(tmp / "root"), Paths(listing));
    EXPECT_TRUE(named.Mounted());
}

// A copy of the volume (the same UUID) on another device: listed where the one mounted copy
// is, with a warning naming the other; with both mounted, an error line naming both and the
// answer for a volume that is not mounted.
TEST_F(FileListIntegration, ACopyOfTheVolumeIsToldApartByItsMount) {
    KYT_REQUIRE_LOOP();
    TreeVolume volume(tmp.path());
    fs::copy_file(tmp / "volume.img", tmp / "copy.img");
    LoopDevice copy(tmp / "copy.img");
    ScopedMount mounted(volume.loop->path(), tmp / "volume");
    const FileListing one = ListVolume(volume.uuid);
    ASSERT_FALSE(one.failed) << agent->Log();
    EXPECT_EQ(TreeVolume::Listed(tmp / "volume"), Paths(one));
    EXPECT_TRUE(agent->WaitForLog("More than one volume carries the id " + volume.uuid + "; the only one mounted, " +
                                  volume.loop->path() + ", is taken, not " + copy.path() + "."))
        << agent->Log();

    ScopedMount both(copy.path(), tmp / "copy");
    const FileListing several = ListVolume(volume.uuid);
    ExpectEmptyAnswer(several);
    EXPECT_TRUE(several.received.HasLog(net::LogMessage::Error,
                                        "More than one mounted volume carries the id " + volume.uuid + ": "));
    EXPECT_TRUE(several.received.HasLog(net::LogMessage::Error, copy.path()));
    EXPECT_TRUE(several.received.HasLog(net::LogMessage::Error, volume.loop->path()));
}

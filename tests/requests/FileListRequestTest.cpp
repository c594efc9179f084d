// The file listing's choice of directory through the engine factory, on an in-memory
// connection: which mount point of a volume is listed (and which directory below its root,
// for a volume mounted only through a bind of a directory), devices that cannot be
// examined, and volumes that are not mounted.
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/AgentOptions.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/VolumeRoot.h"
#include "logging/EngineRegistration.h"
#include "requests/FileListRequest.h"
#include "tests/engine/EngineFakes.h"
#include "tests/requests/RequestRun.h"
#include "tests/support/MemoryAuthStream.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;

namespace {

// What the content-id lookup yields, in order: a volume, or a device that fails.
struct Yield {
    std::wstring path;  // empty: a device that could not be examined
    std::vector<std::string> mounts;
    std::vector<std::string> roots;  // of the mounts, in order; "/" past the end
};

class StubLookup : public IIterator<IDeviceInfo> {
public:
    explicit StubLookup(std::vector<Yield> items) : m_items(std::move(items)) {}
    boost::shared_ptr<IDeviceInfo> Next() override {
        if (m_pos >= m_items.size()) return boost::shared_ptr<IDeviceInfo>();
        const Yield& y = m_items[m_pos++];
        if (y.path.empty()) throw std::runtime_error("Could not get linux block device /dev/gone");
        boost::shared_ptr<MountedDevice> device(new MountedDevice(y.path, y.mounts));
        device->SetRoots(y.roots);
        return device;
    }

private:
    std::vector<Yield> m_items;
    size_t m_pos = 0;
};

// A volume's root is the test's directory `rootDir`, with the volume's mounts.
class StubFactory : public LinuxEngineFactory {
public:
    std::vector<Yield> yields;
    std::wstring askedId;
    fs::path rootDir = "/";
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentId(const std::wstring& id) override {
        askedId = id;
        return boost::shared_ptr<IIterator<IDeviceInfo>>(new StubLookup(yields));
    }
    boost::shared_ptr<VolumeRoot> OpenVolumeRoot(IDeviceInfo& volume) override {
        const std::vector<MountEntry> mounts = volume.GetFileSystemProperties()->GetMounts();
        if (mounts.empty()) KYT_THROW(VolumeNotMountedException, "Device is not mounted.");
        const int fd = ::open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return boost::shared_ptr<VolumeRoot>(new VolumeRoot(fd, "/the/agents/mount", false, mounts));
    }
};

class FileListTest : public testing::Test {
protected:
    static void SetUpTestSuite() { StartRequestLogging("kyt-list", false); }
    void SetUp() override {
        factory.reset(new StubFactory);
        EngineRegistration::Instance().RegisterFactory(factory);
    }
    void TearDown() override { EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>()); }

    static net::FileListRequest ById(const std::string& id) {
        net::FileListRequest request;
        request.set_device_content_id(id);
        return request;
    }

    boost::shared_ptr<StubFactory> factory;
};

}  // namespace

TEST_F(FileListTest, TheDirectoryOfAVolume) {
    struct Case {
        std::string name;
        std::vector<Yield> yields;
        std::string directory;
        bool throughRoot;
        std::string below;
    };
    const Case cases[] = {
        {"first mount point", {{L"/dev/vol1", {"/mnt/first", "/mnt/second"}}}, "/mnt/first", true, ""},
        {"first volume", {{L"/dev/vol1", {"/mnt/one"}}, {L"/dev/vol2", {"/mnt/two"}}}, "/mnt/one", true, ""},
        {"the first mount of the whole file system, after a bind of a directory",
         {{L"/dev/vol1", {"/srv/sub", "/mnt/whole"}, {"/sub"}}}, "/mnt/whole", true, ""},
        {"only binds: the first one's point, its directory below the root",
         {{L"/dev/vol1", {"/srv/a", "/srv/c"}, {"/a/b", "/c"}}}, "/srv/a", true, "a/b"},
        {"not mounted: the device path with its slash", {{L"/dev/vol1", {}}}, "/dev/vol1/", false, ""},
        {"no volume", {}, "", false, ""},
        {"a failed device before the volume is passed over", {{L"", {}}, {L"/dev/vol2", {"/mnt/two"}}}, "/mnt/two",
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory->yields = c.yields;
        net::FileListRequest request = ById("cafe-\xc3\xa9");
        request.set_parent_directory("/ignored");  // the content id decides
        const FileListRequest::Directory chosen = FileListRequest::ChooseDirectory(request);
        EXPECT_EQ(c.directory, chosen.path);
        EXPECT_EQ(c.throughRoot, bool(chosen.root));
        EXPECT_EQ(c.below, chosen.below);
        EXPECT_EQ(L"cafe-\u00e9", factory->askedId);
    }
    net::FileListRequest byPath;
    byPath.set_parent_directory("/some/where");
    EXPECT_EQ("/some/where", FileListRequest::ChooseDirectory(byPath).path);
    EXPECT_FALSE(FileListRequest::ChooseDirectory(byPath).root);
    EXPECT_EQ("", FileListRequest::ChooseDirectory(net::FileListRequest()).path);
}

// A volume mounted only through binds of its directories: the first bind's directory is read
// below the volume's root and its entries named under that bind's mount point; a link on the
// way there is not followed.
TEST_F(FileListTest, ABindOfADirectoryIsReadBelowTheRoot) {
    TempDir dir{"kyt-list-root"};
    fs::create_directories(dir / "a" / "b" / "inner");
    WriteFile(dir / "a" / "b" / "file", "x");
    fs::create_directories(dir / "elsewhere" / "secret");
    WriteFile(dir / "elsewhere" / "t", "t");
    WriteFile(dir / "elsewhere" / "secret" / "s", "s");
    fs::create_symlink("elsewhere", dir / "l");
    factory->rootDir = dir.path();
    const auto listed = [&](const std::string& root) {
        factory->yields = {{L"/dev/vol1", {"/srv/a"}, {root}}};
        MemoryAuthStream stream;
        FileListRequest handler(stream);
        std::string error = "(nothing thrown)";
        try {
            handler.execute(ById("id"));
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::set<std::string> names;
        for (const auto& frame : stream.Frames())
            for (const auto& f : frame.file_list().files()) names.insert(f.file_path());
        return std::make_pair(names, error);
    };
    const auto bound = listed("/a/b");
    EXPECT_EQ(bound.second, "(nothing thrown)");
    EXPECT_EQ(bound.first, (std::set<std::string>{"/srv/a/file", "/srv/a/inner"}));
    for (const std::string& root : {"/l", "/l/secret"}) EXPECT_TRUE(listed(root).first.empty()) << root;
    // A bind of a directory removed since: nothing there.
    const auto gone = listed("/gone//deleted");
    EXPECT_EQ(gone.second, "(nothing thrown)");
    EXPECT_TRUE(gone.first.empty());
}

TEST_F(FileListTest, LookupFailures) {
    // The only candidate failed: that failure ends the request.
    factory->yields = {{L"", {}}};
    EXPECT_THROW(FileListRequest::ChooseDirectory(ById("x")), std::runtime_error);
    // A content id that is not UTF-8.
    EXPECT_THROW(FileListRequest::ChooseDirectory(ById("\xff")), std::runtime_error);
}

TEST_F(FileListTest, AnUnmountedVolumeGivesOneEmptyBatch) {
    factory->yields = {{L"/dev/vol1", {}}};
    MemoryAuthStream stream;
    FileListRequest handler(stream);
    handler.execute(ById("id"));
    const auto frames = stream.Frames();
    ASSERT_EQ(1u, frames.size());
    ASSERT_TRUE(frames[0].has_file_list());
    EXPECT_EQ(0, frames[0].file_list().files_size());
    EXPECT_TRUE(frames[0].file_list().is_end());
}

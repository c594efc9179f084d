// The file listing's choice of directory through the engine factory, on an in-memory
// connection: which mount point of a volume is listed, devices that cannot be examined,
// and volumes that are not mounted.
#include <stdexcept>
#include <gtest/gtest.h>

#include "common/AgentOptions.h"
#include "engine/LinuxEngineFactory.h"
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
};

class StubLookup : public IIterator<IDeviceInfo> {
public:
    explicit StubLookup(std::vector<Yield> items) : m_items(std::move(items)) {}
    boost::shared_ptr<IDeviceInfo> Next() override {
        if (m_pos >= m_items.size()) return boost::shared_ptr<IDeviceInfo>();
        const Yield& y = m_items[m_pos++];
        if (y.path.empty()) throw std::runtime_error("Could not get linux block device /dev/gone");
        return boost::shared_ptr<IDeviceInfo>(new MountedDevice(y.path, y.mounts));
    }

private:
    std::vector<Yield> m_items;
    size_t m_pos = 0;
};

class StubFactory : public LinuxEngineFactory {
public:
    std::vector<Yield> yields;
    std::wstring askedId;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentId(const std::wstring& id) override {
        askedId = id;
        return boost::shared_ptr<IIterator<IDeviceInfo>>(new StubLookup(yields));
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
    };
    const Case cases[] = {
        {"first mount point", {{L"/dev/vol1", {"/mnt/first", "/mnt/second"}}}, "/mnt/first"},
        {"first volume", {{L"/dev/vol1", {"/mnt/one"}}, {L"/dev/vol2", {"/mnt/two"}}}, "/mnt/one"},
        {"not mounted: the device path with its slash", {{L"/dev/vol1", {}}}, "/dev/vol1/"},
        {"no volume", {}, ""},
        {"a failed device before the volume is passed over", {{L"", {}}, {L"/dev/vol2", {"/mnt/two"}}}, "/mnt/two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        factory->yields = c.yields;
        net::FileListRequest request = ById("cafe-\xc3\xa9");
        request.set_parent_directory("/ignored");  // the content id decides
        EXPECT_EQ(c.directory, FileListRequest::ChooseDirectory(request));
        EXPECT_EQ(L"cafe-\u00e9", factory->askedId);
    }
    net::FileListRequest byPath;
    byPath.set_parent_directory("/some/where");
    EXPECT_EQ("/some/where", FileListRequest::ChooseDirectory(byPath));
    EXPECT_EQ("", FileListRequest::ChooseDirectory(net::FileListRequest()));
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

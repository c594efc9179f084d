#include <cstring>
#include <vector>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "engine/DiskException.h"
#include "pipeline/Block.h"

namespace {

using kyt::test::Md5Of;

// A device over memory that records every seek.
class MemoryDevice : public IDeviceReaderWriter {
public:
    explicit MemoryDevice(std::string bytes) : IDeviceReaderWriter(0), data(std::move(bytes)) {}
    void Seek(uint64_t offset, SeekOrigin_t origin) override {
        seeks.push_back(offset);
        IDeviceReaderWriter::Seek(offset, origin);
    }
    void Write(const unsigned char*, unsigned int) override {}
    void Read(unsigned char* buffer, unsigned int length) override {
        if (m_position + length > data.size()) {
            m_failed = true;  // as the Linux device does: logged, not thrown
        } else {
            std::memcpy(buffer, data.data() + m_position, length);
        }
        IDeviceReaderWriter::Read(buffer, length);
    }
    std::string data;
    std::vector<uint64_t> seeks;
};

// Counts buffers handed out and back.
class CountingStrategy : public StandardBlockAllocStrategy {
public:
    using StandardBlockAllocStrategy::StandardBlockAllocStrategy;
    void* allocBlock() override {
        ++live;
        return StandardBlockAllocStrategy::allocBlock();
    }
    void freeBuffer(void*& buffer) override {
        if (buffer) --live;
        StandardBlockAllocStrategy::freeBuffer(buffer);
        EXPECT_EQ(buffer, nullptr);
    }
    int live = 0;
};

std::string Volume() {
    std::string v;
    for (int i = 0; i < 8; ++i) v += std::string(4096, static_cast<char>('a' + i));
    return v;
}

TEST(BlockTest, LoadsSeekOnlyWhenBlocksAreNotConsecutive) {
    auto device = boost::make_shared<MemoryDevice>(Volume());
    auto strategy = boost::make_shared<CountingStrategy>(4096);
    Block block(strategy, 4096);
    block.load(device, 0);
    EXPECT_TRUE(device->seeks.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.getMD5Buffer()), 16),
              Md5Of(std::string(4096, 'a')));
    block.load(device, 3);  // from position 4096 to 12288: a relative move of 8192
    EXPECT_EQ(device->seeks, (std::vector<uint64_t>{8192}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 4096), std::string(4096, 'd'));
    block.load(device, 4);
    EXPECT_EQ(device->seeks.size(), 1u);
    EXPECT_EQ(block.blockNumber(), 4u);
    EXPECT_EQ(strategy->live, 1);  // each load handed the previous buffer back

    // Going back moves by the two's complement.
    block.load(device, 1);
    EXPECT_EQ(device->seeks.back(), uint64_t(4096) - uint64_t(5 * 4096));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.getMD5Buffer()), 16),
              Md5Of(std::string(4096, 'b')));
}

TEST(BlockTest, AReadFailureThrowsInsteadOfGivingASum) {
    auto device = boost::make_shared<MemoryDevice>(Volume());
    auto strategy = boost::make_shared<CountingStrategy>(4096);
    {
        Block block(strategy, 4096);
        EXPECT_THROW(block.load(device, 8), DiskException);  // past the end
        EXPECT_FALSE(block.loaded());
        block.load(device, 7);  // the device's failure mark does not stick
        EXPECT_TRUE(block.loaded());
    }
    EXPECT_EQ(strategy->live, 0);
}

}  // namespace

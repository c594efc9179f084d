// The restore's device writer on a real block device: direct writes where the device's sector
// size divides the block size (a batch whose buffer is not aligned for them is copied first),
// writes through the page cache otherwise.
#include <boost/iostreams/device/file_descriptor.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "pipeline/BareMetalWriter.h"
#include "tests/pipeline/RestoreFixtures.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace kyt::test;

std::string ReadDevice(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out(4u << 20, '\0');
    EXPECT_EQ(::pread(fd, &out[0], out.size(), 0), ssize_t(out.size()));
    ::close(fd);
    return out;
}

TEST(BareMetalWriterDeviceTest, WritesDirectlyWhereTheBlocksSuitTheDevice) {
    KYT_REQUIRE_LOOP();
    TempDir dir;
    WriteFile(dir / "disk", std::string(4u << 20, 'o'));
    LoopDevice loop(dir / "disk");
    for (uint32_t blockSize : {4096u, 1000u}) {
        std::string want = ReadDevice(loop.path());
        {
            boost::asio::io_context io;
            boost::iostreams::file_descriptor device(::open(loop.path().c_str(), O_RDWR | O_CLOEXEC),
                                                     boost::iostreams::close_handle);
            async_service_write_baremetal w(io, device, (4u << 20) / blockSize, 8, blockSize);
            EXPECT_EQ(w.direct(), blockSize == 4096u);
            std::vector<std::string> raw;
            for (uint64_t n = 0; n < 4; ++n) raw.push_back(TestBlock(n + blockSize, blockSize));
            const asio_block_stream aligned = BatchOf(BlockMessage(10, raw, {Encoding::Raw}, false), blockSize);
            // The same blocks in a buffer that starts 8 bytes into an allocation.
            const asio_block_stream unaligned = BatchOf(BlockMessage(20, raw, {Encoding::Raw}, false), blockSize);
            auto storage = std::make_shared<std::vector<unsigned char>>(4 * blockSize + 8);
            std::copy(unaligned->block_data_.get(), unaligned->block_data_.get() + 4 * blockSize, storage->data() + 8);
            unaligned->block_data_ = shared_buffer(
                storage->data() + 8, [storage](unsigned char*) {}, 4 * blockSize, 4 * blockSize);
            int done = 0;
            for (const auto& b : {aligned, unaligned})
                w.async_write_data(b, [&done](const boost::system::error_code& e, std::size_t n) {
                    EXPECT_FALSE(e) << e.message();
                    EXPECT_GT(n, 0u);
                    ++done;
                });
            io.run();
            EXPECT_EQ(done, 2);
            EXPECT_EQ(w.status(), AsyncEndpointDone);
            EXPECT_EQ(::fdatasync(device.handle()), 0);
            for (uint64_t i = 0; i < 4; ++i) {
                want.replace((10 + i) * blockSize, blockSize, raw[i]);
                want.replace((20 + i) * blockSize, blockSize, raw[i]);
            }
        }
        EXPECT_TRUE(ReadDevice(loop.path()) == want) << "block size " << blockSize;
    }
}

}  // namespace

// The snapshot device as the block stream opens it: direct I/O where whole blocks are whole
// sectors, buffered reads where a block is smaller than a sector (1 KiB blocks on a device
// of 4 KiB sectors), and in both cases every block of the send set arrives with its bytes.
#include <fcntl.h>
#include <random>
#include <gtest/gtest.h>

#include "pipeline/BackupPipeline.h"
#include "requests/BackupRequest.h"
#include "tests/pipeline/FakeServer.h"
#include "tests/requests/RequestRun.h"

using namespace kyt::test;

namespace {

bool Direct(const boost::iostreams::file_descriptor& fd) { return (::fcntl(fd.handle(), F_GETFL) & O_DIRECT) != 0; }

}  // namespace

TEST(BackupDevice, BlocksSmallerThanASectorAreReadWithoutDirectIo) {
    KYT_REQUIRE_LOOP();
    StartRequestLogging("kyt-backup-device", false);
    TempDir dir("kyt-backup-device");
    std::string bytes(1 << 20, '\0');
    std::mt19937 random(3);
    for (auto& c : bytes) c = static_cast<char>(random());
    WriteFile(dir / "device.img", bytes);
    const std::string loop =
        RunOk({"losetup", "-f", "--show", "--sector-size", "4096", (dir / "device.img").string()});
    const std::string device = loop.substr(0, loop.find('\n'));
    struct Detach {
        std::string d;
        ~Detach() { kyt::test::Run({"losetup", "-d", d}); }
    } detach{device};

    EXPECT_TRUE(Direct(BackupRequest::OpenSnapshotDevice(device, 4096)));
    EXPECT_TRUE(Direct(BackupRequest::OpenSnapshotDevice((dir / "device.img").string(), 1024)));  // 512-byte "sectors"
    const boost::iostreams::file_descriptor fd = BackupRequest::OpenSnapshotDevice(device, 1024);
    EXPECT_FALSE(Direct(fd));

    // Odd 1 KiB blocks and runs that start and end inside a 4 KiB sector.
    MapBitmap sendSet(1024);
    for (uint64_t b = 1; b < 64; b += 2) sendSet.MarkAsDirty(b, 1);
    sendSet.MarkAsDirty(101, 70);
    boost::asio::io_context io;
    SocketPair pair(io);
    FakeServer server(pair.server);
    server.Start();
    run_backup_pipeline(pair.agent(), sendSet, fd, 1024, 1024, backup_pipeline_settings());
    pair.agent().close();
    std::set<uint64_t> seen;
    for (const SentBlock& b : DecodeBlocks(server.Finish(), 1024, async::options::CompressionNone)) {
        EXPECT_EQ(b.raw, bytes.substr(b.number * 1024, 1024)) << b.number;
        seen.insert(b.number);
    }
    EXPECT_EQ(seen.size(), sendSet.CountDirty());
}

TEST(BackupDevice, AMissingDeviceIsASystemError) {
    EXPECT_THROW(BackupRequest::OpenSnapshotDevice("/dev/kyt-no-such-snapshot", 4096), boost::system::system_error);
}

// Fuzz target: the bare-metal restore's handling of the server's byte stream. The bytes are
// read in pieces as from a socket, cut into frames and turned into batches by the network
// reader, decoded by the decompressor and checked by the device writer, as the restore chain
// does; every batch must keep the invariants the next stage relies on.
//
// Input: byte 0 sets the size of each read (1 to 256 bytes), byte 1 the block size
// (512, 1024, 4096 or 1 byte), the rest is the stream.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <boost/asio/post.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "pipeline/BareMetalWriter.h"
#include "pipeline/BmrNetReader.h"
#include "pipeline/DecompressTransformer.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

const uint32_t kBlockSizes[4] = {512, 1024, 4096, 1};
const uint64_t kBlockCount = 1u << 20;

// Hands out the stream `piece` bytes per read, then eof.
class PieceSource : public async_input_source {
public:
    PieceSource(boost::asio::io_context& io, const uint8_t* data, std::size_t size, std::size_t piece)
        : io_(io), data_(data), size_(size), piece_(piece) {}
    void async_read(boost::asio::mutable_buffer buffer, asio_handler handler) override {
        std::size_t n = std::min(std::min(piece_, size_ - at_), buffer.size());
        std::memcpy(buffer.data(), data_ + at_, n);
        at_ += n;
        const boost::system::error_code error = n == 0 ? boost::asio::error::eof : boost::system::error_code();
        boost::asio::post(io_, [handler, error, n] { handler(error, n); });
    }
    void cancel() override {}

private:
    boost::asio::io_context& io_;
    const uint8_t* data_;
    std::size_t size_, piece_, at_ = 0;
};

void CheckDecoded(const block_stream& b, uint32_t blockSize, const async_service_write_baremetal& writer) {
    const uint32_t n = static_cast<uint32_t>(b.num_blocks());
    bool refused = false;
    for (uint32_t i = 0; i < n; ++i) refused |= !b.enabled_.test(i);
    if (refused) {
        for (uint32_t i = 0; i < n; ++i) KYT_FUZZ_CHECK(!b.enabled_.test(i));
        KYT_FUZZ_CHECK(!writer.validate_block_stream(b).empty());
        return;
    }
    KYT_FUZZ_CHECK(b.total_bytes() == uint64_t(n) * blockSize);
    KYT_FUZZ_CHECK(b.block_data_.get_max() >= b.total_bytes());
    for (uint32_t i = 0; i < n; ++i) {
        KYT_FUZZ_CHECK(b.block_sizes_[i] == blockSize);
        KYT_FUZZ_CHECK(!b.compressed_.test(i));
    }
    const bool inside = b.start_block() < kBlockCount && n <= kBlockCount - b.start_block();
    KYT_FUZZ_CHECK(writer.validate_block_stream(b).empty() == inside);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const uint32_t blockSize = kBlockSizes[data[1] & 3];
    static transform_zlib_or_qlz_decompress* decompressors[4] = {};
    transform_zlib_or_qlz_decompress*& decompressor = decompressors[data[1] & 3];
    if (!decompressor) {
        decompressor = new transform_zlib_or_qlz_decompress(blockSize);
        decompressor->initialize_thread();
    }

    boost::asio::io_context io;
    PieceSource source(io, data + 2, size - 2, piece);
    async_service_read_bmr_net reader(io, source, false, blockSize, kBlockCount, UINT64_MAX);
    async_service_write_baremetal writer(
        io,
        boost::iostreams::file_descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC), boost::iostreams::close_handle),
        kBlockCount, UINT64_MAX, blockSize);

    uint64_t forwarded = 0;
    while (reader.status() == AsyncEndpointReady) {
        auto batch = std::make_shared<block_stream>();
        int calls = 0;
        boost::system::error_code error;
        reader.async_read_blocks(batch, [&](const boost::system::error_code& e, std::size_t) {
            ++calls;
            error = e;
        });
        io.restart();
        while (calls == 0 && io.run_one()) {
        }
        KYT_FUZZ_CHECK(calls == 1);
        if (error) {
            KYT_FUZZ_CHECK(reader.status() == AsyncEndpointFailed);
            KYT_FUZZ_CHECK(!reader.error_detail().empty());
            break;
        }
        const block_stream& b = *batch;
        const uint32_t n = static_cast<uint32_t>(b.num_blocks());
        forwarded += n;
        KYT_FUZZ_CHECK(reader.blocks_forwarded() == forwarded);
        if (n == 0) {
            KYT_FUZZ_CHECK(reader.status() == AsyncEndpointDone);
            break;
        }
        // What the decompressor relies on.
        KYT_FUZZ_CHECK(uint64_t(n) * blockSize <= async_service_read_bmr_net::kMaxBatchBytes);
        KYT_FUZZ_CHECK(b.start_block() + (n - 1) >= b.start_block());
        KYT_FUZZ_CHECK(b.total_bytes() > 0 && b.block_data_.get_used() == b.total_bytes());
        KYT_FUZZ_CHECK(b.compressed_.size() == n && b.compressed_type_.size() == n && b.enabled_.size() == n);
        KYT_FUZZ_CHECK(b.md5_given_.size() == 0 || (b.md5_given_.size() == n && b.md5_data_.get_max() == 16u * n));
        decompressor->transform(batch);
        CheckDecoded(b, blockSize, writer);
    }
    return 0;
}

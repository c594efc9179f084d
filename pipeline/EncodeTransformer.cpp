/*
 * Three stages rewrite a batch in turn on the worker thread that calls transform(). Blocks lie
 * packed one behind another and are found by adding up block_sizes_, so a stage that changes the
 * data must replace the sizes with it. Compression and encryption write into the thread's scratch
 * buffer and then swap it with the batch's buffer, which becomes the scratch for the next stage or
 * batch. All three take their tools from a per-thread context, so initialize_thread() must have
 * run on that thread first.
 */
#include "pipeline/EncodeTransformer.h"

#include <cstring>
#include <stdexcept>

#include "channel/OpenSslUtil.h"
#include "common/Exceptions.h"
#include "pipeline/QuickLZ.h"
#include "pipeline/Verify.h"

// The cipher context exists only when a key was given; do_encryption checks for it before use.
struct async_encode_transformer::thread_context {
    block_compressor compressor_;
    shared_buffer scratch_;
    md5_digester md5_;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> encryption_ctx_{nullptr, &EVP_CIPHER_CTX_free};

    thread_context(async::options::CompressionAlgorithm algorithm, int level, bool encrypt)
        : compressor_(make_compressor(algorithm, level)) {
        if (encrypt) {
            encryption_ctx_.reset(EVP_CIPHER_CTX_new());
            if (!encryption_ctx_) throw std::bad_alloc();
        }
    }

    // Makes the scratch hold at least `demand` bytes (a larger one stays) and empties it.
    void reserve_scratch(uint64_t demand) {
        // Growing replaces the buffer without copying, so this must come before any output is
        // written. After a swap the scratch is a former batch buffer of another size, which is why
        // each stage asks again.
        if (scratch_.get_max() < demand) scratch_ = make_aligned_buffer(demand, 64);
        scratch_.set_used(0);
    }
};

static_assert(block_encode_room >= QLZ_MAX_OVERHEAD, "the output window must hold QuickLZ's worst case");

namespace {

// There is one context per thread, not per transformer object: a second initialize_thread() on the
// same thread replaces the first context.
thread_local async_encode_transformer::thread_context* t_context = nullptr;

}  // namespace

async_encode_transformer::async_encode_transformer(async::options::CompressionAlgorithm algorithm, int level,
                                                   boost::shared_ptr<KeyMsg> key)
    : encryption_key_(std::move(key)), compression_algorithm_(algorithm), compression_level_(level) {
    switch (algorithm) {
        case async::options::CompressionNone:
        case async::options::CompressionQuickLZ: break;
        case async::options::CompressionZlib: {
            zlib_compressor probe(level);  // the level is checked and a stream can be made
            break;
        }
        default: throw std::invalid_argument("unknown compression algorithm");
    }
    if (encryption_key_) {
        // The output room per block is the IV's size: only the cipher's 8 bytes will do.
        if (encryption_key_->getIvSize() != KeyMsg::kIvSize || encryption_key_->getKeySize() == 0)
            throw std::invalid_argument("unusable encryption key");
        ossl::BlowfishCbc();
    }
}

async_encode_transformer::~async_encode_transformer() = default;

void async_encode_transformer::initialize_thread() {
    delete t_context;
    // Cleared before the new context is made: if its constructor throws, context() reports a
    // missing context instead of using a deleted one.
    t_context = nullptr;
    t_context = new thread_context(compression_algorithm_, compression_level_, bool(encryption_key_));
}

void async_encode_transformer::shutdown_thread() {
    delete t_context;
    t_context = nullptr;
}

async_encode_transformer::thread_context& async_encode_transformer::context() {
    if (t_context == nullptr) throw std::logic_error("transform on a thread without initialize_thread");
    return *t_context;
}

// The order matters: the sums must cover the raw bytes, and compression must come before
// encryption because encrypted bytes hardly shrink.
void async_encode_transformer::transform(asio_block_stream blocks) {
    do_md5(*blocks);
    do_compression(*blocks);
    do_encryption(*blocks);
}

void async_encode_transformer::do_md5(block_stream& blocks) {
    thread_context& ctx = context();
    const uint64_t n = blocks.num_blocks();
    // Sums are packed at 16 bytes per block, so the sum of block 3 starts at byte 48. Disabled
    // blocks get one too, which keeps the index plain.
    blocks.md5_data_.reset(16 * n);
    const unsigned char* in = blocks.block_data_.get();
    KYT_VERIFY(blocks.total_bytes() <= blocks.block_data_.get_max());
    for (uint64_t i = 0; i < n; ++i) {
        ctx.md5_.digest(in, blocks.block_sizes_[i], blocks.md5_data_.get() + 16 * i);
        in += blocks.block_sizes_[i];
    }
    blocks.md5_data_.set_used(16 * n);
}

void async_encode_transformer::do_compression(block_stream& blocks) {
    thread_context& ctx = context();
    // Without compression every block stays raw where it is (no copy).
    if (std::holds_alternative<null_compressor>(ctx.compressor_)) {
        blocks.compressed_.reset(static_cast<uint32_t>(blocks.num_blocks()));
        return;
    }
    const uint64_t n = blocks.num_blocks();
    const uint64_t total = blocks.total_bytes();
    KYT_VERIFY(total <= blocks.block_data_.get_max());
    // Room for the worst case, in which every block fills its whole window. Three blocks of 4096
    // bytes need 12288 bytes plus three times the room.
    ctx.reserve_scratch(total + block_encode_room * n);

    std::vector<uint32_t> sizes(n);
    basic_bitset compressed(static_cast<uint32_t>(n));
    const unsigned char* in = blocks.block_data_.get();
    unsigned char* out = ctx.scratch_.get();
    uint64_t offset = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const std::size_t size = blocks.block_sizes_[i];
        // Windows follow the stored sizes, not the raw ones: if the first block of 4096 bytes
        // shrinks to 1000, the second is written from byte 1000 on.
        unsigned char* window = out + offset;
        std::size_t stored = 0;
        const bool shrunk = std::visit(
            [&](auto& c) { return c.compress(in, size, window, size + block_encode_room, stored); }, ctx.compressor_);
        // A block that did not shrink is stored raw over whatever the attempt left in the window,
        // and its cleared mark tells the reader not to decompress it.
        if (!shrunk) {
            std::memcpy(window, in, size);
            stored = size;
        }
        compressed.set(static_cast<uint32_t>(i), shrunk);
        sizes[i] = static_cast<uint32_t>(stored);
        offset += stored;
        in += size;
    }
    // The used size belongs to the buffer, so it is set before the swap carries both into the
    // batch.
    ctx.scratch_.set_used(offset);
    std::swap(blocks.block_data_, ctx.scratch_);
    blocks.block_sizes_.swap(sizes);
    blocks.compressed_ = compressed;
}

void async_encode_transformer::do_encryption(block_stream& blocks) {
    if (!encryption_key_) return;
    thread_context& ctx = context();
    KYT_VERIFY(encryption_key_ && ctx.encryption_ctx_);
    EVP_CIPHER_CTX* cipher = ctx.encryption_ctx_.get();
    const std::string key = encryption_key_->getKey();
    const std::string iv = encryption_key_->getIv();
    // Blowfish takes keys of varying length, so the cipher is chosen first, then the key length is
    // set, and only then are key and IV loaded.
    if (EVP_EncryptInit_ex(cipher, ossl::BlowfishCbc(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(cipher, static_cast<int>(key.size())) != 1 ||
        EVP_EncryptInit_ex(cipher, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        throw AgentException("error in encrypt init", "do_encryption", __LINE__);

    const uint64_t n = blocks.num_blocks();
    const uint64_t iv_size = iv.size();
    uint64_t demand = 0;
    // Padding adds 1 to 8 bytes per block, and the constructor has made sure that the IV size is
    // 8. A block of 4096 bytes becomes 4104, one of 1001 becomes 1008.
    for (uint64_t i = 0; i < n; ++i) demand += iv_size + blocks.block_sizes_[i];
    ctx.reserve_scratch(demand);

    const unsigned char* in = blocks.block_data_.get();
    std::vector<uint32_t> sizes(n);
    for (uint64_t i = 0; i < n; ++i) {
        const int size = static_cast<int>(blocks.block_sizes_[i]);
        unsigned char* out = ctx.scratch_.get_output();
        int updated = 0, finished = 0;
        if (EVP_EncryptUpdate(cipher, out, &updated, in, size) != 1)
            throw AgentException("error in encrypt update", "do_encryption", __LINE__);
        if (static_cast<uint64_t>(updated) > iv_size + size)
            throw AgentException("encrypted data larger than expected", "do_encryption", __LINE__);
        if (EVP_EncryptFinal_ex(cipher, out + updated, &finished) != 1)
            throw AgentException("error in encrypt update", "do_encryption", __LINE__);
        // For 1001 bytes the update yields 1000 and the final call the last 8, which stays within
        // the 1009 allowed.
        const uint64_t produced = static_cast<uint64_t>(updated) + finished;
        if (produced > iv_size + size)
            throw AgentException("encrypted data larger than expected", "do_encryption", __LINE__);
        sizes[i] = static_cast<uint32_t>(produced);
        ctx.scratch_.add_used(produced);
        in += size;
    }
    // The compression marks stay as they are: they describe the bytes under the encryption, so a
    // reader decrypts first and then decompresses.
    std::swap(blocks.block_data_, ctx.scratch_);
    blocks.block_sizes_.swap(sizes);
}

// async_encode_transformer: prepares read batches for the backup server on the transform
// service's worker threads: the MD5 of every raw block, then compression of every block that
// shrinks, then (only when a session key is given) Blowfish-CBC encryption of the stored bytes.
// Each worker has its own compressor, digest and cipher contexts and scratch buffer.
#pragma once

#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>

#include "channel/KeyMsg.h"
#include "pipeline/Compressors.h"
#include "pipeline/Md5.h"
#include "pipeline/PipelineServices.h"

class async_encode_transformer : public async_transformer {
public:
    struct thread_context;

    // Checks everything a worker will need before any worker starts: throws
    // std::invalid_argument for an unknown algorithm or a zlib level outside -1..9, and
    // AgentException when a key is given and Blowfish is not available.
    async_encode_transformer(async::options::CompressionAlgorithm algorithm, int level,
                             boost::shared_ptr<KeyMsg> key = boost::shared_ptr<KeyMsg>());
    ~async_encode_transformer() override;

    void initialize_thread() override;
    void shutdown_thread() override;
    // Runs on a thread on which initialize_thread has run.
    void transform(asio_block_stream blocks) override;

    void do_md5(block_stream& blocks);
    void do_compression(block_stream& blocks);
    void do_encryption(block_stream& blocks);

private:
    thread_context& context();

    boost::shared_ptr<KeyMsg> encryption_key_;
    async::options::CompressionAlgorithm compression_algorithm_;
    int compression_level_;
};

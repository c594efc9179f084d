// restore_chain: the block pipeline of a bare-metal restore, put together for one transfer:
// network reader (from a byte source) -> decompressor threads -> device writer, driven by
// async_backup on the caller's event loop. When the writer gives up, the reader's wait for
// more bytes is ended too.
#pragma once

#include <cstdint>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/noncopyable.hpp>

#include "pipeline/BareMetalWriter.h"
#include "pipeline/BmrNetReader.h"
#include "pipeline/DecompressTransformer.h"
#include "pipeline/TransformService.h"
#include "pipeline/TransformationSequence.h"

class restore_chain : private boost::noncopyable {
public:
    // Blocks 0 .. block_count - 1 of `device` (a duplicate is used) may be written; the
    // transfer ends once `alloc_count` blocks are on it or a message ends the stream.
    restore_chain(boost::asio::io_context& io, async_input_source& source,
                  const boost::iostreams::file_descriptor& device, bool encrypted, uint32_t block_size,
                  uint64_t block_count, uint64_t alloc_count, uint32_t threads = 4);

    // Runs the transfer to its end on the loop. Answers why it failed (empty: every block
    // that came is on the device, not yet synced). Throws what a handler threw (shutdown).
    std::string run();

    const async_service_read_bmr_net& reader() const { return reader_; }
    const async_service_write_baremetal& writer() const { return writer_; }
    const transform_zlib_or_qlz_decompress& decompressor() const { return decompressor_; }

private:
    boost::asio::io_context& io_;
    async_service_read_bmr_net reader_;
    transform_zlib_or_qlz_decompress decompressor_;
    async_transformation_sequence sequence_;
    async_service_transform workers_;
    async_service_write_baremetal writer_;
};

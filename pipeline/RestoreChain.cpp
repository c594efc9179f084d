#include "pipeline/RestoreChain.h"

#include "pipeline/AsyncBackup.h"

restore_chain::restore_chain(boost::asio::io_context& io, async_input_source& source,
                             const boost::iostreams::file_descriptor& device, bool encrypted, uint32_t block_size,
                             uint64_t block_count, uint64_t alloc_count, uint32_t threads)
    : io_(io),
      reader_(io, source, encrypted, block_size, block_count, alloc_count),
      decompressor_(block_size),
      sequence_{&decompressor_},
      workers_(io, sequence_, threads),
      writer_(io, device, block_count, alloc_count, block_size) {
    // A writer that gives up needs no more blocks: end the socket read that waits for them.
    writer_.on_failure([this] { reader_.cancel(); });
}

std::string restore_chain::run() {
    {
        async_backup driver(io_, reader_, workers_, writer_);
        driver.run();
    }
    // The first cause, not its consequences (a refused batch, a cancelled read).
    if (decompressor_.failed()) return decompressor_.first_failure();
    const bool writer_cancelled = writer_.error() == boost::asio::error::operation_aborted;
    if (writer_.error() && !writer_cancelled) return writer_.error_detail();
    if (reader_.error()) return reader_.error_detail();
    if (writer_.error()) return writer_.error_detail();
    return std::string();
}

/*
 * Wires the backup services onto the socket's io_context, runs the driver to its end and turns the
 * end states of reader and writer into exceptions. A later stage holds references to earlier ones,
 * so the order of construction matters. What a handler throws leaves through driver.run(); a
 * failure that shows only in a status is caught by the checks after it.
 */
#include "pipeline/BackupPipeline.h"

#include <algorithm>

#include "common/Exceptions.h"
#include "pipeline/AsyncBackup.h"
#include "pipeline/DiskReader.h"
#include "pipeline/EncodeTransformer.h"
#include "pipeline/NetworkWriter.h"
#include "pipeline/QueueingOutputService.h"
#include "pipeline/TransformService.h"

uint32_t encoder_threads(bool has_limit, int32_t limit, uint32_t cores) {
    // A core count of 0 is taken as 1, so the result is never 0.
    cores = std::max<uint32_t>(cores, 1);
    if (!has_limit || limit == 0) return cores;
    if (limit > 0) return std::min<uint32_t>(static_cast<uint32_t>(limit), cores);
    // Negated in 64 bits because the magnitude of INT32_MIN does not fit in 32. With 8 cores, a
    // limit of -2 gives 6 threads, and -8 or lower gives 1.
    const uint64_t less = static_cast<uint64_t>(-static_cast<int64_t>(limit));
    return less >= cores ? 1 : static_cast<uint32_t>(cores - less);
}

void run_backup_pipeline(boost::asio::ip::tcp::socket& socket, const MapBitmap& send_set,
                         const boost::iostreams::file_descriptor& device, uint32_t block_size, uint64_t block_count,
                         const backup_pipeline_settings& settings, bool* answer_cut) {
    // Holds only for a socket whose executor belongs to an io_context.
    auto& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
    const uint64_t to_send = send_set.CountDirty();

    // Built in order, destroyed in reverse: the driver first, the transformer last.
    async_encode_transformer encoder(settings.algorithm, settings.level);
    async_service_read_disk reader(io, send_set, device, block_size, block_count, settings.max_reads,
                                   settings.max_bytes_per_read, settings.trace_after, settings.disk_rate_limit);
    async_service_transform transform(io, encoder, settings.threads);
    async_service_write_network writer(io, socket, send_set, block_count, to_send, settings.md5_scan,
                                       settings.trace_after, settings.network_rate_limit);
    // The destructor reports on a throw from run() too. Declared after writer, it is destroyed
    // while writer still exists.
    struct AnswerCut {
        const async_service_write_network& writer;
        bool* out;
        ~AnswerCut() {
            if (out) *out = writer.answer_cut();
        }
    } report{writer, answer_cut};
    async_queueing_output_service queue(io, writer, settings.queue_depth);
    async_backup driver(io, reader, transform, queue, settings.trace_after);
    driver.run();

    // Checked before the writer, since a failed read also leaves the stream short and the device
    // error is the cause to report.
    if (reader.status() == AsyncEndpointFailed)
        throw AgentException("The block stream failed: reading the device failed (" + reader.error().message() +
                             ")");
    if (writer.status() != AsyncEndpointDone)
        throw AgentException("The block stream failed: " + std::to_string(writer.blocks_processed()) + " of " +
                             std::to_string(to_send) + " blocks were sent");
}

// The block backup's chain on the connection's socket: disk reader → encoder pool (MD5,
// compression) → write queue → network writer, driven by async_backup on the socket's event
// loop. run_backup_pipeline builds it, runs it to the end and tears it down in order.
#pragma once

#include <cstdint>
#include <boost/asio/ip/tcp.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "engine/MapBitmap.h"
#include "pipeline/Compressors.h"
#include "pipeline/PipelineTrace.h"

struct backup_pipeline_settings {
    async::options::CompressionAlgorithm algorithm = async::options::CompressionNone;
    int level = 0;                    // zlib level, -1..9
    uint32_t threads = 1;             // encoder threads
    uint64_t disk_rate_limit = 0;     // bytes per second, 0: none
    uint64_t network_rate_limit = 0;  // bytes per second, 0: none
    bool md5_scan = false;            // leave out the blocks whose MD5 the server holds
    trace_option trace_after;         // AsioTraceAfter
    uint32_t max_reads = 4;
    uint32_t max_bytes_per_read = 65536;
    uint64_t queue_depth = 10;
};

// Encoder threads for a request's thread limit: the cores when absent or 0, the smaller of
// the limit and the cores when positive, the cores less the limit's magnitude (at least 1)
// when negative.
uint32_t encoder_threads(bool has_limit, int32_t limit, uint32_t cores);

// Sends every block of `send_set` (blocks below block_count; the map must not change meanwhile)
// read from `device` as BlockDataStream frames, with BackupProgress, on `socket`. Returns only
// when every block was processed and the end-of-stream message was written. Throws
// std::invalid_argument for bad settings before anything runs; boost::system::system_error
// for a lost connection; AgentException for a failed device read, an MD5 exchange the server
// broke, or an incomplete stream; the worker's exception for a failed encoding;
// ShutdownException at shutdown. `answer_cut`, when given, is set when it ends with an MD5
// answer of the server not read to its end (the rest of it is still on the connection).
void run_backup_pipeline(boost::asio::ip::tcp::socket& socket, const MapBitmap& send_set,
                         const boost::iostreams::file_descriptor& device, uint32_t block_size, uint64_t block_count,
                         const backup_pipeline_settings& settings, bool* answer_cut = nullptr);

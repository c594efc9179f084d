/*
 * Both trace_batch forms check the threshold first and then share one writer, so a batch that is
 * not traced builds no log line.
 */
#include "pipeline/PipelineTrace.h"

#include <thread>

#include "logging/LogStreams.h"
#include "pipeline/BlockStream.h"

// Only the first block counts: with a threshold of 5000, a batch of blocks 4990 to 5010 is not
// traced.
bool trace_enabled(const trace_option& after, uint64_t first_block) {
    return after && g_IsInDebugMode && *after <= first_block;
}

namespace {

// The callers pass bytes and error together or both null, since error is dereferenced whenever
// bytes is set.
void write_trace(const char* stage, const block_stream& blocks, const std::size_t* bytes,
                 const boost::system::error_code* error) {
    LogLine line(logdebugXXX);
    line << "TID: " << std::this_thread::get_id() << stage << blocks.start_block() << ", " << blocks.end_block()
         << "|" << blocks.num_blocks() << "]";
    if (bytes) line << ".  bytes=" << *bytes << ", error=" << error->value();
}

}  // namespace

void trace_batch(const trace_option& after, const char* stage, const block_stream& blocks) {
    if (trace_enabled(after, blocks.start_block())) write_trace(stage, blocks, nullptr, nullptr);
}

void trace_batch(const trace_option& after, const char* stage, const block_stream& blocks, std::size_t bytes,
                 const boost::system::error_code& error) {
    if (trace_enabled(after, blocks.start_block())) write_trace(stage, blocks, &bytes, &error);
}

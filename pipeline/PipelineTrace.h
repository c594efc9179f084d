// Trace lines of the block transfer (configuration key AsioTraceAfter): written at debug level,
// in debug mode, for batches whose first block is at or above the configured block number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

class block_stream;

typedef boost::optional<unsigned long> trace_option;

bool trace_enabled(const trace_option& after, uint64_t first_block);

// "TID: <thread>" + stage + "<first>, <last>|<count>]", then, in the second form,
// ".  bytes=<bytes>, error=<code>".
void trace_batch(const trace_option& after, const char* stage, const block_stream& blocks);
void trace_batch(const trace_option& after, const char* stage, const block_stream& blocks, std::size_t bytes,
                 const boost::system::error_code& error);

// Error codes of the bare-metal restore chain's own failures: block messages the network
// reader refuses and batches the device writer refuses. Boost error codes, so that they
// travel through the pipeline's handlers like system errors.
#pragma once

#include <boost/system/error_code.hpp>

enum class restore_errc {
    malformed_message = 1,  // a block message the reader cannot take (see the reader's detail)
    frame_too_large,        // a frame longer than the reader accepts
    batch_not_decoded,      // a batch still compressed, of the wrong size, or refused by the decompressor
    beyond_device,          // a batch reaching past the restored extent
    short_write,            // the device took fewer bytes than were written, without an error
};

const boost::system::error_category& restore_category();

inline boost::system::error_code make_error_code(restore_errc e) {
    return boost::system::error_code(static_cast<int>(e), restore_category());
}

namespace boost {
namespace system {
template <>
struct is_error_code_enum<restore_errc> : std::true_type {};
}  // namespace system
}  // namespace boost

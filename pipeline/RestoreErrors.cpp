/*
 * Gives the restore chain's failures a Boost error category, so that an error_code made from a
 * restore_errc carries readable text.
 */
#include "pipeline/RestoreErrors.h"

#include <string>

namespace {

class restore_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "restore"; }
    std::string message(int value) const override {
        switch (static_cast<restore_errc>(value)) {
            case restore_errc::malformed_message:
                return "malformed block message";
            case restore_errc::frame_too_large:
                return "block message frame too large";
            case restore_errc::batch_not_decoded:
                return "blocks not decoded";
            case restore_errc::beyond_device:
                return "blocks beyond the restored extent";
            case restore_errc::short_write:
                return "short write";
        }
        // Reached by numbers outside the enum, which an error_code can still carry: 9 gives
        // "restore error 9".
        return "restore error " + std::to_string(value);
    }
};

}  // namespace

const boost::system::error_category& restore_category() {
    // One object serves all callers, because Boost tells categories apart by identity.
    static const restore_category_impl category;
    return category;
}

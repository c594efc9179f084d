// FileRestoreRequest: serves the server's file restore exchange. After REQUEST_OK each
// FileInfo starts one item (answered with a FileRestoreStatus), FileData carries the content
// of the file being written, and the server's REQUEST_FINISHED ends the exchange.
#pragma once

#include <memory>
#include <string>
#include <boost/optional.hpp>

#include "requests/Request.h"
#include "requests/filerestore/FileRestoreMethod.h"

namespace larkspan { namespace common { namespace filerestore {

class FileRestoreRequest : public Request {
public:
    explicit FileRestoreRequest(AuthenticatedSocketStream& stream);
    ~FileRestoreRequest() override;

    // Runs the whole exchange. A failure that ends it is answered with REQUEST_ERROR and not
    // thrown on (unless sending that answer fails too).
    void execute(const net::FileRestoreRequest& request);

private:
    void exchange(const net::FileRestoreRequest& request);
    // Builds and begins one item; answers the failure's text, nothing on success.
    boost::optional<std::string> beginItem(const net::FileInfo& info);

    std::unique_ptr<file_restore_method> m_method;
};

}}}  // namespace larkspan::common::filerestore

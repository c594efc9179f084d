/*
 * Receives messages in a loop and passes items and file content to the restore method held in
 * m_method. Failures have two levels: one raised while an item is built or begun is caught in
 * beginItem, answered with FI_ERROR, and the loop goes on; one that escapes exchange ends the
 * whole restore in execute, which abandons the method and answers REQUEST_ERROR.
 */
#include "requests/filerestore/FileRestoreRequest.h"

#include <sstream>

#include "common/PathConvert.h"
#include "logging/LogStreams.h"
#include "pipeline/AsyncBackup.h"
#include "requests/filerestore/RateTimer.h"
#include "requests/filerestore/SingleFileRestoreMethod.h"

namespace larkspan { namespace common { namespace filerestore {

namespace {

// The count of 5 passed along with this table must match its length, since the formatter indexes
// up to count - 1.
const char* const kByteUnits[] = {"B", "KB", "MB", "GB", "TB"};

std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

}  // namespace

FileRestoreRequest::FileRestoreRequest(AuthenticatedSocketStream& stream) : Request(stream) {}

FileRestoreRequest::~FileRestoreRequest() = default;

void FileRestoreRequest::execute(const net::FileRestoreRequest& request) {
    try {
        exchange(request);
        return;
    } catch (...) {
        LOG_ERROR << "File restore failure: " << failureText(std::current_exception());
    }
    if (m_method) {
        m_method->abandon();
        // The server's items and data follow its request until its REQUEST_FINISHED: the rest
        // is not read, and the connection ends after the answer.
        m_stream.AbandonInput();
    }
    sendCommandResponseRequestError();
}

void FileRestoreRequest::exchange(const net::FileRestoreRequest& request) {
    // Built before REQUEST_OK is sent, so a failure here is answered with REQUEST_ERROR alone.
    m_method.reset(new single_file_restore_method(larkspan::framework::ConvertToPath(request.base_location()),
                                                  request.overwrite_existing()));

    boost::shared_ptr<net::MasterMessage> reply = m_stream.CreateMessage();
    net::FileRestoreStatus* status = reply->mutable_file_restore_status();
    rate_timer total;
    rate_timer socket;
    sendCommandResponseRequestOK();

    for (bool finished = false; !finished;) {
        if (async_backup::pfn_check_shutdown) async_backup::pfn_check_shutdown();
        boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
        // socket restarts here and leaves out the handling of the previous message, while total is
        // never restarted and its intervals join: 30 ms of handling, then 10 ms of receiving, add
        // 10 to socket and 40 to total.
        socket.checkpoint_start();
        const bool parsed = m_stream.Receive(message);
        const unsigned long size = parsed ? static_cast<unsigned long>(message->ByteSizeLong()) : 0;
        socket.checkpoint_end(size);
        total.checkpoint_end(size);
        if (!parsed) {
            // Nothing of a frame that did not parse is used.
            LOG_WARN << "File restore: ignoring a received message that did not parse";
            continue;
        }

        if (message->has_command_response()) {
            finished = message->command_response().response() == net::CommandResponse::REQUEST_FINISHED;
        } else if (message->has_file_info()) {
            const boost::optional<std::string> error = beginItem(message->file_info());
            if (!error) {
                status->set_status(net::FI_SUCCESS);
                // One reply object serves every item, so an earlier item's error text would
                // otherwise go out with this success.
                status->clear_error_msg();
            } else {
                status->set_status(net::FI_ERROR);
                status->set_error_msg(*error);
            }
            m_stream.Send(reply);
        } else if (message->has_file_data()) {
            const net::FileData& data = message->file_data();
            // Content goes before the end mark because one message may carry both. A throw from
            // either call ends the exchange, unlike a failed begin.
            if (!data.data().empty()) m_method->data(data.file_id(), data.data());
            if (data.is_end()) m_method->end(data.file_id());
        }
    }
    m_method->finish();

    LOG_DEBUG << rate_time_formatter(socket, "Socket Throughput", kByteUnits, 5, 1024) << "\n"
              << rate_time_formatter(total, "Total Throughput", kByteUnits, 5, 1024);
}

boost::optional<std::string> FileRestoreRequest::beginItem(const net::FileInfo& info) {
    try {
        const file_restore_item item(info);
        // The item lives only for this call, so the method must copy whatever it needs later.
        m_method->begin(info.file_id(), item);
        return boost::none;
    } catch (...) {
        const std::string text = failureText(std::current_exception());
        LOG_ERROR << "File restore failure: " << text;
        return text;
    }
}

}}}  // namespace larkspan::common::filerestore

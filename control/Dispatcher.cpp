// The dispatcher: runs each received server request on its connection thread.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "channel/AsioSocketStream.h"
#include "control/Listener.h"
#include "logging/LogStreams.h"
#include "requests/BackupRequest.h"
#include "requests/BmrPostRestoreRequest.h"
#include "requests/BmrRequest.h"
#include "requests/DeviceDiscovery.h"
#include "requests/FileListRequest.h"
#include "requests/SectorBackupRequest.h"
#include "requests/SectorRestoreRequest.h"
#include "requests/UpdatePartitionTableRequest.h"
#include "requests/filerestore/FileRestoreRequest.h"
#include "requests/mysql/MySQLRestoreRequest.h"

namespace {

// Runs one request with its handler on the connection.
template <class Handler, class M>
void run(AsioSocketStream& stream, const char* debugLine, const M& request) {
    LOG_DEBUG << debugLine;
    Handler handler(stream);
    Request::ExecuteRequest(handler, request);
}

}  // namespace

// The fields are tested in this order and the first one present wins: a message holding both a
// backup request and a BMR request runs the backup alone. The handler finishes before this
// returns, so a long restore keeps its connection thread busy throughout. Exceptions from a
// handler are not caught here and reach the caller.
void accept_handler::dispatch_message(AsioSocketStream& stream, net::MasterMessage& m) {
    if (m.has_backup_request()) {
        run<BackupRequest>(stream, "Executing backup request...", m.backup_request());
    } else if (m.has_devices_request()) {
        run<DeviceDiscovery>(stream, "Executing get device list request...", m.devices_request());
    } else if (m.has_file_list_request()) {
        run<FileListRequest>(stream, "Executing file list request...", m.file_list_request());
    } else if (m.has_file_restore_request()) {
        run<larkspan::common::filerestore::FileRestoreRequest>(stream, "Executing file restore request...",
                                                               m.file_restore_request());
    } else if (m.has_mysql_start_restore_request()) {
        // The two MySQL requests have methods of their own instead of going through run, because
        // they share m_mysqlInstances and send a reply built from the handler's outcome.
        mysql_start_restore(stream, m.mysql_start_restore_request());
    } else if (m.has_mysql_finish_restore_request()) {
        mysql_finish_restore(stream, m.mysql_finish_restore_request());
    } else if (m.has_bmr_request()) {
        run<bmr_request>(stream, "Executing Bare Metal Restore request...", m.bmr_request());
    } else if (m.has_bmr_post_restore_request()) {
        run<BmrPostRestoreRequest>(stream, "Executing Post-BMR Request...", m.bmr_post_restore_request());
    } else if (m.has_sector_backup_request()) {
        run<SectorBackupRequest>(stream, "Executing Partition Table Backup request...", m.sector_backup_request());
    } else if (m.has_sector_restore_request()) {
        run<SectorRestoreRequest>(stream, "Executing Partition Table Restore request...", m.sector_restore_request());
    } else if (m.has_update_partitions_request()) {
        run<UpdatePartitionTableRequest>(stream, "Executing Update Partition Table request...",
                                         m.update_partitions_request());
    }
    // Anything else (a status, a data message outside a request) is ignored.
}

// First half of a MySQL restore. It runs the request, records the prepared server under a fresh
// UUID and sends that UUID back; mysql_finish_restore later uses it to find the server and stop
// it.
void accept_handler::mysql_start_restore(AsioSocketStream& stream, const net::MySQLStartRestoreRequest& request) {
    LOG_DEBUG << "Executing mysql_start_restore request...";
    larkspan::common::MySQLRestoreRequest handler(stream);
    Request::ExecuteRequest(handler, request);
    boost::shared_ptr<net::MasterMessage> reply = stream.CreateMessage();
    // Readiness is asked after ExecuteRequest has returned, since it is the outcome of that run.
    if (handler.instance_is_ready()) {
        const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
        // The record carries the mysqld handle out of the handler, which is destroyed when this
        // method returns. Without it a later request on another connection could not stop the
        // server.
        larkspan::common::MySQLInstance instance(uuid, request.username(), request.password(),
                                                 int(request.new_port()), request.data_dir(), request.base_dir(),
                                                 request.tmp_dir(), handler.get_mysqld_handle());
        {
            // Connection threads share the list. The record goes in before the reply is sent, so a
            // finish request quoting the new UUID cannot arrive ahead of its record.
            boost::mutex::scoped_lock lock(m_mysqlMutex);
            m_mysqlInstances.push_back(instance);
        }
        LOG_DEBUG << "successfully prepared mysql instance, uuid = " << uuid;
        reply->mutable_mysql_restore_ident()->set_uuid(uuid);
        reply->mutable_command_response()->set_response(net::CommandResponse::REQUEST_OK);
    } else {
        LOG_DEBUG << "failed to prepare mysql instance";
        reply->mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
    }
    // Success and failure both end here with one reply; a failed one carries no UUID, so there is
    // nothing to finish later.
    stream.Send(reply);
}

// Second half of a MySQL restore: finds the record by UUID, stops its server and reports the
// result. An unknown UUID gets REQUEST_ERROR and changes nothing.
void accept_handler::mysql_finish_restore(AsioSocketStream& stream, const net::MySQLFinishRestoreRequest& request) {
    LOG_DEBUG << "Executing mysql_finish_restore request...";
    boost::shared_ptr<net::MasterMessage> reply = stream.CreateMessage();
    net::CommandResponse* response = reply->mutable_command_response();
    const std::string& uuid = request.uuid();

    // Take the record out of the list while its server is stopped, so the list's lock is
    // not held meanwhile and a second finish of the same instance finds nothing.
    boost::optional<larkspan::common::MySQLInstance> instance;
    // Index the record had when it was taken out, kept for putting it back if the shutdown fails.
    std::size_t position = 0;
    {
        boost::mutex::scoped_lock lock(m_mysqlMutex);
        for (std::size_t i = 0; i < m_mysqlInstances.size(); ++i) {
            if (m_mysqlInstances[i].get_uuid() == uuid) {
                // The copy must come before the erase, which destroys the element in the list.
                instance = m_mysqlInstances[i];
                position = i;
                m_mysqlInstances.erase(m_mysqlInstances.begin() + long(i));
                // The erase shifts later elements down by one, so the scan must not go on with the
                // old index; UUIDs are random, so one match is enough.
                break;
            }
        }
    }
    if (!instance) {
        LOG_ERROR << "Server requested shutdown of secondary mysql instance, uuid = " << uuid
                  << ", but no such UUID exists";
        response->set_response(net::CommandResponse::REQUEST_ERROR);
    } else {
        try {
            instance->kill_and_shutdown();
            response->set_response(net::CommandResponse::REQUEST_OK);
        } catch (const std::exception& e) {
            LOG_ERROR << "An exception occurred while finishing a mysql restore: " << e.what();
            response->set_response(net::CommandResponse::REQUEST_ERROR);
            // A record whose shutdown failed stays in the list, where it was.
            boost::mutex::scoped_lock lock(m_mysqlMutex);
            // Other requests may have shortened the list meanwhile, so the index is capped. With
            // four records and position 3, taking this one leaves three; if two more finish during
            // the shutdown, one is left and min(3, 1) inserts at the end instead of past it.
            m_mysqlInstances.insert(m_mysqlInstances.begin() + long(std::min(position, m_mysqlInstances.size())),
                                    *instance);
        }
    }
    stream.Send(reply);
}

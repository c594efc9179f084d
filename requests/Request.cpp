/*
 * Sends the command responses through one private helper, and gives the calling thread a network
 * logger for the length of a scope. What logging itself throws is swallowed in
 * handleRequestException, which ExecuteRequest calls from its catch blocks, so that a failing log
 * line cannot escape the handler's wrapper.
 */
#include "requests/Request.h"

void Request::sendCommandResponse(net::CommandResponse::eResponse code, const char* debugLine) {
    LOG_DEBUG << debugLine;
    boost::shared_ptr<net::MasterMessage> reply = m_stream.CreateMessage();
    reply->mutable_command_response()->set_response(code);
    m_stream.Send(reply);
}

void Request::sendCommandResponseRequestOK() {
    sendCommandResponse(net::CommandResponse::REQUEST_OK, "sending command response request OK");
}

void Request::sendCommandResponseRefusedBusy() {
    sendCommandResponse(net::CommandResponse::REFUSED_BUSY, "sending command response refused BUSY");
}

void Request::sendCommandResponseRequestFinished() {
    sendCommandResponse(net::CommandResponse::REQUEST_FINISHED, "sending command response request FINISHED");
}

void Request::sendCommandResponseRequestError() {
    sendCommandResponse(net::CommandResponse::REQUEST_ERROR, "sending command response request ERROR");
}

void Request::handleRequestException(const std::string& text) {
    try {
        LOG_ERROR << text;
    } catch (...) {
    }
}

ScopedNetLogTarget::ScopedNetLogTarget(IProtoStream& stream) : m_target(new NetLogTarget(stream)) {
    EngineRegistration::Instance().set_thread_logger(m_target.get());
}

// Clears the raw pointer before m_target is destroyed, since members go after the destructor's
// body. The thread is left with no logger, not with one set earlier.
ScopedNetLogTarget::~ScopedNetLogTarget() { EngineRegistration::Instance().set_thread_logger(nullptr); }

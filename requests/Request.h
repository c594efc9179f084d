// Base of every server-request handler: holds the connection's stream, sends the four
// command responses, and runs a handler with its log lines forwarded to the server.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <boost/noncopyable.hpp>

#include "channel/AuthenticatedSocketStream.h"
#include "logging/EngineRegistration.h"
#include "logging/NetLogTarget.h"

class Request : private boost::noncopyable {
public:
    explicit Request(AuthenticatedSocketStream& stream) : m_stream(stream) {}
    virtual ~Request() = default;

    void sendCommandResponseRequestOK();
    void sendCommandResponseRefusedBusy();
    void sendCommandResponseRequestFinished();
    void sendCommandResponseRequestError();

    // Runs handler.execute(message); whatever it throws is logged and goes no further.
    template <class R, class M>
    static void ExecuteRequest(R& handler, const M& message);

    static void handleRequestException(const std::string& text);

protected:
    AuthenticatedSocketStream& m_stream;

private:
    void sendCommandResponse(net::CommandResponse::eResponse code, const char* debugLine);
};

// Installs a NetLogTarget on the calling thread for its lifetime.
class ScopedNetLogTarget : private boost::noncopyable {
public:
    explicit ScopedNetLogTarget(IProtoStream& stream);
    ~ScopedNetLogTarget();

private:
    std::unique_ptr<NetLogTarget> m_target;
};

template <class R, class M>
void Request::ExecuteRequest(R& handler, const M& message) {
    std::unique_ptr<ScopedNetLogTarget> target;
    try {
        target.reset(new ScopedNetLogTarget(static_cast<Request&>(handler).m_stream));
        handler.execute(message);
    } catch (const std::exception& e) {
        handleRequestException(std::string("An exception occurred during the request. ") + e.what());
    } catch (...) {
        handleRequestException("An unknown exception occurred during the request.");
    }
}

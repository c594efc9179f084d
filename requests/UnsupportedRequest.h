// Stands for a request handler this agent does not provide: the request fails as a failed
// handler does (REQUEST_ERROR and the wrapper's error line).
#pragma once

#include <stdexcept>
#include <string>

#include "requests/Request.h"

template <class M>
class UnsupportedRequest : public Request {
public:
    UnsupportedRequest(AuthenticatedSocketStream& stream, std::string kind, bool reply = true)
        : Request(stream), m_kind(std::move(kind)), m_reply(reply) {}

    void execute(const M&) {
        if (m_reply) sendCommandResponseRequestError();
        throw std::runtime_error("This agent does not support the " + m_kind + " request");
    }

private:
    std::string m_kind;
    bool m_reply;
};

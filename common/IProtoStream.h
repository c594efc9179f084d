// A connection's message stream: frames of net::MasterMessage over some byte transport,
// with messages taken from (and returned to) the stream's own message cache.
#pragma once

#include <string>
#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "protogen/master.pb.h"

class IProtoStream : private boost::noncopyable {
public:
    virtual ~IProtoStream() = default;

    // Writes one frame holding the message.
    virtual void Send(boost::shared_ptr<net::MasterMessage> message) = 0;
    // Reads one frame into the message; true when it parsed.
    virtual bool Receive(boost::shared_ptr<net::MasterMessage> message) = 0;
    virtual bool IsOpen() const = 0;
    // Write or read exactly `length` bytes, or throw.
    virtual void SendRawBytes(const unsigned char* data, unsigned long length) = 0;
    virtual void RecvRawBytes(unsigned char* data, unsigned long length) = 0;
    virtual std::string GetRemoteAddr() const = 0;
    // An empty message from the stream's cache; it goes back there when its last reference goes.
    virtual boost::shared_ptr<net::MasterMessage> CreateMessage() = 0;
};

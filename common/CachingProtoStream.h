// The framing layer of a message stream: each frame is a 4-byte big-endian length and one
// serialized net::MasterMessage. The byte transport is left to derived classes.
#pragma once

#include <cstdint>
#include <vector>
#include <boost/scoped_ptr.hpp>

#include "common/IProtoStream.h"
#include "common/MessageCache.h"

class CachingProtoStream : public IProtoStream {
public:
    static const uint32_t kSmallMessageLimit = 16384;
    static const uint32_t kLargeMessageLimit = 262144;

    // `locked`: a LockedMessageCache for streams whose messages move between threads.
    explicit CachingProtoStream(bool locked);
    ~CachingProtoStream() override;

    // Refuses (AgentException) a message that lacks a required field.
    void Send(boost::shared_ptr<net::MasterMessage> message) override;
    // Throws std::runtime_error for a frame over the receive limit (its body unread);
    // answers false for a body that does not parse. A frame whose body is not read whole
    // (over the limit, a failed read) abandons the input; once abandoned, Receive throws.
    bool Receive(boost::shared_ptr<net::MasterMessage> message) override;
    boost::shared_ptr<net::MasterMessage> CreateMessage() override;

    // Raises the receive limit from 16384 to 262144 bytes, for good.
    virtual void enableLargeMessageSize();

    // The input is no longer read in step with the server's frames: a request stopped reading
    // a stream before its end, or a frame read was cut. Nothing more may be read as requests;
    // the connection sends what it must and then ends (see AsioSocketStream::EndAfterAbandonedInput).
    void AbandonInput() { m_inputAbandoned = true; }
    bool InputAbandoned() const { return m_inputAbandoned; }

    uint32_t maxReceiveSize() const { return m_maxReceiveSize; }
    std::size_t frameBufferSize() const { return m_buffer.size(); }
    const MessageCache& messageCache() const { return *m_cache; }

private:
    uint32_t m_maxReceiveSize;
    bool m_inputAbandoned = false;
    std::vector<unsigned char> m_buffer;
    boost::scoped_ptr<MessageCache> m_cache;
};

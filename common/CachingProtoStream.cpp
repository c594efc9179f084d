#include "common/CachingProtoStream.h"

#include <climits>
#include <sstream>
#include <stdexcept>

#include "common/Exceptions.h"

const uint32_t CachingProtoStream::kSmallMessageLimit;
const uint32_t CachingProtoStream::kLargeMessageLimit;

CachingProtoStream::CachingProtoStream(bool locked)
    : m_maxReceiveSize(kSmallMessageLimit),
      m_buffer(kSmallMessageLimit, 0),
      m_cache(locked ? new LockedMessageCache() : new MessageCache()) {}

CachingProtoStream::~CachingProtoStream() = default;

void CachingProtoStream::Send(boost::shared_ptr<net::MasterMessage> message) {
    // protobuf aborts the process when asked to serialize an incomplete message.
    if (!message->IsInitialized()) {
        KYT_THROW(AgentException, "refusing to send incomplete protocol message, missing: " +
                                      message->InitializationErrorString());
    }
    const std::size_t n = message->ByteSizeLong();
    if (n > static_cast<std::size_t>(INT_MAX) - 4) {
        KYT_THROW(AgentException, "protocol message too large to send (" + std::to_string(n) + " bytes)");
    }
    if (m_buffer.size() < n + 4) m_buffer.resize(n + 4);
    m_buffer[0] = static_cast<unsigned char>(n >> 24);
    m_buffer[1] = static_cast<unsigned char>(n >> 16);
    m_buffer[2] = static_cast<unsigned char>(n >> 8);
    m_buffer[3] = static_cast<unsigned char>(n);
    if (!message->SerializeToArray(m_buffer.data() + 4, static_cast<int>(n))) {
        KYT_THROW(AgentException, "error serializing protocol message");
    }
    SendRawBytes(m_buffer.data(), n + 4);
}

bool CachingProtoStream::Receive(boost::shared_ptr<net::MasterMessage> message) {
    message->Clear();
    if (m_inputAbandoned) throw std::runtime_error("The connection's input was abandoned; nothing more is read from it");
    unsigned char header[4];
    RecvRawBytes(header, 4);
    // Once its length is known, a frame whose body is not read whole (over the limit, or the
    // read failed) leaves the rest of it unread: nothing after it is a frame of its own.
    struct CutGuard {
        bool& abandoned;
        bool whole = false;
        ~CutGuard() {
            if (!whole) abandoned = true;
        }
    } guard{m_inputAbandoned};
    const uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                       uint32_t(header[3]);
    if (n > m_maxReceiveSize) {
        std::ostringstream text;
        text << "Received network message of size ( " << std::dec << n << "/0x" << std::hex << n << " )"
             << " which is greater than maximum allowed size ( " << std::dec << m_maxReceiveSize << "/0x"
             << std::hex << m_maxReceiveSize << " )";
        throw std::runtime_error(text.str());
    }
    if (m_buffer.size() < n) m_buffer.resize(n);
    RecvRawBytes(m_buffer.data(), n);
    guard.whole = true;
    message->Clear();
    // The partial parse plus the explicit check gives the same answer as a full parse
    // without protobuf writing its complaint to stderr.
    if (message->ParsePartialFromArray(m_buffer.data(), static_cast<int>(n)) && message->IsInitialized()) return true;
    message->Clear();  // never leave half a message for a caller that ignores the answer
    return false;
}

boost::shared_ptr<net::MasterMessage> CachingProtoStream::CreateMessage() { return m_cache->CreateMessage(); }

void CachingProtoStream::enableLargeMessageSize() { m_maxReceiveSize = kLargeMessageLimit; }

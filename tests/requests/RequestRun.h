// Test helpers for request handlers on an in-memory connection: a connection whose input is
// scripted, running a handler through the request wrapper and sorting what it sent into data
// frames and log lines; and the options and logging that the handlers' tests start with.
// Header-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AgentOptions.h"
#include "logging/EngineRegistration.h"
#include "requests/Request.h"
#include "tests/support/MemoryAuthStream.h"
#include "tests/support/TestSupport.h"

namespace kyt { namespace test {

// A connection whose server side is scripted: frames to read are queued up front; reading
// past them fails as a closed connection does. Large frames are accepted, as on a connection
// that has been authenticated.
class ScriptedStream : public MemoryAuthStream {
public:
    ScriptedStream() { enableLargeMessageSize(); }
    void RecvRawBytes(unsigned char* data, unsigned long length) override {
        if (input.size() - pos < length) throw std::runtime_error("Connection reset by peer");
        input.copy(reinterpret_cast<char*>(data), length, pos);
        pos += length;
    }
    void FeedPayload(const std::string& payload) {
        const uint32_t n = uint32_t(payload.size());
        input += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
    }
    void Feed(const net::MasterMessage& m) { FeedPayload(m.SerializeAsString()); }
    std::string input;
    std::size_t pos = 0;
};

// A connection that shows each message it sends, once sent, to `onSent` (to act at that
// moment of the request).
class WatchedStream : public MemoryAuthStream {
public:
    explicit WatchedStream(std::function<void(const net::MasterMessage&)> onSent) : m_onSent(std::move(onSent)) {}
    void SendRawBytes(const unsigned char* data, unsigned long length) override {
        MemoryAuthStream::SendRawBytes(data, length);
        net::MasterMessage m;
        if (m.ParseFromArray(data + 4, int(length - 4))) m_onSent(m);
    }

private:
    std::function<void(const net::MasterMessage&)> m_onSent;
};

struct RequestAnswer {
    std::vector<net::MasterMessage> data;  // every frame but the log lines, in order
    std::vector<net::LogMessage> logs;

    // A line of that severity contains the text.
    bool HasLog(net::LogMessage::eSeverity severity, const std::string& text) const {
        for (const auto& l : logs) {
            if (l.severity() == severity && l.message().find(text) != std::string::npos) return true;
        }
        return false;
    }
    net::CommandResponse::eResponse last() const { return data.back().command_response().response(); }
};

// Builds the handler on the stream, runs it with the request and answers what it sent.
template <class Handler, class M>
RequestAnswer RunRequest(MemoryAuthStream& stream, const M& request) {
    Handler handler(stream);
    Request::ExecuteRequest(handler, request);
    RequestAnswer answer;
    for (const auto& f : stream.Frames()) {
        if (f.has_log_message()) {
            answer.logs.push_back(f.log_message());
        } else {
            answer.data.push_back(f);
        }
    }
    return answer;
}

// Options under a temporary installation base (kept for the process) and logging started;
// `debug` forms the debug lines too.
inline void StartRequestLogging(const std::string& tag, bool debug) {
    static std::vector<std::unique_ptr<TempDir>> bases;
    bases.emplace_back(new TempDir(tag));
    agentOpts.reset(new AgentOptions(bases.back()->path()));
    if (debug) agentOpts->enableDeveloperMode(true);
    testing::internal::CaptureStdout();
    EngineRegistration::Instance().InitializeLogging();
    testing::internal::GetCapturedStdout();
}

}}  // namespace kyt::test

// Frames on the wire: golden bytes, receive limits at their edges, unparsable frames,
// and refusal of incomplete messages.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/Exceptions.h"
#include "tests/channel/MemoryProtoStream.h"

namespace {

std::string ValidPayloadOfSize(std::size_t n) {
    // A log message whose text pads the serialized envelope to exactly n bytes.
    net::MasterMessage m;
    net::LogMessage* log = m.mutable_log_message();
    log->set_severity(net::LogMessage::Info);
    log->set_epoch_utc(1);
    std::size_t len = n;
    for (int round = 0; round < 16; ++round) {
        log->set_message(std::string(len, 'x'));
        const std::size_t size = m.ByteSizeLong();
        if (size == n) return m.SerializeAsString();
        len = size > n ? len - (size - n) : len + (n - size);
    }
    ADD_FAILURE() << "no payload of " << n << " bytes";
    return std::string();
}

TEST(Framing, SendWritesGoldenFramesInOneWrite) {
    MemoryProtoStream s;
    auto m = s.CreateMessage();
    m->mutable_devices_request();
    s.Send(m);
    m->Clear();
    m->mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
    s.Send(m);
    m->Clear();
    s.Send(m);
    EXPECT_EQ(std::string("\0\0\0\x02\x2a\x00" "\0\0\0\x04\x32\x02\x08\x04" "\0\0\0\0", 18), s.sent);
    EXPECT_EQ(3, s.sendCalls);
}

TEST(Framing, ReceiveParsesFramesBackToBack) {
    MemoryProtoStream s;
    s.Feed(std::string("\0\0\0\x04\x32\x02\x08\x03" "\0\0\0\0" "\0\0\0\x02\x2a\x00", 18));
    auto m = s.CreateMessage();
    ASSERT_TRUE(s.Receive(m));
    EXPECT_EQ(net::CommandResponse::REQUEST_FINISHED, m->command_response().response());
    ASSERT_TRUE(s.Receive(m));
    EXPECT_FALSE(m->has_command_response());
    EXPECT_EQ(0, m->ByteSizeLong());
    ASSERT_TRUE(s.Receive(m));
    EXPECT_TRUE(m->has_devices_request());
}

TEST(Framing, ReceiveLimitsHoldAtTheirEdges) {
    struct Case {
        bool large;
        uint32_t size;
        bool ok;
        const char* numbers;
    } cases[] = {
        {false, 16384, true, nullptr},
        {false, 16385, false, "( 16385/0x4001 ) which is greater than maximum allowed size ( 16384/0x4000 )"},
        {true, 262144, true, nullptr},
        {true, 262145, false, "( 262145/0x40001 ) which is greater than maximum allowed size ( 262144/0x40000 )"},
        {true, 300000, false, "( 300000/0x493e0 ) which is greater than maximum allowed size ( 262144/0x40000 )"},
        {true, 0xffffffffu, false, "( 4294967295/0xffffffff )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        MemoryProtoStream s;
        if (c.large) s.enableLargeMessageSize();
        auto m = s.CreateMessage();
        m->mutable_devices_request();
        if (c.ok) {
            const std::string payload = ValidPayloadOfSize(c.size);
            ASSERT_EQ(c.size, payload.size());
            s.Feed(MemoryProtoStream::Frame(payload));
            ASSERT_TRUE(s.Receive(m));
            EXPECT_EQ(c.size, m->ByteSizeLong());
            EXPECT_TRUE(m->has_log_message());
        } else {
            // Only the header is there: a refused frame must not try to read its body.
            s.Feed(std::string{char(c.size >> 24), char(c.size >> 16), char(c.size >> 8), char(c.size)});
            try {
                s.Receive(m);
                FAIL() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(0u, std::string(e.what()).find("Received network message of size ")) << e.what();
                EXPECT_NE(std::string::npos, std::string(e.what()).find(c.numbers)) << e.what();
            }
            EXPECT_EQ(4u, s.pos);
            EXPECT_FALSE(m->has_devices_request());  // cleared even though Receive threw
            EXPECT_LE(s.frameBufferSize(), 262144u);
        }
    }
}

TEST(Framing, UnparsableFrameAnswersFalseAndTheNextFrameStillReads) {
    MemoryProtoStream s;
    s.Feed(MemoryProtoStream::Frame("\xff\xff\xff"));                       // malformed
    s.Feed(MemoryProtoStream::Frame(std::string("\x32\x00", 2)));           // missing required field
    s.Feed(MemoryProtoStream::Frame(std::string("\x32\x02\x08\x05", 4)));   // unknown value in a required enum
    s.Feed(MemoryProtoStream::Frame(std::string("\x2a\x00", 2)));
    auto m = s.CreateMessage();
    EXPECT_FALSE(s.Receive(m));
    EXPECT_FALSE(s.Receive(m));
    EXPECT_FALSE(m->has_command_response());
    EXPECT_FALSE(s.Receive(m));
    ASSERT_TRUE(s.Receive(m));
    EXPECT_TRUE(m->has_devices_request());
}

// A frame whose body is not read whole leaves the rest of it on the connection: nothing after
// it may be read as a frame of its own. Whole frames, parsed or not, keep the stream in step;
// so does a read that fails before any byte of a frame (the connection is gone then anyway).
TEST(Framing, AFrameNotReadWholeAbandonsTheInputForGood) {
    struct Case {
        const char* name;
        std::string input;
        bool abandoned;
        bool more = true;  // a request frame follows
    } cases[] = {
        {"a frame over the limit", std::string("\x00\x00\x40\x01", 4) + std::string(100, 'x'), true},
        {"a body cut short", MemoryProtoStream::Frame(std::string("\x2a\x00", 2)).substr(0, 5), true, false},
        {"a body that does not parse", MemoryProtoStream::Frame("\xff\xff\xff"), false},
        {"no frame at all", std::string(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryProtoStream s;
        s.Feed(c.input);
        if (c.more) s.Feed(MemoryProtoStream::Frame(std::string("\x2a\x00", 2)));
        auto m = s.CreateMessage();
        try {
            s.Receive(m);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(c.abandoned, s.InputAbandoned());
        if (!c.abandoned) continue;
        const std::size_t pos = s.pos;
        EXPECT_THROW(s.Receive(m), std::runtime_error);
        EXPECT_EQ(pos, s.pos) << "nothing more is read";
        EXPECT_FALSE(m->has_devices_request());
        // Answers still go out.
        m->mutable_command_response()->set_response(net::CommandResponse::REQUEST_ERROR);
        s.Send(m);
        EXPECT_FALSE(s.sent.empty());
    }
}

TEST(Framing, SendRefusesIncompleteMessages) {
    MemoryProtoStream s;
    auto m = s.CreateMessage();
    m->mutable_command_response();  // required `response` missing
    EXPECT_THROW(s.Send(m), AgentException);
    m->Clear();
    m->mutable_backup_response()->set_new_session_key("k");
    m->mutable_backup_response()->mutable_device();  // nested DeviceInfo without its required fields
    try {
        s.Send(m);
        FAIL() << "no exception";
    } catch (const AgentException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("backup_response.device.device_type")) << e.what();
    }
    EXPECT_TRUE(s.sent.empty());
}

TEST(Framing, LargeSendHasNoLimitAndGrowsTheBufferForGood) {
    MemoryProtoStream s;
    EXPECT_EQ(16384u, s.frameBufferSize());
    auto m = s.CreateMessage();
    m->mutable_file_data()->set_file_id(7);
    m->mutable_file_data()->set_data(std::string(300000, 'a'));
    m->mutable_file_data()->set_is_end(true);
    s.Send(m);
    const std::size_t n = m->ByteSizeLong();
    ASSERT_EQ(n + 4, s.sent.size());
    EXPECT_EQ(MemoryProtoStream::Frame(m->SerializeAsString()), s.sent);
    EXPECT_EQ(n + 4, s.frameBufferSize());
    m->Clear();
    m->mutable_devices_request();
    s.Send(m);
    EXPECT_EQ(n + 4, s.frameBufferSize());
}

}  // namespace

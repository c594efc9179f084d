// The request base: status replies, and the wrapper that forwards a request's log lines
// to the server and turns a handler's exception into an error line.
#include <ctime>
#include <stdexcept>
#include <gtest/gtest.h>

#include "common/AgentOptions.h"
#include "logging/EngineRegistration.h"
#include "requests/Request.h"
#include "tests/requests/RequestRun.h"
#include "tests/support/MemoryAuthStream.h"
#include "tests/support/TestSupport.h"

namespace {

// Checks that no frame is written while a log stream's lock is held.
class MemoryStream : public kyt::test::MemoryAuthStream {
public:
    bool broken = false;
    int lockedWrites = 0;

protected:
    void BeforeWrite() override {
        // Each lock is only tried, so a held one is counted instead of blocking the write, and a
        // lock that was obtained is released at once so that the probe leaves the log streams
        // usable.
        for (multitarget_logstream* s : {&loginfoXXX, &logwarnXXX, &logerrorXXX, &logdebugXXX}) {
            if (!s->mutex.try_lock()) {
                lockedWrites++;
            } else {
                s->mutex.unlock();
            }
        }
        // Thrown after the probe, so a broken connection still has its locks counted.
        if (broken) throw std::runtime_error("Broken pipe");
    }
};

class Handler : public Request {
public:
    using Request::Request;
    // Logs one line of each severity before anything can fail, so the forwarded lines are the same
    // whichever way the request ends. A throw skips the finishing reply, and what follows then
    // comes from the wrapper.
    void execute(const net::RequestDevices&) {
        LOG_INFO << "working";
        LOG_DEBUG << "debug only";
        LOG_WARN << "careful";
        LOG_ERROR << "bad thing";
        if (throwWhat == 1) throw std::runtime_error("disk on fire");
        if (throwWhat == 2) throw 42;
        sendCommandResponseRequestFinished();
    }
    // 0 finishes normally, 1 throws a std::runtime_error, and 2 throws an int, which a handler for
    // std::exception does not catch.
    int throwWhat = 0;
};

class RequestTest : public testing::Test {
protected:
    static void SetUpTestSuite() { kyt::test::StartRequestLogging("kyt-req", true); }  // debug lines are formed
};

}  // namespace

TEST_F(RequestTest, StatusRepliesCarryOnlyTheCommandResponse) {
    MemoryStream stream;
    Handler h(stream);
    h.sendCommandResponseRequestOK();
    h.sendCommandResponseRefusedBusy();
    h.sendCommandResponseRequestFinished();
    h.sendCommandResponseRequestError();
    const auto frames = stream.Frames();
    ASSERT_EQ(frames.size(), 4u);
    const net::CommandResponse::eResponse codes[] = {net::CommandResponse::REQUEST_OK, net::CommandResponse::REFUSED_BUSY,
                                                     net::CommandResponse::REQUEST_FINISHED,
                                                     net::CommandResponse::REQUEST_ERROR};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].command_response().response(), codes[i]);
        // Comparing the serialized bytes with a message holding nothing but the response shows up
        // any further field that a reply might set.
        net::MasterMessage only;
        only.mutable_command_response()->set_response(codes[i]);
        EXPECT_EQ(frames[i].SerializeAsString(), only.SerializeAsString());
    }
}

TEST_F(RequestTest, RequestLinesReachTheServerAndExceptionsEndThere) {
    struct Case {
        int throwWhat;
        std::string lastLine;
    };
    const Case cases[] = {
        {0, ""},
        {1, "An exception occurred during the request. disk on fire\n"},
        {2, "An unknown exception occurred during the request.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throwWhat);
        MemoryStream stream;
        Handler h(stream);
        h.throwWhat = c.throwWhat;
        // Whole seconds, so the bounds below are inclusive: the request usually starts and ends
        // within the same second.
        const uint64_t before = uint64_t(std::time(nullptr));
        EXPECT_NO_THROW(Request::ExecuteRequest(h, net::RequestDevices()));
        // Were this line still forwarded, the log count would be 4 instead of 3 for the normal
        // case and 5 instead of 4 for the throwing ones.
        LOG_INFO << "after the request";  // no longer forwarded

        const auto frames = stream.Frames();
        std::vector<std::pair<std::string, net::LogMessage::eSeverity>> logs;
        for (const auto& f : frames) {
            if (!f.has_log_message()) continue;
            EXPECT_FALSE(f.has_command_response());
            EXPECT_GE(f.log_message().epoch_utc(), before);
            EXPECT_LE(f.log_message().epoch_utc(), uint64_t(std::time(nullptr)));
            logs.emplace_back(f.log_message().message(), f.log_message().severity());
        }
        // Stops the test before the indexing below could run past the end of the vector.
        ASSERT_GE(logs.size(), 3u);
        EXPECT_EQ(logs[0], std::make_pair(std::string("working\n"), net::LogMessage::Info));
        // The debug line was logged between these two, so finding "careful" at index 1 shows that
        // debug lines stay local although they are formed.
        EXPECT_EQ(logs[1], std::make_pair(std::string("careful\n"), net::LogMessage::Warn));
        EXPECT_EQ(logs[2], std::make_pair(std::string("bad thing\n"), net::LogMessage::Error));
        if (c.lastLine.empty()) {
            EXPECT_EQ(logs.size(), 3u);
            // The handler logs before it replies, so in a normal run the response is the last
            // frame.
            EXPECT_TRUE(frames.back().has_command_response());
        } else {
            ASSERT_EQ(logs.size(), 4u);
            EXPECT_EQ(logs[3], std::make_pair(c.lastLine, net::LogMessage::Error));
        }
        EXPECT_EQ(stream.lockedWrites, 0) << "a frame was written while a log stream was locked";
    }
}

TEST_F(RequestTest, ABrokenConnectionDoesNotDisturbLogging) {
    MemoryStream stream;
    stream.broken = true;
    Handler h(stream);
    // The handler throws as well, so both its own lines and the wrapper's error line meet the
    // failing connection.
    h.throwWhat = 1;
    EXPECT_NO_THROW(Request::ExecuteRequest(h, net::RequestDevices()));
    LOG_INFO << "logging still works";
    EXPECT_TRUE(stream.sent.empty());
    // The failure to send has to end up in the local log file, since the server can no longer be
    // told.
    const std::string log = kyt::test::ReadFile(agentOpts->getLogFile());
    EXPECT_NE(log.find("Unable to send message to remote machine.  Connection might be lost.  Message=Broken pipe"),
              std::string::npos);
    EXPECT_NE(log.find("logging still works"), std::string::npos);
}

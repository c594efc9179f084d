// Run's end: the exit status after the orderly shutdown, by how the main loop ended.
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "control/KytControl.h"
#include "control/LinuxKytControl.h"
#include "logging/LogStreams.h"

namespace {

// Error lines to standard error, where the death test reads them.
struct StderrTarget : ILogTarget {
    void Sync(const std::string& text, LogSeverity) override { std::cerr << text << std::flush; }
};

using ListenerMaker = std::function<std::shared_ptr<void>(boost::asio::io_context&)>;

// A control object whose listener the test makes.
class LoopControl : public BasicKytControl {
public:
    explicit LoopControl(ListenerMaker make)
        : BasicKytControl(std::unique_ptr<SimpleKytControl>(new LinuxKytControl())), m_make(std::move(make)) {}

protected:
    std::shared_ptr<void> MakeListener(const std::shared_ptr<boost::asio::io_context>& io) override {
        return m_make(*io);
    }

private:
    ListenerMaker m_make;
};

// Runs a control object to its end (the process ends there).
void RunToTheEnd(const ListenerMaker& make) {
    static StderrTarget target;
    logerrorXXX.add_target(&target);
    auto* control = new LoopControl(make);
    IKytControl::Instance = control;
    BasicKytControl::SetState(StateInitialised);
    control->Run();
}

}  // namespace

// Once the listener has started, a failure that escapes the main loop ends the agent with
// status 1 (a service manager then starts it again); a listener that cannot start, and a loop
// that runs dry after SIGTERM, end it with 0.
TEST(Run, TheExitStatusTellsALoopThatFailedOnceListening) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        ListenerMaker make;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"the loop fails",
         [](boost::asio::io_context& io) {
             boost::asio::post(io, [] { throw std::runtime_error("eventfd_select_interrupter: Too many open files"); });
             return std::make_shared<int>(0);
         },
         1, "Exceptions: eventfd_select_interrupter: Too many open files"},
        {"the listener cannot start",
         [](boost::asio::io_context&) -> std::shared_ptr<void> { throw std::runtime_error("bind: Address already in use"); },
         0, "Exceptions: bind: Address already in use"},
        {"the loop runs dry", [](boost::asio::io_context&) { return std::make_shared<int>(0); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(RunToTheEnd(c.make), ::testing::ExitedWithCode(c.status), c.line);
    }
}

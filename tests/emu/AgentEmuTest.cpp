// kyt-agent-emu as an operator meets it: it starts outside developer mode against the
// emulated driver (pid file, control node, version check), refuses a second start, stops on
// SIGTERM, and -u unloads the emulated driver with its answer as the exit status.
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace kyt::test;

namespace {

std::string Emulator() { return (BuildDir() / "tools" / "emu" / "kyt-agent-emu").string(); }

struct Base {
    TempDir dir{"kyt-emu-base"};
    Base() {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "conf");
        WriteFile(dir / "conf" / "agent_config",
                  "PidFile = " + (dir / "kyt.pid").string() + "\nLocalPort = " + std::to_string(20000 + ::getpid() % 20000) +
                      "\n");
    }
    std::vector<std::string> env() const { return {"KYT_EMU_WORKDIR=" + (dir / "work").string()}; }
    fs::path log() const { return dir / "log" / "kyt.log"; }
};

}  // namespace

TEST(AgentEmu, StartsAgainstTheEmulationAndStopsOnSigterm) {
    KYT_REQUIRE_LOOP();
    Base b;
    ChildProcess agent({Emulator()}, b.dir / "bin", b.dir / "out", b.dir / "err", b.env());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Starting kyt agent") != std::string::npos; }, 15000))
        << ReadFile(b.dir / "out") << ReadFile(b.dir / "err");
    const std::string log = ReadFile(b.log());
    EXPECT_NE(log.find("Snapshot driver EMULATION (kyt-agent-emu)"), std::string::npos) << log;
    EXPECT_LT(log.find("Snapshot driver EMULATION"), log.find("Starting kyt agent"));
    EXPECT_EQ(ReadFile(b.dir / "kyt.pid"), std::to_string(agent.pid()));
    struct stat st;
    ASSERT_EQ(::stat("/dev/qvl", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(120, 0));

    // A second start is refused by the pid file.
    {
        ChildProcess second({Emulator()}, b.dir / "bin", b.dir / "out2", b.dir / "err2", b.env());
        EXPECT_EQ(second.Wait(15000), 1);
        EXPECT_EQ(ReadFile(b.dir / "err2"), "Agent appears to be already running at pid: " + std::to_string(agent.pid()) + "\n");
    }

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10000), 0) << ReadFile(b.dir / "err");
    EXPECT_EQ(ReadFile(b.dir / "err"), "");
    EXPECT_EQ(ReadFile(b.dir / "kyt.pid"), std::to_string(agent.pid()));  // never removed
}

TEST(AgentEmu, UnloadEndsWithTheDriverAnswer) {
    KYT_REQUIRE_LOOP();
    Base b;
    ChildProcess unload({Emulator(), "-u"}, b.dir / "bin", b.dir / "out", b.dir / "err", b.env());
    EXPECT_EQ(unload.Wait(15000), 0) << ReadFile(b.dir / "err");
    EXPECT_FALSE(fs::exists(b.dir / "kyt.pid"));
    EXPECT_NE(ReadFile(b.log()).find("Snapshot driver EMULATION"), std::string::npos);
}

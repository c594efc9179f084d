// kyt-agent-emu as an operator meets it: it starts outside developer mode against the
// emulated driver (pid file, control node, version check) and tracks changes from start-up,
// refuses a second start, stops on SIGTERM within seconds leaving no tracing instance or
// loop device behind, and -u unloads the emulated driver with its answer as the exit status.
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/emu/EmuTestUtil.h"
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

// The tracing instances of one process (named kyt-emu-<pid>-<n>).
std::vector<std::string> TracingInstances(int pid) {
    std::vector<std::string> out;
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, dir, type, rest;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
        if (type != "tracefs") continue;
        const std::string prefix = "kyt-emu-" + std::to_string(pid) + "-";
        if (DIR* d = ::opendir((dir + "/instances").c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) out.push_back(e->d_name);
            ::closedir(d);
        }
    }
    return out;
}

// Loop devices whose backing file lies in a directory.
std::vector<std::string> LoopsBackedIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (fs::directory_iterator it("/sys/block"), end; it != end; ++it) {
        const std::string backing = ReadFile(it->path() / "loop" / "backing_file");
        if (!backing.empty() && backing.compare(0, dir.string().size(), dir.string()) == 0)
            out.push_back(it->path().filename().string());
    }
    return out;
}

}  // namespace

TEST(AgentEmu, StartsAgainstTheEmulationAndStopsOnSigterm) {
    KYT_REQUIRE_LOOP();
    Base b;
    ChildProcess agent({Emulator()}, b.dir / "bin", b.dir / "out", b.dir / "err", b.env());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Starting kyt agent") != std::string::npos; }, kEventWaitMs))
        << "the agent did not log its start\n" << ReadFile(b.dir / "out") << ReadFile(b.dir / "err");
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
        EXPECT_EQ(second.Wait(kEventWaitMs), 1) << "-1: the second start had not ended";
        EXPECT_EQ(ReadFile(b.dir / "err2"), "Agent appears to be already running at pid: " + std::to_string(agent.pid()) + "\n");
    }

    // Change tracking runs from start-up, on records from its own tracing instance.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(b.log()).find("Change tracking started.") != std::string::npos; },
                        kEventWaitMs))
        << "the agent did not log the start of its change tracking\n" << ReadFile(b.log());
    const bool tracing = HaveTracefs();
    if (tracing) {
        EXPECT_FALSE(TracingInstances(agent.pid()).empty());
    }

    const auto stopping = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kEventWaitMs), 0) << "-1: the agent had not ended after SIGTERM\n" << ReadFile(b.dir / "err");
    // The listener sees the shutdown within 3 seconds; the rest leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15));
    EXPECT_EQ(ReadFile(b.dir / "err"), "");
    EXPECT_NE(ReadFile(b.log()).find("Change tracking stopped."), std::string::npos);
    if (tracing) {
        EXPECT_TRUE(TracingInstances(agent.pid()).empty());
    }
    EXPECT_TRUE(LoopsBackedIn(b.dir / "work").empty());
    EXPECT_EQ(ReadFile(b.dir / "kyt.pid"), std::to_string(agent.pid()));  // never removed
}

TEST(AgentEmu, UnloadEndsWithTheDriverAnswer) {
    KYT_REQUIRE_LOOP();
    Base b;
    ChildProcess unload({Emulator(), "-u"}, b.dir / "bin", b.dir / "out", b.dir / "err", b.env());
    EXPECT_EQ(unload.Wait(kEventWaitMs), 0) << "-1: the unload had not ended\n" << ReadFile(b.dir / "err");
    EXPECT_FALSE(fs::exists(b.dir / "kyt.pid"));
    EXPECT_NE(ReadFile(b.log()).find("Snapshot driver EMULATION"), std::string::npos);
}

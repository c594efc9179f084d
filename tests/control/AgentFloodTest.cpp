// The kyt-agent binary under a flood of connections, with a descriptor limit it cannot raise.
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <dirent.h>
#include <thread>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/control/Flood.h"
#include "tests/support/TestSupport.h"
#include "tools/peer/TestPeer.h"

namespace fs = boost::filesystem;
using namespace kyt::test;
using kyt::peer::TestPeer;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Descriptors open in a process; -1 once it is gone.
int OpenDescriptors(int pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// The most descriptors a process held while the object lived, looked at every 20 ms.
class DescriptorWatch {
public:
    explicit DescriptorWatch(int pid) : m_thread([this, pid] {
          while (!m_stop) {
              const int n = OpenDescriptors(pid);
              if (n > m_most) m_most = n;
              std::this_thread::sleep_for(milliseconds(20));
          }
      }) {}
    ~DescriptorWatch() {
        m_stop = true;
        m_thread.join();
    }
    int most() const { return m_most.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_most{0};
    std::thread m_thread;
};

}  // namespace

// Soft and hard limits of 256 descriptors (raising them gains nothing), and 34 addresses x 12
// silent connections that come back at once for 60 s: the agent stays up with fewer than 256
// descriptors open, and a server from another address authenticates on each of 5 tries.
TEST(AgentFlood, TheAgentOutlivesAFloodWithinItsDescriptorLimit) {
    KYT_REQUIRE_ROOT();
    TempDir base("kyt-flood");
    fs::create_directories(base / "bin");
    fs::create_directories(base / "conf");
    const unsigned short port = kyt::peer::PeerSocketStream::FreeLoopbackPort();
    WriteFile(base / "conf" / "agent_config", "BindTo = 127.0.0.1\nLocalPort = " + std::to_string(port) + "\n");
    const fs::path keys = base / "peer-keys";
    kyt::peer::PeerKeyPair(keys).InstallPublicKey(base / "conf" / "server.allow");
    ChildProcess agent({"prlimit", "--nofile=256:256", (BuildDir() / "control" / "kyt-agent").string(), "-x"},
                       base / "bin", base / "out", base / "err");
    {
        TestPeer probe(keys);
        probe.ConnectWhenListening("127.0.0.1", port);
        ASSERT_TRUE(probe.Handshake().accepted());
    }
    const auto dump = [&] { return ReadFile(base / "err") + ReadFile(base / "log" / "kyt.log").substr(0, 4000); };

    DescriptorWatch watch(agent.pid());
    std::vector<std::string> failures;
    {
        ReconnectingFlood flood(port, FloodSources(34), 12);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 1; i <= 5; ++i) {
            std::this_thread::sleep_until(started + seconds(12 * i - 2));  // spread over the flood
            TestPeer server(keys);
            try {
                server.Connect("127.0.0.1", port, milliseconds(30000), "127.0.0.2");
                const auto result = server.Handshake();
                if (!result.accepted()) failures.push_back("try " + std::to_string(i) + ": " + result.describe());
            } catch (const std::exception& e) {
                failures.push_back("try " + std::to_string(i) + ": " + e.what());
            }
        }
        std::this_thread::sleep_until(started + seconds(60));
        EXPECT_GT(flood.closed(), 0u) << "the flood did not fill the agent";
    }
    EXPECT_TRUE(agent.running()) << dump();
    EXPECT_LT(watch.most(), 256);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kEventWaitMs), 0) << dump();
}

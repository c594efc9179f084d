// The device discovery request end to end: the test peer asks a running agent for the host's
// devices and compares the loop fixtures' records with what the host's tools say.
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "tests/engine/LoopFixtures.h"
#include "tests/integration/AgentFixture.h"

using namespace kyt::test;

namespace {

net::MasterMessage DevicesRequest() {
    net::MasterMessage m;
    m.mutable_devices_request();
    return m;
}

bool IsDeviceList(const net::MasterMessage& m) { return m.has_device_list() || m.has_command_response(); }

}  // namespace

TEST(DiscoveryIntegration, TheListMatchesTheHostsTools) {
    KYT_REQUIRE_LOOP();
    LoopFixtures loops;
    TempDir mnt("kyt-mnt");
    boost::filesystem::create_directories(mnt / "a");
    boost::filesystem::create_directories(mnt / "b");
    boost::filesystem::create_directories(mnt / "w");
    ScopedMount first(loops.mbr->partition(5), mnt / "a");
    ScopedMount second(loops.mbr->partition(5), mnt / "b");
    ScopedMount whole(loops.whole->path(), mnt / "w");
    const auto expected = loops.Expected();

    RunningAgent agent;
    auto peer = agent.ConnectAuthenticated();
    peer->Send(DevicesRequest());
    const auto got = peer->ReceiveUntil(IsDeviceList);
    ASSERT_TRUE(got.last().has_device_list()) << agent.Log();
    EXPECT_TRUE(got.HasLog(net::LogMessage::Info, "Discovering devices available for KYT"));

    std::vector<net::DeviceInfo> ours;
    for (const auto& d : got.last().device_list().devices()) {
        if (loops.Owns(d.device_path())) ours.push_back(d);
    }
    ASSERT_EQ(expected.size(), ours.size()) << agent.Log();
    for (size_t i = 0; i < expected.size(); ++i) ExpectRecord(ours[i], expected[i]);

    // The list is the whole answer: no status follows, and the connection serves on.
    const auto after = peer->ReceiveQuiet(std::chrono::milliseconds(500));
    for (const auto& m : after.messages) EXPECT_FALSE(m.has_command_response());
    peer->Send(DevicesRequest());
    EXPECT_TRUE(peer->ReceiveUntil(IsDeviceList).last().has_device_list());
}

// kyt-agent-emu: the agent with the snapshot-driver emulation installed in the driver's place,
// for machines without the QVL kernel module. Everything after the installation is the
// agent's own entry code. Settings come from the environment:
//   KYT_EMU_WORKDIR       directory of the snapshot copies (default /var/lib/kyt-emu)
//   KYT_EMU_FIRST_ID      first loop index tried for a snapshot (default 64)
//   KYT_EMU_KEEP_COPIES   1: leave the copies after a stop
//   KYT_EMU_BACKING_FILE  1: ask the agent for the copy-on-write file (mode bit 2)
//   KYT_EMU_QUEUE         change records held before continuity is lost (default 65536)
#include <cstdlib>
#include <string>

#include "control/AgentMain.h"
#include "engine/QvlDriver.h"
#include "tools/emu/EmulatedDriverHost.h"

namespace {
std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}
}  // namespace

int main(int argc, char** argv) {
    return AgentMain(argc, argv, [] {
        qvl::emu::EmulationSettings settings;
        settings.workDir = env("KYT_EMU_WORKDIR", settings.workDir);
        settings.firstId = static_cast<unsigned>(std::stoul(env("KYT_EMU_FIRST_ID", std::to_string(settings.firstId))));
        settings.keepCopies = env("KYT_EMU_KEEP_COPIES", "0") == "1";
        settings.askForBackingFile = env("KYT_EMU_BACKING_FILE", "0") == "1";
        settings.queueCapacity = std::stoul(env("KYT_EMU_QUEUE", std::to_string(settings.queueCapacity)));
        qvl::InstallDriver(std::make_shared<qvl::emu::EmulatedDriverHost>(settings));
    });
}

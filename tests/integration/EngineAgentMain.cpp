// kyt-agent with the Linux engine factory registered at start-up, as the product agent
// registers it; for the integration tests of requests that use the engine.
#include <boost/shared_ptr.hpp>

#include "control/AgentMain.h"
#include "control/LinuxKytControl.h"
#include "engine/LinuxEngineFactory.h"
#include "logging/EngineRegistration.h"

int main(int argc, char** argv) {
    return AgentMain(argc, argv, [] {
        LinuxControlHost& host = LinuxControlDefaults();
        if (!host.registerEngineFactory) {
            host.registerEngineFactory = [] {
                EngineRegistration::Instance().RegisterFactory(boost::shared_ptr<IEngineFactory>(new LinuxEngineFactory));
            };
        }
    });
}

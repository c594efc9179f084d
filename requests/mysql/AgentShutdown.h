// Shutdown checks for the MySQL requests' long waits: the agent's shutdown check (set at
// start-up; none in a process without an agent) and a sleep that ends early at shutdown.
#pragma once

#include <chrono>

namespace larkspan { namespace common {

// Throws ShutdownException once the agent is shutting down.
void CheckAgentShutdown();
// True once the agent is shutting down; never throws.
bool AgentShuttingDown();
// Sleeps for the time, checking for shutdown every tenth of a second (and throwing then).
void SleepCheckingShutdown(std::chrono::milliseconds time);

}}  // namespace larkspan::common

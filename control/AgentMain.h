// The agent's entry code, shared by kyt-agent and kyt-agent-emu: the root check, start-up,
// the main loop, and the exit status for exceptions that reach it.
#pragma once

#include <functional>

// Standard descriptors the agent was started without are first opened on /dev/null.
// `prepare` runs after the root check and before start-up (e.g. to install a driver host).
int AgentMain(int argc, char** argv, const std::function<void()>& prepare = std::function<void()>());

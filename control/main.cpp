// kyt-agent: the backup agent's entry point.
#include "control/AgentMain.h"

int main(int argc, char** argv) { return AgentMain(argc, argv); }

// The kyt-peer commands of the file listing and file restore exchanges.
#pragma once

#include <vector>

#include "tools/peer/PeerCommands.h"

namespace kyt { namespace peer {

std::vector<PeerCommand> FileCommands();

}}  // namespace kyt::peer

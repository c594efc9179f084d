// The debug line written before each MySQL program start, with passwords masked.
#pragma once

#include <string>
#include <vector>

namespace larkspan { namespace common {

// What a password shows as in a logged command line.
extern const char* const kPasswordMask;

// Writes the debug line "executing '" + the arguments joined by blanks + "'" (debug modes only).
void LogExecuting(const std::vector<std::string>& loggedArguments);

}}  // namespace larkspan::common

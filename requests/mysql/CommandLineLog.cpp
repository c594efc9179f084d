/*
 * Joins an argument list into one debug line; it masks nothing itself, so callers pass a list
 * already masked.
 */
#include "requests/mysql/CommandLineLog.h"

#include <boost/algorithm/string/join.hpp>

#include "logging/LogStreams.h"

namespace larkspan { namespace common {

const char* const kPasswordMask = "********";

void LogExecuting(const std::vector<std::string>& loggedArguments) {
    LOG_DEBUG << "executing '" << boost::algorithm::join(loggedArguments, " ") << "'";
}

}}  // namespace larkspan::common

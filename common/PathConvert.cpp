/*
 * Strings and paths pass through with their bytes unchanged: nothing is validated, normalised or
 * re-encoded, and an empty string stays empty.
 */
#include "common/PathConvert.h"

namespace larkspan { namespace framework {

boost::filesystem::path ConvertToPath(const std::string& s) { return boost::filesystem::path(s); }
std::string ConvertToPathString(const std::string& s) { return s; }
std::string ConvertToNetworkString(const boost::filesystem::path& p) { return p.string(); }
std::string ConvertToNetworkString(const std::string& s) { return s; }

}}  // namespace larkspan::framework

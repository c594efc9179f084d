// The named points where strings become file-system paths or wire strings (identity here).
#pragma once

#include <string>
#include <boost/filesystem/path.hpp>

namespace larkspan { namespace framework {

boost::filesystem::path ConvertToPath(const std::string& s);
std::string ConvertToPathString(const std::string& s);
std::string ConvertToNetworkString(const boost::filesystem::path& p);
std::string ConvertToNetworkString(const std::string& s);

}}  // namespace larkspan::framework

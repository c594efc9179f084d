// The check made before the agent runs a server program whose directory another server told
// it: the program and every directory the path goes through, links resolved, must be owned by
// root and not writable by group or others (as sshd and sudo check their files), so that no
// other user can have put or changed what runs as root.
#pragma once

#include <boost/filesystem/path.hpp>

namespace larkspan { namespace common {

// Throws std::runtime_error naming the offending path. The path must be absolute; symbolic
// links on it (the program's own included) are followed component by component, each link
// root-owned, and every directory entered and the final regular file are checked.
void CheckTrustedProgram(const boost::filesystem::path& program);

}}  // namespace larkspan::common

// What a set of exclusion patterns removes from a snapshot, worked out on a file tree read
// from the live volume: the expected contents of a backup, made without the agent's code.
// Wildcard components use '*' only; a trailing slash empties the directory and keeps it;
// nothing below a symbolic link is touched.
#pragma once

#include <string>
#include <vector>

#include "tests/integration/BackupScenario.h"

namespace kyt { namespace test {

struct ExclusionRule {
    std::string rel;         // the pattern below the mount point, starting with '/'
    bool recursive = false;  // a wildcard leaf matches at every depth
};

// Whether `name` fully matches `pattern`, in which '*' stands for any run of characters.
bool GlobMatch(const std::string& pattern, const std::string& name);

// `tree` less what the rules remove, each rule applied in order to what the previous left.
FileTree WithoutExcluded(FileTree tree, const std::vector<ExclusionRule>& rules);

}}  // namespace kyt::test

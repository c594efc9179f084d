/*
 * Predicts what is left of a file tree after exclusion rules, by editing a copy of it in memory.
 * Each pattern is split into components, which Walk follows down from the root, the empty path,
 * until the last one decides what is erased. The helpers rely on the tree's sorted keys:
 * everything below a directory shares the prefix "dir/" and so forms one contiguous run.
 */
#include "tests/integration/ExclusionModel.h"

namespace kyt { namespace test {

namespace {

// Repeated slashes count as one, and a trailing slash becomes a last component ".", which Walk
// takes as "empty this directory": "/a//b/" gives "a", "b", ".".
std::vector<std::string> Components(const std::string& rel) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : rel) {
        if (c != '/') {
            cur += c;
        } else if (!cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    if (!rel.empty() && rel.back() == '/') out.push_back(".");
    return out;
}

// Names of the entries directly below `dir` ("" is the root).
std::vector<std::string> Entries(const FileTree& tree, const std::string& dir) {
    std::vector<std::string> out;
    const std::string prefix = dir + "/";
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        const std::string rest = it->first.substr(prefix.size());
        if (rest.find('/') == std::string::npos) out.push_back(rest);
    }
    return out;
}

bool IsRealDir(const FileTree& tree, const std::string& path) {
    const auto it = tree.find(path);
    return it != tree.end() && it->second == "d";
}

void RemoveSubtree(FileTree& tree, const std::string& path) {
    tree.erase(path);
    // The slash keeps siblings such as "/a-b" out when "/a" is removed. They can sort between "/a"
    // and "/a/", so the entry itself is erased separately.
    const std::string prefix = path + "/";
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = tree.erase(it);
}

void RemoveMatching(FileTree& tree, const std::string& dir, const std::string& leaf, bool recursive) {
    // Entries returns copies of the names, so erasing from the tree inside the loop is harmless to
    // the iteration.
    for (const std::string& name : Entries(tree, dir)) {
        const std::string path = dir + "/" + name;
        if (GlobMatch(leaf, name)) {
            RemoveSubtree(tree, path);
        } else if (recursive && IsRealDir(tree, path)) {
            RemoveMatching(tree, path, leaf, recursive);
        }
    }
}

void Walk(FileTree& tree, const std::string& dir, const std::vector<std::string>& comps, size_t i, bool recursive) {
    if (!dir.empty()) {
        const auto it = tree.find(dir);
        if (it == tree.end() || it->second != "d") return;  // missing, a file, or a symbolic link
    }
    if (i == comps.size()) return;
    const std::string& comp = comps[i];
    const bool wildcard = comp.find('*') != std::string::npos;
    if (i + 1 < comps.size()) {
        if (!wildcard) {
            Walk(tree, dir + "/" + comp, comps, i + 1, recursive);
        } else {
            // A wildcard before the last component spans one level only; `recursive` affects just
            // the leaf.
            for (const std::string& name : Entries(tree, dir))
                if (IsRealDir(tree, dir + "/" + name) && GlobMatch(comp, name))
                    Walk(tree, dir + "/" + name, comps, i + 1, recursive);
        }
    } else if (comp == ".") {
        for (const std::string& name : Entries(tree, dir)) RemoveSubtree(tree, dir + "/" + name);
    } else if (!wildcard) {
        RemoveSubtree(tree, dir + "/" + comp);
    } else {
        RemoveMatching(tree, dir, comp, recursive);
    }
}

}  // namespace

// On a mismatch the latest star takes one more character and matching resumes after it. "*ab"
// against "aab" fails at the second "a", restarts with the star holding the first "a", and
// matches.
bool GlobMatch(const std::string& pattern, const std::string& name) {
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

FileTree WithoutExcluded(FileTree tree, const std::vector<ExclusionRule>& rules) {
    for (const ExclusionRule& r : rules) {
        const std::vector<std::string> comps = Components(r.rel);
        if (!comps.empty()) Walk(tree, "", comps, 0, r.recursive);
    }
    return tree;
}

}}  // namespace kyt::test

// Exclusion patterns: translation of components into expressions, which components are
// refused, and how patterns map onto the volume's mount points (with fake devices).
#include <algorithm>
#include <set>
#include <gtest/gtest.h>
#include <boost/filesystem/operations.hpp>

#include "EngineFakes.h"
#include "engine/FileExclusionHandler.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;
typedef FileExclusionHandler::ExclusionPatternProps Props;

struct FileExclusionHandlerTestAccess {
    static bool Analyze(const std::string& component, Props& into) {
        return FileExclusionHandler::analyzeComponentPattern(component, into);
    }
    static bool Validate(const std::string& pattern, const Props& props, bool analysed) {
        return FileExclusionHandler::validateComponentPattern(pattern, props, analysed);
    }
};

namespace {

CapturedLog& Lines() { return WarningAndErrorLines(); }

Props Analyzed(const std::string& component, bool* ok = nullptr) {
    Props p;
    const bool result = FileExclusionHandlerTestAccess::Analyze(component, p);
    if (ok) *ok = result;
    return p;
}

}  // namespace

TEST(ExclusionPattern, ComponentsTranslateToExpressions) {
    struct Case {
        const char* component;
        const char* expression;
        int wildcards;
        int pairs;
    };
    const Case table[] = {
        {"*.tmp", ".*\\.tmp", 1, 0},
        {"a*b*c", "a.*b.*c", 2, 0},
        {"[x]*", "\\[x\\].*", 1, 0},
        {"\\**", "\\*.*", 1, 0},
        {"cache", "cache", 0, 0},
        {"x**", "x.*", 0, 1},
        {"***", ".*.*", 1, 1},
        {"data\\*1", "data\\*1", 0, 0},  // an escaped star is no wildcard
        {"*\\.b", ".*\\.b", 1, 0},      // the star closes before the escape
        {"$(a+b)?^{c|d}", "\\$\\(a\\+b\\)\\?\\^\\{c\\|d\\}", 0, 0},
    };
    for (const Case& c : table) {
        bool ok = false;
        const Props p = Analyzed(c.component, &ok);
        EXPECT_TRUE(ok) << c.component;
        EXPECT_EQ(c.component, p.text);
        EXPECT_EQ(c.expression, p.expression.str()) << c.component;
        EXPECT_EQ(c.wildcards, p.wildcards) << c.component;
        EXPECT_EQ(c.pairs, p.adjacentPairs) << c.component;
    }
}

TEST(ExclusionPattern, WildcardsMatchWholeNamesCaseSensitively) {
    struct Case {
        const char* component;
        const char* name;
        bool match;
    };
    const Case table[] = {
        {"*.tmp", "a.tmp", true},  {"*.tmp", ".tmp", true},   {"*.tmp", "a.tmpx", false},
        {"*.tmp", "A.TMP", false}, {"*.tmp", "xtmp", false},  {"\\**", "*name", true},
        {"\\**", "name", false},   {"a\\.*", "a.b", true},    {"a\\.*", "ab", false},
        {"[x]*", "[x]1", true},    {"[x]*", "x1", false},     {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},  {"a*b*c", "acb", false},   {"dot.na*", "dotXname", false},
    };
    for (const Case& c : table) {
        const Props p = Analyzed(c.component);
        ASSERT_TRUE(p.HasWildcard()) << c.component;
        EXPECT_EQ(c.match, boost::regex_match(std::string(c.name), p.expression)) << c.component << " " << c.name;
    }
}

TEST(ExclusionPattern, RefusedComponentsWarnWithTheirReason) {
    struct Case {
        std::string component;
        const char* warning;
    };
    const Case table[] = {
        // A NUL byte would end the name the system sees early: "..\0" would name the parent.
        {std::string("..\0", 3),
         "Skipping file exclusion pattern 'dir/..\\0'.  The component '..\\0' contains a syntax error."},
        {std::string("a\0b*", 4), "The component 'a\\0b*' contains a syntax error."},
        {"x**", "Skipping file exclusion pattern 'dir/x**'.  Cannot have two adjacent wildcard markers (*)."},
        {"**", "Skipping file exclusion pattern 'dir/**'.  Cannot have two adjacent wildcard markers (*)."},
        {"abc\\", "Skipping file exclusion pattern 'dir/abc\\'.  The component 'abc\\' contains a syntax error."},
        {"..", "Skipping file exclusion pattern 'dir/..'.  The component '..' contains a syntax error."},
        // A back-reference to no group: the expression library refuses it.
        {"a\\1*", "Skipping file exclusion pattern 'dir/a\\1*'.  The component 'a\\1*' contains a syntax error."},
    };
    for (const Case& c : table) {
        bool ok = false;
        const Props p = Analyzed(c.component, &ok);
        Lines().lines.clear();
        EXPECT_FALSE(FileExclusionHandlerTestAccess::Validate("dir/" + c.component, p, ok)) << c.component;
        ASSERT_EQ(1u, Lines().lines.size()) << c.component;
        EXPECT_NE(std::string::npos, Lines().lines[0].find(c.warning)) << Lines().lines[0];
    }
    const Props fine = Analyzed("a.b");
    EXPECT_TRUE(FileExclusionHandlerTestAccess::Validate("dir/a.b", fine, true));
}

namespace {

// A source volume mounted on several directories and a snapshot "mounted" on a temporary
// directory; the snapshot device has no path, so no removal can pass the device check.
struct Volumes {
    TempDir snapRoot{"kyt-excl"};
    OpenStream stream;
    MountedDevice source{L"/dev/fake-src", {"/srv/a", "/data", "/"}};
    MountedDevice snapshot{L"", {}};
    FileExclusionHandler handler{stream, source, snapshot, snapRoot.path()};
    std::string Path(const std::string& rel) const { return (snapRoot.path() / rel).string(); }
};

}  // namespace

TEST(ExclusionPattern, LongestMountPointThatIsAPrefixWins) {
    Volumes v;
    WriteFile(v.snapRoot / "f", "x");
    Lines().lines.clear();
    v.handler.HandleExclusion("/data/f", FileExclusionNonRecursive, false);
    // Resolved under "/data" (not "/", which would name data/f, nor "/srv/a"); refused by the
    // device check.
    EXPECT_TRUE(Lines().Has("excluding file '" + v.Path("f") + "'.\n    Operation: getting device ID from snapshot device"));
    EXPECT_TRUE(boost::filesystem::exists(v.snapRoot / "f"));
    EXPECT_EQ(1u, v.handler.GetFailureCount());
    EXPECT_EQ(0u, v.handler.GetRemovedCount());
}

TEST(ExclusionPattern, WhatIsRecordedAndWhatIsRefused) {
    Volumes v;
    MountedDevice unmountedSnapshot(L"/dev/fake-snap", {});
    FileExclusionHandler unmounted(v.stream, v.source, unmountedSnapshot, "");
    Lines().lines.clear();
    unmounted.HandleExclusion("/data/x", FileExclusionNonRecursive, false);
    EXPECT_TRUE(Lines().Has("Ignoring file exclusion /data/x.  The virtual device is not mounted."));
    EXPECT_TRUE(unmounted.getExcludedPaths().empty());

    MountedDevice unmountedSource(L"/dev/fake-src", {});
    FileExclusionHandler byDevice(v.stream, unmountedSource, v.snapshot, v.snapRoot.path());
    byDevice.HandleExclusion("/dev/fake-src/x", FileExclusionNonRecursive, false);  // recorded, nothing removed
    byDevice.HandleExclusion("/home/x", FileExclusionNonRecursive, false);          // not on the volume
    EXPECT_EQ(std::vector<boost::filesystem::path>{"/dev/fake-src/x"}, byDevice.getExcludedPaths());

    // Patterns that name the whole file system, or lead out of it, are refused yet recorded.
    Lines().lines.clear();
    for (const char* p : {"/data/", "/data/.", "/data/./", "/data/sub/../.."})
        v.handler.HandleExclusion(p, FileExclusionRecursive, false);
    v.handler.HandleExclusion("/data/default", FileExclusionNonRecursive, true);
    EXPECT_EQ(3, std::count_if(Lines().lines.begin(), Lines().lines.end(), [](const std::string& l) {
                  return l.find("Ignoring file exclusion pattern .  Either an empty pattern was specified, or it "
                                "excludes the entire filesystem") != std::string::npos;
              }));
    EXPECT_TRUE(Lines().Has("The component '..' contains a syntax error."));
    EXPECT_EQ((std::vector<boost::filesystem::path>{"/data/.", "/data/.", "/data/./.", "/data/sub/../.."}),
              v.handler.getExcludedPaths());
    EXPECT_EQ(std::vector<boost::filesystem::path>{"/data/default"}, v.handler.getDefaultExcludedPaths());
    EXPECT_EQ(1u, v.handler.GetExaminedCount());  // only the last pattern reached a removal
}

namespace {

// The snapshot paths (relative to its root) that the handler tried to remove: the fake
// snapshot device has no path, so each removal is refused with a warning naming it.
std::set<std::string> Offered(const std::string& snapRoot) {
    const std::string head = "An error occured while excluding file '" + snapRoot + "/";
    const std::string tail = "'.\n    Operation: getting device ID from snapshot device";
    std::set<std::string> out;
    for (const std::string& line : Lines().lines) {
        const std::string::size_type start = line.find(head);
        const std::string::size_type end = line.find(tail);
        if (start != std::string::npos && end != std::string::npos)
            out.insert(line.substr(start + head.size(), end - start - head.size()));
    }
    return out;
}

}  // namespace

// Where a pattern lands on the snapshot: through the mount on its longest leading directory
// and that mount's root (a bind mount of a subdirectory); a trailing separator offers the
// directory's entries, never the directory.
TEST(ExclusionPattern, PatternsMapThroughTheMountThatShowsThem) {
    TempDir snapRoot("kyt-excl");
    for (const char* f : {"tmp/a", "tmp/d/e", "top", "sub/x", "sub/y", "with blank/f", "srv/sub/hidden", "a*/x", "ab/x",
                          "ac/x", "b\\/x"}) {
        boost::filesystem::create_directories((snapRoot / f).parent_path());
        WriteFile(snapRoot / f, "x");
    }
    const std::string root = snapRoot.path().string();
    const std::vector<MountEntry> data = {{"/data", "/"}};
    const std::vector<MountEntry> bound = {{"/data", "/"}, {"/srv/sub", "/sub"}};
    struct Case {
        std::vector<MountEntry> mounts;
        std::string pattern;
        std::set<std::string> offered;
        const char* warning;
    };
    const Case table[] = {
        {data, "/data/tmp", {"tmp"}, nullptr},
        {data, "/data/tmp/", {"tmp/a", "tmp/d"}, nullptr},
        {data, "/data/tmp/.", {"tmp/a", "tmp/d"}, nullptr},
        {data, "/data/tmp//", {"tmp/a", "tmp/d"}, nullptr},
        {data, "/data/./tmp/./", {"tmp/a", "tmp/d"}, nullptr},
        {data, "/data/t*/", {"tmp/a", "tmp/d"}, nullptr},  // directories only: the file "top" is no directory
        {data, "/data/*/d/", {"tmp/d/e"}, nullptr},
        {data, "/data/missing/", {}, nullptr},
        {data, "/data/", {}, "excludes the entire filesystem"},
        {data, "/data/.", {}, "excludes the entire filesystem"},
        {bound, "/srv/sub/*", {"sub/x", "sub/y"}, nullptr},
        {bound, "/srv/sub/x", {"sub/x"}, nullptr},
        {bound, "/srv/sub/", {"sub/x", "sub/y"}, nullptr},
        {bound, "/srv/sub", {"sub"}, nullptr},
        {bound, "/data/sub/x", {"sub/x"}, nullptr},
        // A volume mounted on "/": the bind mount's directory is the longer prefix, whatever
        // the order (through "/" the pattern would name the hidden srv/sub).
        {{{"/", "/"}, {"/srv/sub", "/sub"}}, "/srv/sub/*", {"sub/x", "sub/y"}, nullptr},
        {{{"/srv/sub", "/sub"}, {"/", "/"}}, "/srv/sub/*", {"sub/x", "sub/y"}, nullptr},
        {{{"/", "/"}, {"/srv", "/"}}, "/srv/top", {"top"}, nullptr},
        // Two mounts on one directory: the later covers the earlier.
        {{{"/m", "/tmp"}, {"/m", "/sub"}}, "/m/x", {"sub/x"}, nullptr},
        {{{"/m", "/with blank"}}, "/m/f", {"with blank/f"}, nullptr},
        {{{"/m", "/sub//deleted"}}, "/m/x", {}, "The directory mounted on /m is no longer on the volume."},
        // A NUL byte ends no name early: "tmp/..\0" is refused, not taken for the top level.
        {data, std::string("/data/tmp/..\0", 13), {}, "The component '..\\0' contains a syntax error."},
        {data, std::string("/data/tmp/..\0/", 14), {}, "contains a syntax error."},
        // A root is literal text: "a*" names the directory "a*" only, a backslash is part of a name.
        {{{"/m", "/a*"}}, "/m/x", {"a*/x"}, nullptr},
        {{{"/m", "/a*"}}, "/m/", {"a*/x"}, nullptr},
        {{{"/m", "/b\\"}}, "/m/x", {"b\\/x"}, nullptr},
        {{{"/m", "/b\\"}}, "/m/*", {"b\\/x"}, nullptr},
    };
    for (const Case& c : table) {
        OpenStream stream;
        std::vector<std::string> points, roots;
        for (const MountEntry& m : c.mounts) {
            points.push_back(m.point);
            roots.push_back(m.root);
        }
        MountedDevice sourceVolume(L"/dev/fake-src", points);
        sourceVolume.SetRoots(roots);
        MountedDevice snapshot(L"", {});
        FileExclusionHandler handler(stream, sourceVolume, snapshot, root);
        Lines().lines.clear();
        handler.HandleExclusion(c.pattern, FileExclusionNonRecursive, false);
        EXPECT_EQ(c.offered, Offered(root)) << c.pattern;
        if (c.warning) {
            EXPECT_TRUE(Lines().Has(c.warning)) << c.pattern;
        } else {
            EXPECT_FALSE(Lines().Has("Skipping") || Lines().Has("Ignoring")) << c.pattern;
        }
        EXPECT_EQ(1u, handler.getExcludedPaths().size()) << c.pattern;
    }
}

// Exclusion patterns: translation of components into expressions, which components are
// refused, and how patterns map onto the volume's mount points (with fake devices).
#include <algorithm>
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
        const char* component;
        const char* warning;
    };
    const Case table[] = {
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
        EXPECT_FALSE(FileExclusionHandlerTestAccess::Validate(std::string("dir/") + c.component, p, ok))
            << c.component;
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
    MountedDevice snapshot{L"", {snapRoot.path().string()}};
    FileExclusionHandler handler{stream, source, snapshot};
    std::string Path(const std::string& rel) const { return (snapRoot.path() / rel).string(); }
};

}  // namespace

TEST(ExclusionPattern, FirstMountPointThatIsAPrefixWins) {
    Volumes v;
    WriteFile(v.snapRoot / "f", "x");
    Lines().lines.clear();
    v.handler.HandleExclusion("/data/f", FileExclusionNonRecursive, false);
    // Resolved under "/data" (not "/", which would name data/f); refused by the device check.
    EXPECT_TRUE(Lines().Has("excluding file '" + v.Path("f") + "'.\n    Operation: getting device ID from snapshot device"));
    EXPECT_TRUE(boost::filesystem::exists(v.snapRoot / "f"));
    EXPECT_EQ(1u, v.handler.GetFailureCount());
    EXPECT_EQ(0u, v.handler.GetRemovedCount());
}

TEST(ExclusionPattern, WhatIsRecordedAndWhatIsRefused) {
    Volumes v;
    MountedDevice unmountedSnapshot(L"/dev/fake-snap", {});
    FileExclusionHandler unmounted(v.stream, v.source, unmountedSnapshot);
    Lines().lines.clear();
    unmounted.HandleExclusion("/data/x", FileExclusionNonRecursive, false);
    EXPECT_TRUE(Lines().Has("Ignoring file exclusion /data/x.  The virtual device is not mounted."));
    EXPECT_TRUE(unmounted.getExcludedPaths().empty());

    MountedDevice unmountedSource(L"/dev/fake-src", {});
    FileExclusionHandler byDevice(v.stream, unmountedSource, v.snapshot);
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

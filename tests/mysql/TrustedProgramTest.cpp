// The check of a server program before it is run as root: owner and write bits of the file
// and of every directory on its path, symbolic links followed component by component.
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "common/TrustedProgram.h"
#include "tests/mysql/RootOnlyDir.h"
#include "tests/support/TestSupport.h"

using namespace kyt::test;
using larkspan::common::CheckTrustedProgram;

namespace {

// Chown takes the bare number, so no such account need exist. The expected texts below spell out
// 65534 and must change with it.
const uid_t kNobody = 65534;

// A directory tree of the test's own that only root can change, outside the checkout.
class TrustedProgramTest : public testing::Test {
protected:
    // Root is needed to give files to another user. The good program is checked before each test,
    // so that a later refusal comes from what the test planted and not from the surroundings.
    void SetUp() override {
        KYT_REQUIRE_ROOT();
        root.reset(new RootOnlyDir("kyt-trust"));
        base = root->path();
        program = Program("good/bin");
        const std::string error = Check(program);
        ASSERT_EQ(error, "") << "the test's own directory below /run must pass";
    }
    // Removes the whole tree; resetting an empty pointer does nothing, should SetUp have ended
    // early.
    void TearDown() override { root.reset(); }
    // A root-owned program "mysqld" (mode 0755) in a new directory below the base.
    fs::path Program(const std::string& dir) {
        const fs::path d = base / dir;
        fs::create_directories(d);
        WriteFile(d / "mysqld", "#!/bin/sh\n");
        ::chmod((d / "mysqld").c_str(), 0755);
        return d / "mysqld";
    }
    // The refusal's text; empty when the program passes.
    std::string Check(const fs::path& p) {
        // ErrorOf marks a call that did not throw with a text of its own, which becomes the empty
        // string here so that tests can compare with "".
        const std::string error = ErrorOf([&] { CheckTrustedProgram(p); });
        return error == "(nothing thrown)" ? "" : error;
    }

    // A pointer, because constructing the object already creates the directory, which has to wait
    // for the root check in SetUp.
    std::unique_ptr<RootOnlyDir> root;
    fs::path base, program;
};

}  // namespace

TEST_F(TrustedProgramTest, RootsOwnProgramsPass) {
    EXPECT_EQ(Check(program), "");
    // The installed server: /usr/sbin/mysqld is a link to mariadbd beside it.
    if (fs::exists("/usr/sbin/mysqld")) {
        EXPECT_EQ(Check("/usr/sbin/mysqld"), "");
    }
    // Links owned by root in root's directories, relative and absolute, and ".." on the way.
    fs::create_directories(base / "links");
    // A relative target counts from the link's own directory: links/../good/bin/mysqld is the good
    // program.
    fs::create_symlink("../good/bin/mysqld", base / "links" / "relative");
    fs::create_symlink(program, base / "links" / "absolute");
    // Leads from links back to links, so it can be repeated in a path.
    fs::create_symlink("../links", base / "links" / "self");
    EXPECT_EQ(Check(base / "links" / "relative"), "");
    EXPECT_EQ(Check(base / "links" / "absolute"), "");
    // Each "self" leads back to links, ".." then goes up to the base, and links/relative leads to
    // the program. Dropping "self/.." as text before following the link would give
    // links/self/links/relative, which does not exist.
    EXPECT_EQ(Check(base / "links" / "self" / "self" / ".." / "links" / "relative"), "");
    EXPECT_EQ(Check(base / "good" / "bin" / ".." / "bin" / "." / "mysqld"), "");
}

// Each case plants its own subtree with one thing wrong, so the refusal has to name that thing.
TEST_F(TrustedProgramTest, WhatAnotherUserCouldChangeIsRefusedByName) {
    struct Case {
        std::string name;
        std::function<fs::path()> plant;
        std::string error;  // after "Refusing to run the mysqld program <path>: "; "<base>" stands for the base
    };
    // Makes a program whose directory gets the given mode and owner. The file itself stays root's
    // with 0755, so only the directory can be the reason for a refusal.
    auto bin = [&](const std::string& dir, mode_t mode, uid_t owner) {
        const fs::path p = Program(dir);
        ::chmod(p.parent_path().c_str(), mode);
        if (::chown(p.parent_path().c_str(), owner, 0) != 0) ADD_FAILURE() << "chown";
        return p;
    };
    // The sticky bit of 01777 does not excuse a world-writable directory.
    const Case cases[] = {
        {"group-writable directory", [&] { return bin("g/bin", 0775, 0); },
         "<base>/g/bin is writable by group or others"},
        {"world-writable directory", [&] { return bin("o/bin", 0757, 0); },
         "<base>/o/bin is writable by group or others"},
        {"sticky world-writable directory", [&] { return bin("t/bin", 01777, 0); },
         "<base>/t/bin is writable by group or others"},
        {"directory of another user", [&] { return bin("u/bin", 0755, kNobody); },
         "<base>/u/bin is not owned by root (owner uid 65534)"},
        {"program of another user",
         [&] {
             // The directory stays root's, so the refusal must name the file.
             const fs::path p = Program("pu/bin");
             if (::chown(p.c_str(), kNobody, 0) != 0) ADD_FAILURE() << "chown";
             return p;
         },
         "<base>/pu/bin/mysqld is not owned by root (owner uid 65534)"},
        {"group-writable program",
         [&] {
             const fs::path p = Program("pg/bin");
             ::chmod(p.c_str(), 0775);
             return p;
         },
         "<base>/pg/bin/mysqld is writable by group or others"},
        {"root's link into a writable directory",
         [&] {
             // The link and its directory are in order; the fault shows only when the target's own
             // path is checked.
             const fs::path target = bin("lw/bin", 0777, 0);
             fs::create_directories(base / "lw" / "sbin");
             fs::create_symlink(target, base / "lw" / "sbin" / "mysqld");
             return base / "lw" / "sbin" / "mysqld";
         },
         "<base>/lw/bin is writable by group or others"},
        {"a chain of links through a writable directory",
         [&] {
             fs::create_directories(base / "chain" / "open");
             ::chmod((base / "chain" / "open").c_str(), 0777);
             // Start and end of the chain lie in directories only root can change. Only the middle
             // link, chain/open/hop, can be replaced by others, so checking the first and last
             // path would miss it.
             fs::create_symlink(program, base / "chain" / "open" / "hop");
             fs::create_directories(base / "chain" / "bin");
             fs::create_symlink("../open/hop", base / "chain" / "bin" / "mysqld");
             return base / "chain" / "bin" / "mysqld";
         },
         "<base>/chain/open is writable by group or others"},
        {"link of another user",
         [&] {
             fs::create_directories(base / "lu");
             fs::create_symlink(program, base / "lu" / "mysqld");
             // lchown changes the link itself; chown would follow it and give away the good
             // program.
             if (::lchown((base / "lu" / "mysqld").c_str(), kNobody, 0) != 0) ADD_FAILURE() << "lchown";
             return base / "lu" / "mysqld";
         },
         "the link <base>/lu/mysqld is not owned by root"},
        {"links in a loop",
         [&] {
             fs::create_directories(base / "loop");
             // a leads to b and b to a. The expected text ends at "loop/", which leaves open at
             // which of the two the check gives up.
             fs::create_symlink("b", base / "loop" / "a");
             fs::create_symlink("a", base / "loop" / "b");
             return base / "loop" / "a";
         },
         "too many symbolic links at <base>/loop/"},
        {"a directory", [&] { return Program("dir/bin").parent_path(); }, "<base>/dir/bin is not a regular file"},
        {"a dangling link",
         [&] {
             fs::create_directories(base / "dangling");
             // The target counts from the link's directory, so the message names "gone" there and
             // not the link.
             fs::create_symlink("gone", base / "dangling" / "mysqld");
             return base / "dangling" / "mysqld";
         },
         "<base>/dangling/gone cannot be examined: No such file or directory"},
        {"a relative path", [&] { return fs::path("bin/mysqld"); }, "it is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted only now, so a case's files appear just before its own check.
        const fs::path p = c.plant();
        std::string expected = c.error;
        // The base has a random name, so it is filled in here; 6 is the length of "<base>". The
        // relative path's text has no such mark and stays as it is.
        const std::size_t at = expected.find("<base>");
        if (at != std::string::npos) expected.replace(at, 6, base.string());
        const std::string error = Check(p);
        // rfind from position 0 matches only at the start, so more text may follow, such as an
        // owner's uid. A program that passes gives an empty text and fails here.
        EXPECT_EQ(error.rfind("Refusing to run the mysqld program " + p.string() + ": " + expected, 0), 0u) << error;
    }
}

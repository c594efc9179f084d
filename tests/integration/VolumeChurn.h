// Seeded random file activity on a mounted test volume: new files, overwrites in place,
// appends, truncations, deletions, renames of files and directories across a fixed set of
// directories and names chosen so that files move into and out of exclusion patterns.
// Keeps the volume below a fill limit. Every step is described in a line of text.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>

#include "tests/integration/BackupScenario.h"

namespace kyt { namespace test {

class VolumeChurn {
public:
    VolumeChurn(TestVolume& volume, std::mt19937& random) : m_volume(volume), m_random(random) {}

    // One random step; answers what it did.
    std::string Step();
    // `count` steps, their descriptions joined by "; ".
    std::string Steps(unsigned count);
    // `count` new files of random sizes in random directories.
    void Populate(unsigned count);
    // A new file of `bytes` in `dir` (made when missing).
    std::string Create(const std::string& dir, uint64_t bytes);
    // A change for the file system while it is unmounted, chosen now (the volume mounted):
    // files and a directory written and a file removed with debugfs -w, or four blocks of a
    // file rewritten in place. `change` makes it on the device it is given (a second loop
    // device on the image); its data files go to `scratch`. Answers what it will do.
    std::string Offline(std::function<void(const std::string& device)>& change, const boost::filesystem::path& scratch);
    // Bytes written in all.
    uint64_t bytesWritten() const { return m_written; }

private:
    std::vector<std::string> files() const;        // regular files, relative, starting with '/'
    std::vector<std::string> directories() const;  // directories below the root, lost+found left out
    // Entries of the volume whose status (links not followed) is of the kind asked for.
    std::vector<std::string> entries(bool (*kind)(const boost::filesystem::file_status&)) const;
    std::string randomDir();
    std::string randomName();
    uint64_t randomSize();
    std::string data(uint64_t bytes);
    double fill() const;

    TestVolume& m_volume;
    std::mt19937& m_random;
    uint64_t m_written = 0;
    unsigned m_serial = 0;
};

}}  // namespace kyt::test

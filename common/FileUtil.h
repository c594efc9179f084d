// Whole-file reads and the 4-byte big-endian magic number at the head of the agent's key files.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

class FileUtil {
public:
    // A missing file reads as empty; a file that exists but cannot be read throws
    // boost::system::system_error, so callers never mistake an I/O error for no data.
    static std::vector<unsigned char> readFileToVector(const boost::filesystem::path& path);
    static std::string readFileToString(const boost::filesystem::path& path);

    static void verifyMagic(std::istream& in, unsigned int expected);
    static void writeMagic(std::ostream& out, unsigned int magic);
};

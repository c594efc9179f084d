// A directory tree of the test's own that only root can change, wherever the checkout lies
// (below /tmp or a user's home no directory can pass the check of a program root runs): a
// new directory, root's and 0755, below a root-only parent (/run, or /var/lib for large
// files), removed with everything in it.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem.hpp>

namespace kyt { namespace test {

class RootOnlyDir {
public:
    explicit RootOnlyDir(const std::string& tag, const boost::filesystem::path& parent = "/run") {
        std::string name = (parent / (tag + "-XXXXXX")).string();
        if (!::mkdtemp(&name[0])) throw std::runtime_error("cannot make a directory below " + parent.string());
        m_path = name;
        if (::chmod(name.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + name);
    }
    ~RootOnlyDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    RootOnlyDir(const RootOnlyDir&) = delete;
    RootOnlyDir& operator=(const RootOnlyDir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }
    boost::filesystem::path operator/(const boost::filesystem::path& p) const { return m_path / p; }

private:
    boost::filesystem::path m_path;
};

}}  // namespace kyt::test

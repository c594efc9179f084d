// The check made before the agent runs a program, or has a file loaded, that it was pointed at
// (a server program whose directory another server told it, a driver module): the file and every
// directory the path goes through, links resolved, must be owned by root and not writable by group
// or others (as sshd and sudo check their files), so that no other user can have put or changed
// what runs as root.
#pragma once

#include <memory>
#include <string>
#include <boost/filesystem/path.hpp>

namespace larkspan { namespace common {

// A program file held open (O_PATH), to be started from its descriptor: what runs is the file
// that was opened, whatever its path names later. Closed with its last owner.
class ProgramFile {
public:
    explicit ProgramFile(int fd) : m_fd(fd) {}
    ~ProgramFile();
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};
using ProgramFileHandle = std::shared_ptr<const ProgramFile>;

// Throws std::runtime_error naming the offending path. The path must be absolute; symbolic
// links on it (the program's own included) are followed component by component, each link
// root-owned, and every directory entered is checked. The final regular file is opened
// without following links and checked on that descriptor, which is answered.
ProgramFileHandle OpenTrustedProgram(const boost::filesystem::path& program);

// The same check, the descriptor closed again.
void CheckTrustedProgram(const boost::filesystem::path& program);

// The same checks of a file another program is to read as root (a kernel module), and of a
// directory, which is judged with every directory above it. The std::runtime_error's text
// is `refusal` (what is refused, with its path), ": " and what is wrong, naming where.
void CheckTrustedFile(const boost::filesystem::path& file, const std::string& refusal);
void CheckTrustedDirectory(const boost::filesystem::path& dir, const std::string& refusal);

// The file at the path (the final link followed), opened without any check; null with errno
// when it cannot be opened.
ProgramFileHandle OpenProgramFile(const boost::filesystem::path& program);

}}  // namespace larkspan::common

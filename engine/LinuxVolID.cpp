/*
 * Finds a device's file system type and identifier by running an external program and searching
 * its KEY=value output. Each getter runs the program again through its populate method, and a key
 * that is absent leaves the field at its previous value. A program that is missing or cannot be
 * started throws before any field changes, whereas one ended by a signal has its output evaluated
 * first and throws afterwards.
 */
#include "engine/LinuxVolID.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "common/Exceptions.h"
#include "common/RunProgram.h"
#include "logging/LogStreams.h"

namespace {

// Conversions under the process locale; bytes that do not convert are carried one by one.
std::string toNarrow(const std::wstring& wide) {
    // Room for the longest encoding of each character plus the terminator, so the result is not
    // cut short.
    std::vector<char> buf(wide.size() * MB_CUR_MAX + 1, 0);
    const size_t n = std::wcstombs(buf.data(), wide.c_str(), buf.size());
    if (n != static_cast<size_t>(-1)) return std::string(buf.data(), n);
    std::string out;
    for (wchar_t c : wide) out.push_back(static_cast<char>(c));
    return out;
}

std::wstring toWide(const std::string& narrow) {
    std::vector<wchar_t> buf(narrow.size() + 1, 0);
    const size_t n = std::mbstowcs(buf.data(), narrow.c_str(), buf.size());
    if (n != static_cast<size_t>(-1)) return std::wstring(buf.data(), n);
    std::wstring out;
    // Through unsigned char, so byte 0xE9 becomes 0xE9 and is not sign-extended.
    for (char c : narrow) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}

struct ContentTypeRow {
    const char* prefix;
    net::ContentType type;
};
// Matched in order by prefix, ignoring case. The ext family shares one content type, and only the
// name tells its members apart; swap yields a name although its type stays unknown.
const ContentTypeRow kContentTypes[] = {
    {"ext2", net::ContentExt3},         {"ext3", net::ContentExt3}, {"ext4", net::ContentExt3},
    {"reiserfs", net::ContentReiser},   {"ntfs", net::ContentNtfs}, {"swap", net::ContentUnknown},
};

}  // namespace

const char* const LinuxVolID::kDefaultProgram = "/usr/sbin/dravik-blkid";

// Both values are set from the start, so the getters have something to dereference when the output
// lacks the key.
LinuxVolID::LinuxVolID(const std::wstring& device, const std::string& program)
    : m_device(toNarrow(device)), m_contentId(std::wstring()), m_contentType(net::ContentUnknown), m_program(program) {}

LinuxVolID::LinuxVolID(const std::string& device, const std::string& program)
    : m_device(device), m_contentId(std::wstring()), m_contentType(net::ContentUnknown), m_program(program) {}

net::ContentType LinuxVolID::GetContentType() {
    populateContentType();
    return *m_contentType;
}

std::string LinuxVolID::GetFsName() {
    populateContentType();
    return m_fsName;
}

std::wstring LinuxVolID::GetContentId() {
    populateContentId();
    return *m_contentId;
}

// Tests only that the path exists; a file that cannot be executed shows up later as a start
// failure.
void LinuxVolID::CheckVolIDPath() {
    struct stat st;
    if (::stat(m_program.c_str(), &st) != 0)
        KYT_THROW(AgentException, "Could not find `" + m_program + "`, please re-install the kxt agent.");
}

LinuxVolID::RunFailure LinuxVolID::RunProgram(std::string& output) {
    int status = 0;
    if (runProgram({m_program, "-o", "udev", m_device}, output, status, true) != 0) return RunFailure::Start;
    // A nonzero exit code is not a failure here; the caller simply finds no matching line.
    if (status == -1 || WIFSIGNALED(status)) return RunFailure::Wait;
    return RunFailure::None;
}

// The value keeps its line break: "ID_FS_UUID=ab\n" gives "ab\n". An empty value still counts as
// found when a line break follows it, but not at the very end of the output.
boost::optional<std::string> LinuxVolID::FindLine(const std::string& output, const std::string& key) {
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        const size_t next = end == std::string::npos ? output.size() : end + 1;
        const std::string line = output.substr(pos, next - pos);
        pos = next;
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    }
    return boost::none;
}

void LinuxVolID::populateContentType() {
    CheckVolIDPath();
    std::string output;
    const RunFailure failure = RunProgram(output);
    if (failure == RunFailure::Start)
        KYT_THROW(AgentException, "Failed to execute dravik-blkid to get file system content type.");
    const boost::optional<std::string> value = FindLine(output, "ID_FS_TYPE=");
    if (value) {
        for (const ContentTypeRow& row : kContentTypes) {
            // Comparing just the prefix's length lets "ext4\n" match despite the line break.
            if (::strncasecmp(value->c_str(), row.prefix, std::strlen(row.prefix)) == 0) {
                m_contentType = row.type;
                m_fsName = row.prefix;
                break;
            }
        }
    }
    if (failure == RunFailure::Wait)
        KYT_THROW(AgentException, "Received error from dravik-blkid while getting file system content type.");
}

void LinuxVolID::populateContentId() {
    CheckVolIDPath();
    std::string output;
    const RunFailure failure = RunProgram(output);
    if (failure == RunFailure::Start)
        KYT_THROW(AgentException, "Failed to execute dravik-blkid to get volume content id.");
    boost::optional<std::string> value = FindLine(output, "ID_FS_UUID=");
    if (value) {
        // Drops the line break FindLine leaves, so an empty value becomes an empty id.
        if (!value->empty() && value->back() == '\n') value->pop_back();
        m_contentId = toWide(*value);
    }
    if (failure == RunFailure::Wait)
        KYT_THROW(AgentException, "Received error from dravik-blkid while getting volume content id.");
}

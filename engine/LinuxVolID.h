// LinuxVolID: what is on a block device without a partition table (content type,
// file-system name, UUID), as the host's identification program reports it.
#pragma once

#include <string>
#include <boost/optional.hpp>

#include "protogen/device.pb.h"

class LinuxVolID {
public:
    static const char* const kDefaultProgram;  // "/usr/sbin/dravik-blkid"

    explicit LinuxVolID(const std::wstring& device, const std::string& program = kDefaultProgram);
    explicit LinuxVolID(const std::string& device, const std::string& program = kDefaultProgram);
    virtual ~LinuxVolID() = default;

    // Each getter runs the program once more; callers keep the answers they need.
    virtual net::ContentType GetContentType();
    virtual std::wstring GetContentId();
    virtual std::string GetFsName();
    // AgentException unless the program file exists.
    virtual void CheckVolIDPath();

protected:
    virtual void populateContentId();
    virtual void populateContentType();

private:
    enum class RunFailure { None, Start, Wait };
    // Runs the program on the device; the output is read to its end before the wait.
    RunFailure RunProgram(std::string& output);
    // The value of the first line "KEY=value" (with its newline) of the output, if any.
    static boost::optional<std::string> FindLine(const std::string& output, const std::string& key);

    std::string m_device;
    std::string m_fsName;
    boost::optional<std::wstring> m_contentId;
    boost::optional<net::ContentType> m_contentType;
    std::string m_program;
};

// The server side of the file listing and file restore exchanges for the test peer: a
// listing read batch by batch, a restore session (request, items with their statuses,
// content in chunks below the agent's frame limit, the closing REQUEST_FINISHED), and the
// description of local objects and trees as restore items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "tools/peer/TestPeer.h"

namespace kyt { namespace peer {

// Content chunk size: well below the agent's receive limit of 262144 bytes per frame.
const std::size_t kFileChunkBytes = 65536;

struct FileListing {
    std::vector<net::FileInfoCollection> batches;  // in arrival order
    Collected received;                            // every message read, log lines included
    bool failed = false;  // the request failed (its error line came instead of a last batch)

    // Every entry of every batch, in order.
    std::vector<net::FileInfo> files() const;
};

// Sends the listing request and reads up to the batch with is_end, or to the error line of a
// failed request.
FileListing ListFiles(TestPeer& peer, const net::FileListRequest& request, bool encrypt = false);

class FileRestoreSession {
public:
    explicit FileRestoreSession(TestPeer& peer, bool encrypt = false) : m_peer(peer), m_encrypt(encrypt) {}

    // Sends the request; answers the agent's status (REQUEST_OK when it accepted).
    net::CommandResponse::eResponse Begin(const std::string& base, bool overwrite);
    // Sends one item; answers the agent's status for it. Throws std::runtime_error when the
    // agent answers with a command response instead (it ended the restore).
    net::FileRestoreStatus SendItem(const net::FileInfo& item);
    // Sends the content as FileData of at most `chunk` bytes each, the last with is_end (an
    // empty content is one FileData with empty data and is_end). The agent answers nothing.
    void SendData(uint64_t fileId, const std::string& content, std::size_t chunk = kFileChunkBytes);
    // Sends one FileData as it is given.
    void SendChunk(uint64_t fileId, const std::string& bytes, bool isEnd);
    // Sends the item, then its content when the agent accepted a file.
    net::FileRestoreStatus Restore(const net::FileInfo& item, const std::string& content = std::string());
    // Sends REQUEST_FINISHED, which ends the exchange; the agent answers nothing.
    void Finish();

    // The log lines the agent forwarded while this session read.
    const std::vector<net::LogMessage>& logs() const { return m_logs; }
    bool HasLog(net::LogMessage_eSeverity severity, const std::string& text) const {
        return HasLogLine(m_logs, severity, text);
    }

private:
    net::MasterMessage receiveAnswer();

    TestPeer& m_peer;
    bool m_encrypt;
    std::vector<net::LogMessage> m_logs;
};

// A restore item of Linux origin: size 0, the change time equal to the modification time.
net::FileInfo LinuxItem(uint64_t fileId, const std::string& path, net::FileInfo::FileType type, uint32_t mode,
                        uint32_t uid, uint32_t gid, uint64_t accessTime, uint64_t modifyTime);
// The item as a Windows host sends it: Windows details in place of the Linux ones, no
// attributes or security descriptor, every time at `time` (seconds since 1970).
net::FileInfo WindowsItem(net::FileInfo info, uint64_t time);

// The restore item of the local object at `source` (a final symbolic link is described, not
// followed), sent with the path `wirePath`.
net::FileInfo DescribeLocalObject(const boost::filesystem::path& source, const std::string& wirePath,
                                  uint64_t fileId);

struct TreeRestoreResult {
    unsigned items = 0;
    unsigned failed = 0;
    std::vector<std::string> errors;  // "path: text" of each refused item
};

// Sends every object below `source` (names in sorted order; links not followed), with paths
// relative to `source`, and the content of files. A directory is sent before its content,
// and again after it so that its times are the source's.
TreeRestoreResult RestoreTree(FileRestoreSession& session, const boost::filesystem::path& source);

}}  // namespace kyt::peer

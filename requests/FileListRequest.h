// FileListRequest: answers the server's file listing request with the entries of one
// directory (where a volume is mounted, or a path), one level deep, in batches of at most
// 512 FileInfo records, each batch's frame within the peer's receive limit; the last batch
// has is_end set. No CommandResponse is sent.
#pragma once

#include <cstddef>
#include <string>

#include "common/CachingProtoStream.h"
#include "requests/Request.h"

class FileListRequest : public Request {
public:
    static const unsigned kBatchSize = 512;
    // A batch closes early when its next entry would take the frame past this: the limit
    // of frames received after the handshake.
    static const std::size_t kMaxFrameBytes = CachingProtoStream::kLargeMessageLimit;

    explicit FileListRequest(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::FileListRequest& request);

    // The directory the request names: the first mount point of the volume with the content
    // id (the volume's device path with a slash when it is not mounted), else the parent
    // directory; empty when it names none.
    static std::string ChooseDirectory(const net::FileListRequest& request);
    // Fills the record of the entry `name` of the open directory from its status (links
    // followed; nothing is opened). Throws DiskException when the status cannot be read.
    static void DescribeEntry(int dirfd, const std::string& name, const std::string& path, net::FileInfo& info);
};

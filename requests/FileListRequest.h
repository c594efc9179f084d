// FileListRequest: answers the server's file listing request with the entries of one
// directory (where a volume is mounted, or a path), one level deep, in batches of at most
// 512 FileInfo records, each batch's frame within the peer's receive limit; the last batch
// has is_end set. No CommandResponse is sent.
#pragma once

#include <cstddef>
#include <string>
#include <boost/shared_ptr.hpp>

#include "common/CachingProtoStream.h"
#include "requests/Request.h"

class VolumeRoot;

class FileListRequest : public Request {
public:
    static const unsigned kBatchSize = 512;
    // A batch closes early when its next entry would take the frame past this: the limit
    // of frames received after the handshake.
    static const std::size_t kMaxFrameBytes = CachingProtoStream::kLargeMessageLimit;

    explicit FileListRequest(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::FileListRequest& request);

    // The directory a request names, and how it is read.
    struct Directory {
        // Where the entries are reported; empty when the request names no directory.
        std::string path;
        // For a volume: its root for this request; the directory is read through it alone.
        boost::shared_ptr<VolumeRoot> root;
        // Below that root, the directory a bind mount shows ("" for the root itself).
        std::string below;
    };
    // For a content id: the volume's first mount of the whole file system in table order,
    // covered or not, else its first mount (a bind of a directory of it), read through the
    // volume's root; the volume's device path with a slash when it is not mounted. Else the
    // parent directory, by path; nothing when the request names neither.
    static Directory ChooseDirectory(const net::FileListRequest& request);
    // Fills the record of the entry `name` of the open directory from its status (links
    // followed; nothing is opened). Throws DiskException when the status cannot be read.
    static void DescribeEntry(int dirfd, const std::string& name, const std::string& path, net::FileInfo& info);
};

// Block backup: the snapshot's allocation map, the choice of blocks to send, the block
// stream around it and the allocation map sent as extents.
#include <algorithm>
#include <boost/make_shared.hpp>

#include "common/Exceptions.h"
#include "engine/DeviceInfo.h"
#include "engine/StaticBlockMap.h"
#include "logging/LogStreams.h"
#include "pipeline/Verify.h"
#include "requests/BackupRequest.h"

boost::shared_ptr<MapBitmap> BackupRequest::ReadFileSystemBitmap(IFsProps& fs) {
    const uint64_t count = fs.GetBlockCount();
    boost::shared_ptr<MapBitmap> result = boost::make_shared<MapBitmap>(count);
    StaticBlockMap chunk(0, 0);
    uint64_t next = 0;
    while (next < count) {
        checkShutdown();
        fs.LoadBlockMap(next, static_cast<uint32_t>(std::min<uint64_t>(count - next, kBitmapChunkBlocks)), chunk);
        // The chunk must cover `next` and stay on the file system, or the walk could not go on.
        KYT_VERIFY(chunk.count() > 0 && chunk.startingBlock() <= next && chunk.endingBlock() >= next &&
                   chunk.endingBlock() < count);
        uint64_t block = chunk.startingBlock();
        while (block <= chunk.endingBlock()) {
            const uint32_t run = chunk.runLength(block);
            if (chunk.test(block)) result->MarkAsDirty(block, run);
            block += run;
        }
        next = chunk.endingBlock() + 1;
        KYT_VERIFY(block == next);
        KYT_VERIFY(result->VerifyConsistency(chunk));
    }
    return result;
}

boost::shared_ptr<MapBitmap> BackupRequest::SelectBlocks(const MapBitmap& alloc, const MapBitmap* prevAlloc,
                                                         const MapBitmap* changes) {
    // Over the current block count, so that blocks of a volume that grew since the previous
    // backup count as not allocated then.
    boost::shared_ptr<MapBitmap> send = boost::make_shared<MapBitmap>(alloc.count(), alloc.smallest());
    send->LogicalOr(prevAlloc);
    send->Negate();
    send->LogicalOr(changes);
    send->LogicalAnd(&alloc);
    return send;
}

boost::shared_ptr<MapBitmap> BackupRequest::sendBlocks(const SnapshotDetails& details, bool md5Scan,
                                                       const MapBitmap* prevAlloc, const MapBitmap* changes) {
    checkShutdown();
    const boost::shared_ptr<IFsProps> fs = details.snapshotDevice->GetFileSystemProperties();
    if (!fs) KYT_THROW(AgentException, "The snapshot has no file system to back up.");
    const boost::shared_ptr<MapBitmap> alloc = ReadFileSystemBitmap(*fs);
    // A fresh run sends every allocated block: the allocation map itself, not a copy of it.
    const boost::shared_ptr<MapBitmap> send =
        prevAlloc || changes ? SelectBlocks(*alloc, prevAlloc, changes) : alloc;
    runBlockStream(details, *send, md5Scan, fs->GetBlockSize(), fs->GetBlockCount());
    return alloc;
}

void BackupRequest::SendAllocationBitmap(IProtoStream& stream, const MapBitmap& alloc) {
    LOG_DEBUG << "Sending allocation bitmap in ranges";
    boost::shared_ptr<net::MasterMessage> message = stream.CreateMessage();
    net::ExtentStream* extents = message->mutable_extent_stream();
    MapBitmap::const_iterator run = alloc.begin();
    do {
        for (; run != alloc.end() && extents->extents_size() < kExtentsPerMessage; ++run) {
            net::Extent* extent = extents->add_extents();
            extent->set_start(run->first);
            extent->set_length(run->second);
        }
        extents->set_is_end_of_stream(run == alloc.end());
        stream.Send(message);
        extents->clear_extents();
    } while (run != alloc.end());
    LOG_DEBUG << "Done sending allocation bitmap";
}

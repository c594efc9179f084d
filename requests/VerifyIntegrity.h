// The integrity check after a block backup: the server's stored sums, asked for batch by
// batch (SumFileReceiver), are compared with the MD5 of the same blocks read from the
// snapshot, along the allocation map that was sent (VerifyIntegrity). Every difference is a
// warning; the check never fails the backup by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/MapBitmap.h"
#include "pipeline/Block.h"

class IDeviceInfo;
class IDeviceReaderWriter;
class IProtoStream;

class VerifyIntegrity : private boost::noncopyable {
public:
    // Opens the snapshot device for reading; the map must outlive the verifier.
    VerifyIntegrity(MapBitmap& allocationMap, boost::shared_ptr<IDeviceInfo> snapshotDevice);

    // At most this many differences are warned about one by one in a check; the rest are
    // counted, and Finish() names the count.
    static const uint64_t kListedDifferences = 100;

    // Accounts for one of the server's sums; calls come in increasing block order.
    void operator()(uint64_t blockNumber, const std::string& md5);
    // Ends the check: one summary line when differences went unlisted.
    void Finish();
    bool errored() const { return m_errored; }
    uint64_t differences() const { return m_differences; }
    // Reads the block from the snapshot with its MD5; DiskException when it cannot be read.
    boost::shared_ptr<Block> LoadBlock(uint64_t blockNumber);

private:
    void advance();
    // Counts one difference; true when it is still to be warned about.
    bool listed();

    bool m_errored = false;
    uint64_t m_differences = 0;
    uint64_t m_cursor = 0;
    bool m_cursorPastEnd = false;
    uint32_t m_blockSize = 0;
    boost::shared_ptr<IBlockAllocStrategy> m_strategy;
    boost::shared_ptr<IDeviceReaderWriter> m_reader;
    boost::shared_ptr<IDeviceInfo> m_device;
    MapBitmap& m_allocationMap;
};

class SumFileReceiver {
public:
    typedef std::function<void(uint64_t blockNumber, const std::string& md5)> Visitor;
    // Asks for `count` sums from `startingBlock` on, hands each one received to the visitor
    // in order and answers how many came. An answer that is not a block stream holds none.
    static uint32_t Receive(uint32_t count, uint64_t startingBlock, const Visitor& visitor, IProtoStream& stream);
};

// Exchanges batches of 100 sums from block 0 up to the block count. Each exchange starts
// after the previous one's range and after the highest block it answered, so the check
// always ends. Answers whether any difference was found (the verifier is finished).
bool CheckReplicationIntegrity(IProtoStream& stream, VerifyIntegrity& verifier, uint64_t blockCount);

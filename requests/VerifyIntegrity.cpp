/*
 * Compares MD5 sums sent by the server with blocks read from the snapshot device, and logs the
 * differences. CheckReplicationIntegrity requests the sums range by range, and each one received
 * is handed to the verifier, which moves a cursor through the allocation map in step with them.
 * The cursor only goes forward, so block numbers have to arrive in ascending order over the whole
 * run.
 */
#include "requests/VerifyIntegrity.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <boost/make_shared.hpp>

#include "common/Exceptions.h"
#include "common/IProtoStream.h"
#include "engine/DeviceInfo.h"
#include "engine/EngineFactory.h"
#include "logging/EngineRegistration.h"
#include "logging/LogStreams.h"

namespace {

const uint32_t kSumsPerExchange = 100;
const std::size_t kMd5Bytes = 16;

}  // namespace

VerifyIntegrity::VerifyIntegrity(MapBitmap& allocationMap, boost::shared_ptr<IDeviceInfo> snapshotDevice)
    : m_device(std::move(snapshotDevice)), m_allocationMap(allocationMap) {
    const boost::shared_ptr<IEngineFactory> factory = EngineRegistration::Instance().Factory();
    if (!factory) KYT_THROW(AgentException, "No engine factory is registered.");
    m_reader = factory->ManufactureDeviceReaderWriter(m_device->GetDevicePathWithoutSlash(), FileAccessRead,
                                                      FileOpenExisting, FileShareRead, FileAccessFlagsNone);
    // A map without dirty blocks puts the cursor past the end at once; each sum received then
    // counts as a difference.
    m_cursorPastEnd = !m_allocationMap.FirstDirtyBlock(m_cursor);
    const boost::shared_ptr<IFsProps> fs = m_device->GetFileSystemProperties();
    m_blockSize = fs ? fs->GetBlockSize() : 0;
    if (m_blockSize == 0) KYT_THROW(AgentException, "The snapshot has no file-system block size.");
    m_strategy = boost::make_shared<StandardBlockAllocStrategy>(static_cast<int>(m_blockSize));
    LOG_INFO << "Verifying replication consistency...";
}

const uint64_t VerifyIntegrity::kListedDifferences;

void VerifyIntegrity::advance() { m_cursorPastEnd = !m_allocationMap.NextDirtyBlock(m_cursor); }

// Counts the difference whether or not it will be logged. It returns true for the first
// kListedDifferences only, which bounds the log while the total stays exact.
bool VerifyIntegrity::listed() {
    m_errored = true;
    return ++m_differences <= kListedDifferences;
}

// Works like a merge of two sorted lists. With the cursor at 5, the next dirty block at 9 and a
// sum for block 7, block 5 is reported as missing from the sums, then 7 as missing from the disk,
// and the cursor waits at 9.
void VerifyIntegrity::operator()(uint64_t blockNumber, const std::string& md5) {
    while (!m_cursorPastEnd && m_cursor < blockNumber) {
        if (listed()) {
            LOG_WARN << "Data integrity may be compromised.  Block " << m_cursor
                     << " is allocated on the physical disk, but not in the tarnhold";
        }
        advance();
    }
    if (!m_cursorPastEnd && m_cursor == blockNumber) {
        const boost::shared_ptr<Block> block = LoadBlock(blockNumber);
        // A sum shorter than 16 bytes is a mismatch by itself, which also keeps memcmp within the
        // string. listed() stands last because it counts: it must run only for a real mismatch.
        if ((md5.size() < kMd5Bytes || std::memcmp(md5.data(), block->getMD5Buffer(), kMd5Bytes) != 0) && listed()) {
            LOG_WARN << "Data integrity may be compromised.  MD5 mismatch on block " << blockNumber;
        }
        advance();
    } else if (listed()) {
        LOG_WARN << "Data integrity may be compromised.  Block " << blockNumber
                 << " is allocated in the tarnhold, but not on the physical disk";
    }
}

void VerifyIntegrity::Finish() {
    if (m_differences <= kListedDifferences) return;
    LOG_WARN << "Data integrity may be compromised.  " << m_differences << " differences were found in all; "
             << m_differences - kListedDifferences << " of them beyond the first " << kListedDifferences
             << " were not listed.";
}

boost::shared_ptr<Block> VerifyIntegrity::LoadBlock(uint64_t blockNumber) {
    boost::shared_ptr<Block> block = boost::make_shared<Block>(m_strategy, m_blockSize);
    block->load(m_reader, blockNumber);
    return block;
}

// Performs one exchange: a request, then a single reply whose sums go to the visitor in the order
// received. Returns how many there were, or 0 when the reply does not parse or is of another kind.
uint32_t SumFileReceiver::Receive(uint32_t count, uint64_t startingBlock, const Visitor& visitor,
                                  IProtoStream& stream) {
    boost::shared_ptr<net::MasterMessage> message = stream.CreateMessage();
    net::Md5Request* request = message->mutable_md5_request();
    request->set_starting_block(startingBlock);
    request->set_num_md5s(count);
    stream.Send(message);
    message->Clear();
    if (!stream.Receive(message) || !message->has_block_data_stream()) return 0;
    const net::BlockDataStream& sums = message->block_data_stream();
    for (const net::BlockData& sum : sums.blocks()) visitor(sum.block_num(), sum.md5_bytes());
    return static_cast<uint32_t>(sums.blocks_size());
}

bool CheckReplicationIntegrity(IProtoStream& stream, VerifyIntegrity& verifier, uint64_t blockCount) {
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t start = 0;
    while (start < blockCount) {
        bool answered = false;
        uint64_t highest = 0;
        SumFileReceiver::Receive(
            kSumsPerExchange, start,
            [&](uint64_t block, const std::string& md5) {
                highest = answered ? std::max(highest, block) : block;
                answered = true;
                verifier(block, md5);
            },
            stream);
        // Moves on by 100 blocks, or past the highest block answered if that is further. From
        // start 0, sums up to block 250 make the next start 251; sums up to 40, or none, make it
        // 100. Both steps stop at the largest uint64_t instead of wrapping, so start grows each
        // round and the loop ends.
        uint64_t next = start > kMax - kSumsPerExchange ? kMax : start + kSumsPerExchange;
        if (answered && highest >= next) next = highest == kMax ? kMax : highest + 1;
        start = next;
    }
    verifier.Finish();
    return verifier.errored();
}

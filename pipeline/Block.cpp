/*
 * Loads single blocks from a device into a strategy's buffer and hashes them. load() replaces the
 * buffer and the sum together, and getMD5Buffer() hashes only when no valid sum is held.
 */
#include "pipeline/Block.h"

#include "engine/DiskException.h"
#include "pipeline/Md5.h"

StandardBlockAllocStrategy::StandardBlockAllocStrategy(int blockSize) : m_blockSize(blockSize) {}

void StandardBlockAllocStrategy::freeBuffer(void*& buffer) {
    if (buffer) delete[] static_cast<unsigned char*>(buffer);
    buffer = nullptr;
}

// Must stay an unsigned char array, the type freeBuffer deletes.
void* StandardBlockAllocStrategy::allocBlock() { return new unsigned char[m_blockSize]; }

// The strategy must not be null, and its buffers must hold at least size bytes, because load()
// reads that many into them.
Block::Block(boost::shared_ptr<IBlockAllocStrategy> strategy, unsigned long size)
    : m_strategy(std::move(strategy)), m_size(size) {}

Block::~Block() {
    if (m_buffer) m_strategy->freeBuffer(m_buffer);
}

void Block::load(boost::shared_ptr<IDeviceReaderWriter> device, unsigned long blockNumber) {
    if (m_buffer) m_strategy->freeBuffer(m_buffer);
    m_loaded = false;
    m_md5Valid = false;
    m_buffer = m_strategy->allocBlock();
    if (m_buffer == nullptr)
        throw DiskException("Error allocating memory to hold sector malloc returned NULL", "load", __LINE__);

    const uint64_t offset = m_size * blockNumber;
    // Cleared first, so that the single check after the read speaks for this seek and read only.
    device->ClearFailed();
    const uint64_t position = device->GetFilePosition();
    // Block 3 of 4096 bytes lies at 12288; a device already there is not moved.
    if (position != offset) device->Seek(offset - position, SeekFromCurrent);
    device->Read(static_cast<unsigned char*>(m_buffer), static_cast<unsigned int>(m_size));
    if (device->HasFailed())
        throw DiskException("Could not read block " + std::to_string(blockNumber) + " from the device", "load",
                            __LINE__);
    computeMD5();
    m_blockNumber = blockNumber;
    m_loaded = true;
}

const unsigned char* Block::getMD5Buffer() {
    if (!m_md5Valid) computeMD5();
    return m_md5;
}

void Block::computeMD5() {
    md5_digester md5;
    md5.digest(m_buffer, m_buffer ? m_size : 0, m_md5);
    m_md5Valid = true;
}

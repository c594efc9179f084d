// Block: one device block read synchronously, with its MD5 sum; its buffer comes from an
// allocation strategy (IBlockAllocStrategy, by default StandardBlockAllocStrategy). The
// integrity check after a block backup compares the snapshot's blocks with the server's sums.
#pragma once

#include <cstdint>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceReaderWriter.h"

class IBlockAllocStrategy {
public:
    virtual ~IBlockAllocStrategy() = default;
    // Hands a buffer back and sets the caller's pointer to null.
    virtual void freeBuffer(void*& buffer) = 0;
    // A buffer of one block.
    virtual void* allocBlock() = 0;
};

class StandardBlockAllocStrategy : public IBlockAllocStrategy {
public:
    explicit StandardBlockAllocStrategy(int blockSize);
    void freeBuffer(void*& buffer) override;
    void* allocBlock() override;

private:
    int m_blockSize;
};

class Block : private boost::noncopyable {
public:
    Block(boost::shared_ptr<IBlockAllocStrategy> strategy, unsigned long size);
    ~Block();

    // Reads block blockNumber (at size × blockNumber) and computes its MD5. A read failure
    // throws DiskException: a block that could not be read must not pass for a mismatch.
    void load(boost::shared_ptr<IDeviceReaderWriter> device, unsigned long blockNumber);
    // The 16 MD5 bytes (computed first when not valid).
    const unsigned char* getMD5Buffer();
    void computeMD5();

    bool loaded() const { return m_loaded; }
    uint64_t blockNumber() const { return m_blockNumber; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(m_buffer); }

private:
    boost::shared_ptr<IBlockAllocStrategy> m_strategy;
    bool m_loaded = false;
    bool m_md5Valid = false;
    uint64_t m_size;
    uint64_t m_blockNumber = 0;
    unsigned char m_md5[16] = {};
    void* m_buffer = nullptr;
};

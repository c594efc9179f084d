// MbrPartitionEntry and MbrPartitionTableStruct: one 512-byte sector in MBR format (the
// master boot record or an extended boot record) and its four partition entries.
#pragma once

#include <vector>
#include <boost/shared_ptr.hpp>

#include "engine/PartitionInterfaces.h"

class MbrPartitionEntry : public IPartitionEntry {
public:
    static MbrPartitionEntry parsePartitionEntry(std::vector<unsigned char> sector, int offset);

    uint8_t getStatus() const { return m_status; }
    uint8_t getType() const { return m_type; }
    int getPartitionFormat() const override { return 0; }
    uint64_t getLbaStart() const override { return m_lbaStart; }
    uint64_t getLbaLength() const override { return m_lbaLength; }
    uint64_t getLbaEnd() const override { return m_lbaStart + m_lbaLength - 1; }
    void setLbaStart(uint64_t start) { m_lbaStart = start; }
    bool isExtended() const { return m_type == 0x05 || m_type == 0x0F || m_type == 0x85; }
    bool isEmpty() const { return m_type == 0x00; }

private:
    MbrPartitionEntry() = default;

    uint8_t m_status = 0;
    uint8_t m_type = 0;
    uint64_t m_lbaStart = 0;
    uint64_t m_lbaLength = 0;
};

class MbrPartitionTableStruct {
public:
    virtual ~MbrPartitionTableStruct() = default;
    // Empty when the sector lacks the 0xAA55 boot signature; the buffer must hold 512 bytes.
    static boost::shared_ptr<MbrPartitionTableStruct> parseStruct(const std::vector<unsigned char>& sector);

    uint32_t getDiskSignature() const { return m_diskSignature; }
    std::vector<MbrPartitionEntry> getPrimaryEntries() const { return m_entries; }

private:
    MbrPartitionTableStruct(uint32_t signature, std::vector<MbrPartitionEntry> entries)
        : m_diskSignature(signature), m_entries(std::move(entries)) {}

    uint32_t m_diskSignature;
    std::vector<MbrPartitionEntry> m_entries;
};

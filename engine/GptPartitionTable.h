// GptPartitionTable: a GPT disk, of which only the disk GUID of the GPT header is read.
#pragma once

#include <vector>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/PartitionInterfaces.h"

class GptGuid {
public:
    GptGuid() = default;
    GptGuid(uint32_t data1, uint16_t data2, uint16_t data3, std::vector<unsigned char> data4)
        : m_data1(data1), m_data2(data2), m_data3(data3), m_data4(std::move(data4)) {}
    GptGuid(const GptGuid&) = default;
    GptGuid& operator=(const GptGuid&) = default;
    virtual ~GptGuid() = default;

    uint32_t getData1() const { return m_data1; }
    uint16_t getData2() const { return m_data2; }
    uint16_t getData3() const { return m_data3; }
    std::vector<unsigned char> getData4() const { return m_data4; }

private:
    uint32_t m_data1 = 0;
    uint16_t m_data2 = 0;
    uint16_t m_data3 = 0;
    std::vector<unsigned char> m_data4;
};

class GptPartitionTable : public IPartitionTable {
public:
    using Disk = boost::iostreams::file_descriptor_source;

    // Reads the disk GUID from the header at LBA 1, in the disk's logical sector size.
    static boost::shared_ptr<GptPartitionTable> parsePartitionTable(Disk& disk);
    static GptGuid readGuid(const std::vector<unsigned char>& buffer, uint64_t offset);
    static std::string guidToString(const GptGuid& guid);
    // The logical sector size of a block device; 512 for anything else.
    static uint32_t LogicalSectorSize(Disk& disk);

    std::string getDiskSignatureAsString() override { return guidToString(m_diskGuid); }
    int getPartitionFormat() override { return 1; }
    GptGuid getDiskGuid() const { return m_diskGuid; }

private:
    explicit GptPartitionTable(const GptGuid& guid) : m_diskGuid(guid) {}

    GptGuid m_diskGuid;
};

// The home of partition-table detection: MBR, GPT (a protective MBR) or none.
class PartitionTable {
public:
    virtual ~PartitionTable() = default;
    // Empty when sector 0 has no boot signature. FormatException from the MBR reader passes on.
    static boost::shared_ptr<IPartitionTable> parsePartitionTable(boost::iostreams::file_descriptor_source& disk);

private:
    PartitionTable() = default;
};

// MbrPartitionTable: the read-only model of an MBR-partitioned disk: signature, primary
// entries, the logical partitions of every extended partition, and the table's sectors.
#pragma once

#include <vector>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/MbrSector.h"

class MbrPartitionTable : public IPartitionTable {
public:
    using Disk = boost::iostreams::file_descriptor_source;

    // Most extended boot records one parse reads; a longer chain is refused as malformed.
    static const std::size_t kMaxExtendedBootRecords = 1024;

    // Raises FormatException for a sector without signature, a chain that loops, a sector
    // beyond the disk or too long a chain.
    static boost::shared_ptr<MbrPartitionTable> parsePartitionTable(Disk& disk);
    static std::vector<MbrPartitionEntry> getExtendedPartitionEntries(Disk& disk, std::vector<uint64_t>& sectorsUsed,
                                                                      uint64_t lbaStart);
    static std::vector<MbrPartitionEntry> getLogicalPartitions(Disk& disk, std::vector<uint64_t>& sectorsUsed,
                                                               uint64_t base, uint64_t offset);

    uint64_t getDiskSignature() const { return m_diskSignature; }
    std::string getDiskSignatureAsString() override;
    int getPartitionFormat() override { return 0; }
    std::vector<MbrPartitionEntry> getPrimaryEntries() const { return m_primary; }
    std::vector<MbrPartitionEntry> getLogicalEntries() const { return m_logical; }
    std::vector<MbrPartitionEntry> getAllEntries() const { return m_all; }
    std::vector<MbrPartitionEntry> getAllValidEntries() const { return m_allValid; }
    std::vector<uint64_t> getSectorsUsed() const { return m_sectorsUsed; }

private:
    MbrPartitionTable() = default;

    uint64_t m_diskSignature = 0;
    std::vector<MbrPartitionEntry> m_primary;
    std::vector<MbrPartitionEntry> m_logical;
    std::vector<MbrPartitionEntry> m_all;
    std::vector<MbrPartitionEntry> m_allValid;
    std::vector<uint64_t> m_sectorsUsed;
};

// Reads the 512 bytes at byte offset into a zero-filled buffer (fewer at the end of the disk).
std::vector<unsigned char> ReadDiskSector(boost::iostreams::file_descriptor_source& disk, uint64_t offset);

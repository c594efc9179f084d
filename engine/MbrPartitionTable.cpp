/*
 * Reads an MBR and the chains of extended boot records behind it into flat lists of partitions.
 * The parse takes sector 0 first, then follows each extended primary entry, turning the relative
 * starts of logical partitions into absolute sectors. One list of used sectors is shared by all
 * these walks, and it is how a chain that returns to an earlier sector is recognised.
 */
#include "engine/MbrPartitionTable.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/Exceptions.h"
#include "engine/SuperBlock.h"

const std::size_t MbrPartitionTable::kMaxExtendedBootRecords;

std::vector<unsigned char> ReadDiskSector(boost::iostreams::file_descriptor_source& disk, uint64_t offset) {
    std::vector<unsigned char> buffer(512, 0);
    disk.seek(static_cast<boost::iostreams::stream_offset>(offset), std::ios_base::beg);
    std::streamsize done = 0;
    // A read may deliver less than asked, so it repeats until the sector is full or the disk ends.
    // A missing tail stays zero, so it lacks the signature and is refused by the callers here.
    while (done < 512) {
        const std::streamsize n = disk.read(reinterpret_cast<char*>(buffer.data()) + done, 512 - done);
        if (n <= 0) break;
        done += n;
    }
    return buffer;
}

boost::shared_ptr<MbrPartitionTable> MbrPartitionTable::parsePartitionTable(Disk& disk) {
    const std::vector<unsigned char> sector = ReadDiskSector(disk, 0);
    boost::shared_ptr<MbrPartitionTable> table(new MbrPartitionTable());
    // Recorded before any chain is walked, so a link back to the boot sector counts as a loop.
    table->m_sectorsUsed.push_back(0);
    boost::shared_ptr<MbrPartitionTableStruct> mbr = MbrPartitionTableStruct::parseStruct(sector);
    if (!mbr) throw FormatException("The boot sector did not contain a valid partition table signature");
    table->m_diskSignature = mbr->getDiskSignature();
    table->m_primary = mbr->getPrimaryEntries();
    for (const MbrPartitionEntry& e : table->m_primary) {
        if (!e.isExtended()) continue;
        std::vector<MbrPartitionEntry> logical = getExtendedPartitionEntries(disk, table->m_sectorsUsed, e.getLbaStart());
        table->m_logical.insert(table->m_logical.end(), logical.begin(), logical.end());
    }
    // The order is fixed: all primary slots first, empty ones included, then logical partitions in
    // the order the walks found them.
    table->m_all = table->m_primary;
    table->m_all.insert(table->m_all.end(), table->m_logical.begin(), table->m_logical.end());
    for (const MbrPartitionEntry& e : table->m_all)
        if (!e.isEmpty()) table->m_allValid.push_back(e);
    return table;
}

std::vector<MbrPartitionEntry> MbrPartitionTable::getExtendedPartitionEntries(Disk& disk,
                                                                              std::vector<uint64_t>& sectorsUsed,
                                                                              uint64_t lbaStart) {
    return getLogicalPartitions(disk, sectorsUsed, lbaStart, 0);
}

// Walks the EBR chain from base + offset depth first, with an explicit stack: a link found
// before a logical entry puts the rest of its chain before that entry, as the chain nests.
std::vector<MbrPartitionEntry> MbrPartitionTable::getLogicalPartitions(Disk& disk, std::vector<uint64_t>& sectorsUsed,
                                                                       uint64_t base, uint64_t offset) {
    // If the size cannot be told, the bound check below is skipped and the signature check has to
    // stop a link past the end.
    const boost::optional<uint64_t> diskSize = DeviceSizeOf(disk.handle());
    // Counted afresh in each call, so every extended primary entry has its own allowance.
    std::size_t recordsRead = 0;

    struct Frame {
        uint64_t sector;
        std::vector<MbrPartitionEntry> entries;
        // Index of the entry to handle next, so a record resumes where it stopped once the chain
        // below it is done.
        std::size_t next;
    };
    std::vector<Frame> stack;

    auto readRecord = [&](uint64_t sector) {
        // The checks run before the read, so a refused sector is neither read nor recorded.
        if (std::find(sectorsUsed.begin(), sectorsUsed.end(), sector) != sectorsUsed.end())
            throw FormatException("The extended partition chain returns to sector " + std::to_string(sector));
        // A disk of 1 MiB has 2048 sectors: 2047 is accepted and 2048 refused.
        if (diskSize && (sector >= *diskSize / 512))
            throw FormatException("The extended partition chain points to sector " + std::to_string(sector) +
                                  " beyond the end of the disk");
        if (++recordsRead > kMaxExtendedBootRecords)
            throw FormatException("The extended partition chain holds more than " +
                                  std::to_string(kMaxExtendedBootRecords) + " boot records");
        const std::vector<unsigned char> buffer = ReadDiskSector(disk, sector * 512);
        sectorsUsed.push_back(sector);
        boost::shared_ptr<MbrPartitionTableStruct> ebr = MbrPartitionTableStruct::parseStruct(buffer);
        if (!ebr)
            throw FormatException("Sector " + std::to_string(sector) +
                                  " did not contain a valid partition table signature");
        stack.push_back(Frame{sector, ebr->getPrimaryEntries(), 0});
    };

    std::vector<MbrPartitionEntry> result;
    readRecord(base + offset);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        // Taken by value, because its start is rewritten below and the stored record should keep
        // the relative number.
        MbrPartitionEntry entry = frame.entries[frame.next++];
        const uint64_t ebrSector = frame.sector;  // frame may move when a record is pushed
        if (entry.isExtended()) {
            // Links count from the start of the whole extended partition, not from the record
            // holding them: base 2048 and a link of 10000 lead to sector 12048.
            readRecord(base + entry.getLbaStart());
        } else if (!entry.isEmpty()) {
            // A logical partition counts from its own boot record instead: start 63 in the record
            // at 12048 becomes 12111.
            entry.setLbaStart(entry.getLbaStart() + ebrSector);
            result.push_back(entry);
        }
    }
    return result;
}

std::string MbrPartitionTable::getDiskSignatureAsString() {
    char text[16];
    // Zero padding gives eight digits even for small values, so 0x1A2B becomes "00001A2B".
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(m_diskSignature));
    return text;
}

/*
 * Decides from sector 0 whether a disk is partitioned by MBR or GPT, and for GPT reads the disk
 * GUID and formats it as text. PartitionTable::parsePartitionTable is the entry point and hands
 * over to one of the two readers.
 */
#include "engine/GptPartitionTable.h"

#include <cstdio>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "common/ByteUtil.h"
#include "engine/MbrPartitionTable.h"
#include "logging/LogStreams.h"

uint32_t GptPartitionTable::LogicalSectorSize(Disk& disk) {
    struct stat st;
    // Disk image files have no sector size to ask for, so they count as 512.
    if (::fstat(disk.handle(), &st) != 0 || !S_ISBLK(st.st_mode)) return 512;
    int size = 0;
    if (::ioctl(disk.handle(), BLKSSZGET, &size) != 0 || size < 512 || size > 65536) return 512;
    return static_cast<uint32_t>(size);
}

boost::shared_ptr<GptPartitionTable> GptPartitionTable::parsePartitionTable(Disk& disk) {
    const uint32_t sectorSize = LogicalSectorSize(disk);
    // LBA 1 starts one logical sector in: byte 512 or, on a 4096-byte disk, byte 4096.
    const std::vector<unsigned char> header = ReadDiskSector(disk, sectorSize);
    boost::shared_ptr<GptPartitionTable> table(new GptPartitionTable(readGuid(header, 56)));
    LOG_DEBUG << "GPT Disk Guid = " << table->getDiskSignatureAsString();
    return table;
}

// The first three fields are little-endian, the last eight bytes keep their order: 78 56 34 12
// reads as 12345678.
GptGuid GptPartitionTable::readGuid(const std::vector<unsigned char>& buffer, uint64_t offset) {
    const uint32_t d1 = ByteUtil::getLeU32(buffer, offset);
    const uint16_t d2 = ByteUtil::getLeU16(buffer, offset + 4);
    const uint16_t d3 = ByteUtil::getLeU16(buffer, offset + 6);
    std::vector<unsigned char> d4;
    for (uint64_t i = 8; i < 16; ++i) d4.push_back(ByteUtil::getLeU8(buffer, offset + i));
    return GptGuid(d1, d2, d3, d4);
}

std::string GptPartitionTable::guidToString(const GptGuid& guid) {
    std::vector<unsigned char> d4 = guid.getData4();
    // A default GptGuid has no fourth part; padding keeps the indexes below valid.
    d4.resize(8, 0);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.getData1(),
                  guid.getData2(), guid.getData3(), d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
    return text;
}

boost::shared_ptr<IPartitionTable> PartitionTable::parsePartitionTable(boost::iostreams::file_descriptor_source& disk) {
    const std::vector<unsigned char> sector = ReadDiskSector(disk, 0);
    boost::shared_ptr<MbrPartitionTableStruct> mbr = MbrPartitionTableStruct::parseStruct(sector);
    if (!mbr) return boost::shared_ptr<IPartitionTable>();
    int protective = 0, empty = 0;
    for (const MbrPartitionEntry& e : mbr->getPrimaryEntries()) {
        if (e.getType() == 0xEE) ++protective;
        if (e.isEmpty()) ++empty;
    }
    // A protective entry beside a real partition gives empty == 2, so such a disk is read as MBR.
    if (protective == 1 && empty == 3) return GptPartitionTable::parsePartitionTable(disk);
    return MbrPartitionTable::parsePartitionTable(disk);
}

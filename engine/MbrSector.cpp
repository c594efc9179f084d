/*
 * Decodes a 512-byte boot sector, MBR or extended boot record alike, into a disk signature and
 * four partition entries.
 */
#include "engine/MbrSector.h"

#include "common/ByteUtil.h"

// Bytes 1..3 and 5..7 of the 16-byte entry are skipped; position and size come from the LBA fields
// alone.
MbrPartitionEntry MbrPartitionEntry::parsePartitionEntry(std::vector<unsigned char> sector, int offset) {
    const unsigned long o = static_cast<unsigned long>(offset);
    MbrPartitionEntry e;
    e.m_status = ByteUtil::getLeU8(sector, o);
    e.m_type = ByteUtil::getLeU8(sector, o + 4);
    e.m_lbaStart = ByteUtil::getLeU32(sector, o + 8);
    e.m_lbaLength = ByteUtil::getLeU32(sector, o + 12);
    return e;
}

boost::shared_ptr<MbrPartitionTableStruct> MbrPartitionTableStruct::parseStruct(const std::vector<unsigned char>& sector) {
    // A null pointer reports the missing signature, so each caller can raise its own message.
    if (ByteUtil::getLeU16(sector, 510) != 0xAA55) return boost::shared_ptr<MbrPartitionTableStruct>();
    const uint32_t signature = ByteUtil::getLeU32(sector, 440);
    std::vector<MbrPartitionEntry> entries;
    // Entries start at 446, 462, 478 and 494; the last ends right before the signature at 510.
    for (int i = 0; i < 4; ++i) entries.push_back(MbrPartitionEntry::parsePartitionEntry(sector, 446 + 16 * i));
    return boost::shared_ptr<MbrPartitionTableStruct>(new MbrPartitionTableStruct(signature, std::move(entries)));
}

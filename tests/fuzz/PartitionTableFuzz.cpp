// Fuzz target: the partition-table walk of a whole disk given sparsely (FuzzImage.h): the
// detection of MBR or GPT, the MBR reader's walk of the extended boot records, and the
// dynamic disk's LDM database location, as the sector backup takes them. The walk reads no
// sector twice, its lists agree with one another, and every failure is an exception.
#include <algorithm>
#include <set>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "common/Exceptions.h"
#include "engine/GptPartitionTable.h"
#include "engine/MbrPartitionTable.h"
#include "requests/SectorBackupRequest.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzImage.h"

using kyt::fuzz::Bytes;
using kyt::fuzz::MemImage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    MemImage image(in);
    if (!image.ok()) return 0;
    boost::iostreams::file_descriptor_source disk(image.fd(), boost::iostreams::never_close_handle);
    const uint64_t sectors = image.size() / 512;

    boost::shared_ptr<IPartitionTable> table;
    try {
        table = PartitionTable::parsePartitionTable(disk);
    } catch (const FormatException&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!table) return 0;
    const std::string signature = table->getDiskSignatureAsString();
    if (table->getPartitionFormat() == 1) {
        KYT_FUZZ_CHECK(signature.size() == 36);
        return 0;
    }
    KYT_FUZZ_CHECK(table->getPartitionFormat() == 0);
    KYT_FUZZ_CHECK(signature.size() == 8);
    const MbrPartitionTable& mbr = static_cast<const MbrPartitionTable&>(*table);
    const std::vector<uint64_t> used = mbr.getSectorsUsed();
    KYT_FUZZ_CHECK(!used.empty() && used[0] == 0);
    KYT_FUZZ_CHECK(std::set<uint64_t>(used.begin(), used.end()).size() == used.size());
    for (uint64_t s : used) KYT_FUZZ_CHECK(s < sectors);  // a sector past the end reads as zeros: refused
    const std::vector<MbrPartitionEntry> primary = mbr.getPrimaryEntries();
    const std::vector<MbrPartitionEntry> logical = mbr.getLogicalEntries();
    const std::vector<MbrPartitionEntry> all = mbr.getAllEntries();
    KYT_FUZZ_CHECK(primary.size() == 4);
    KYT_FUZZ_CHECK(all.size() == primary.size() + logical.size());
    std::size_t valid = 0;
    for (const MbrPartitionEntry& e : all) valid += e.isEmpty() ? 0 : 1;
    KYT_FUZZ_CHECK(mbr.getAllValidEntries().size() == valid);
    for (const MbrPartitionEntry& e : logical) KYT_FUZZ_CHECK(!e.isEmpty() && !e.isExtended());

    const bool dynamic = std::any_of(primary.begin(), primary.end(), [](const MbrPartitionEntry& e) {
        return e.getType() == SectorBackupRequest::kDynamicDiskType;
    });
    if (dynamic) {
        try {
            const std::vector<uint64_t> ldm = SectorBackupRequest::getLdmSectors(disk, sectors);
            KYT_FUZZ_CHECK(ldm.size() == SectorBackupRequest::kLdmDatabaseSectors);
            for (std::size_t i = 0; i < ldm.size(); ++i) KYT_FUZZ_CHECK(ldm[i] == ldm[0] + i && ldm[i] < sectors);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}

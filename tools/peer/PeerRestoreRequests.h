// The test peer's side of the sector requests and the post-restore actions: it backs up a
// disk's table sectors, streams sectors back to a device, asks for a partition-table re-read
// and for a check or reboot after a restore; and the kyt-peer commands that do so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <boost/filesystem/path.hpp>

#include "tools/peer/PeerCommands.h"
#include "tools/peer/TestPeer.h"

namespace kyt { namespace peer {

struct Sector {
    uint64_t number = 0;
    std::string bytes;
};

// What the agent answered to a sector request.
struct SectorAnswer {
    Collected messages;                 // everything received, the final command_response last
    bool responded = false;             // a sector_backup_response / sector_restore_response came
    // Of a backup: the response's num_sectors_to_backup, whether it set sector_size, and of
    // each sector_data_stream message its sector count and end flag, in order.
    uint64_t announced = 0;
    bool sectorSizeSet = false;
    std::vector<int> batchSizes;
    std::vector<bool> endFlags;
    std::vector<Sector> sectors;        // in arrival order

    // The final command_response's status.
    net::CommandResponse::eResponse status() const { return messages.last().command_response().response(); }
};

// Sends sector_backup_request for the disk of that content id and collects the answer up to
// its command_response.
SectorAnswer BackupSectors(TestPeer& peer, const std::string& contentId);

struct SectorRestoreOptions {
    std::optional<uint32_t> sectorSize;  // unset: the request carries none
    int perMessage = 128;                // sectors per sector_data_stream message
};
// Sends sector_restore_request; once the agent has answered with its response, streams the
// sectors (one empty end message when there are none) and waits for the command_response.
SectorAnswer RestoreSectors(TestPeer& peer, const std::string& device, const std::vector<Sector>& sectors,
                            const SectorRestoreOptions& options = SectorRestoreOptions());

// update_partitions_request for the device; up to the command_response.
Collected UpdatePartitions(TestPeer& peer, const std::string& device);

// bmr_post_restore_request with devices of (path, content type); up to the command_response.
Collected PostRestore(TestPeer& peer, net::BmrPostRestoreRequest::Action action,
                      const std::vector<std::pair<std::string, net::ContentType>>& devices = {});

// Sector files of the command line: per sector its number (8 bytes) and length (4 bytes),
// both big-endian, then its bytes.
void WriteSectorFile(const boost::filesystem::path& file, const std::vector<Sector>& sectors);
std::vector<Sector> ReadSectorFile(const boost::filesystem::path& file);

// Adds sector-backup, sector-restore, update-partitions and post-restore to the commands.
void AddRestoreRequestCommands(std::vector<PeerCommand>& list);

}}  // namespace kyt::peer

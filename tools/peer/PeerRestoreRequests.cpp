/*
 * Carries out the sector and post-restore conversations with an agent and offers them as kyt-peer
 * commands. The functions that take a TestPeer send a request and collect the reply up to its
 * command_response; a sector restore has a middle phase in which the peer streams data. Sector
 * files link the two sector commands: sector-backup writes what sector-restore later reads. Each
 * command ends in finish, which gathers late log lines, prints the summary and picks the exit
 * status.
 */
#include "tools/peer/PeerRestoreRequests.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <boost/algorithm/string.hpp>

#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

namespace {

// Time allowed for log lines that arrive after the command response.
const std::chrono::milliseconds kLinger(300);

// Files one message the way a Collected is laid out: a log message goes into both lists, so
// messages stays the complete record in arrival order.
void keep(Collected& into, const net::MasterMessage& m) {
    into.messages.push_back(m);
    if (m.has_log_message()) into.logs.push_back(m.log_message());
}

// Packs sectors[from] up to, but not including, sectors[from + count]; the caller keeps that range
// inside the vector. A count of 0 gives a message that carries only the end flag.
net::MasterMessage sectorBatch(const std::vector<Sector>& sectors, std::size_t from, std::size_t count, bool end) {
    net::MasterMessage m;
    net::SectorDataStream* batch = m.mutable_sector_data_stream();
    batch->set_is_end_of_stream(end);
    for (std::size_t i = from; i < from + count; ++i) {
        net::SectorData* data = batch->add_sectors();
        data->set_sector_num(sectors[i].number);
        data->set_sector_bytes(sectors[i].bytes);
    }
    return m;
}

}  // namespace

SectorAnswer BackupSectors(TestPeer& peer, const std::string& contentId) {
    net::MasterMessage request;
    request.mutable_sector_backup_request()->set_device_content_id(contentId);
    peer.Send(request);
    SectorAnswer answer;
    // Reads message by message and not with ReceiveUntil, since the batches are unpacked as they
    // come. The tests below are separate ifs, so one message may carry several of these parts.
    for (;;) {
        const net::MasterMessage m = peer.Receive();
        keep(answer.messages, m);
        if (m.has_sector_backup_response()) {
            answer.responded = true;
            answer.announced = m.sector_backup_response().num_sectors_to_backup();
            answer.sectorSizeSet = m.sector_backup_response().has_sector_size();
        }
        if (m.has_sector_data_stream()) {
            const net::SectorDataStream& batch = m.sector_data_stream();
            // One entry goes into each of batchSizes and endFlags per stream message, so the same
            // index in both describes the same message.
            answer.batchSizes.push_back(batch.sectors_size());
            answer.endFlags.push_back(batch.is_end_of_stream());
            for (const net::SectorData& s : batch.sectors())
                answer.sectors.push_back({s.sector_num(), s.sector_bytes()});
        }
        // The command response is the only regular way out, whether the backup succeeded or was
        // refused. The end flag of a batch is recorded but does not stop the loop.
        if (m.has_command_response()) return answer;
    }
}

SectorAnswer RestoreSectors(TestPeer& peer, const std::string& device, const std::vector<Sector>& sectors,
                            const SectorRestoreOptions& options) {
    // With 0 every batch below would be empty and the loop would never advance; a negative value
    // would turn into a huge size_t.
    if (options.perMessage < 1) throw std::invalid_argument("perMessage must be at least 1");
    net::MasterMessage request;
    request.mutable_sector_restore_request()->set_target_device_path(device);
    if (options.sectorSize) request.mutable_sector_restore_request()->set_sector_size(*options.sectorSize);
    peer.Send(request);
    SectorAnswer answer;
    answer.messages = peer.ReceiveUntil(
        [](const net::MasterMessage& m) { return m.has_sector_restore_response() || m.has_command_response(); });
    // A command response at this stage means that the agent did not ask for data. The answer goes
    // back with responded still false and no sector is sent.
    if (answer.messages.last().has_command_response()) return answer;
    answer.responded = true;
    const std::size_t per = std::size_t(options.perMessage);
    std::size_t sent = 0;
    // With 128 per message, 300 sectors go out as 128, 128 and 44, and only the last batch has the
    // end flag. 256 sectors make two full batches with the flag on the second. The test stands at
    // the bottom so that an empty list still sends one message, where 0 + 0 == 0 sets the flag.
    do {
        const std::size_t count = std::min(per, sectors.size() - sent);
        peer.Send(sectorBatch(sectors, sent, count, sent + count == sectors.size()));
        sent += count;
    } while (sent < sectors.size());
    // Appended to the messages of the first phase, so that the final command response becomes the
    // last message, which is where status() looks.
    for (const net::MasterMessage& m : peer.ReceiveResponse().messages) keep(answer.messages, m);
    return answer;
}

Collected UpdatePartitions(TestPeer& peer, const std::string& device) {
    net::MasterMessage request;
    request.mutable_update_partitions_request()->set_target_device_path(device);
    peer.Send(request);
    return peer.ReceiveResponse();
}

Collected PostRestore(TestPeer& peer, net::BmrPostRestoreRequest::Action action,
                      const std::vector<std::pair<std::string, net::ContentType>>& devices) {
    net::MasterMessage request;
    net::BmrPostRestoreRequest* post = request.mutable_bmr_post_restore_request();
    post->set_action(action);
    // Only the path and the content type differ between devices; the remaining fields get the same
    // fixed values for each.
    for (const auto& d : devices) {
        net::DeviceInfo* info = post->add_devices();
        info->set_device_type(net::DeviceTypeVolume);
        info->set_content_id("");
        info->set_device_path(d.first);
        info->set_device_size(0);
        info->set_content_type(d.second);
    }
    peer.Send(request);
    return peer.ReceiveResponse();
}

void WriteSectorFile(const boost::filesystem::path& file, const std::vector<Sector>& sectors) {
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    for (const Sector& s : sectors) {
        char head[12];
        // Shifting from 56 down to 0 puts the highest byte first, whatever the machine's byte
        // order. Number 258 becomes 0 0 0 0 0 0 1 2, and a length of 512 becomes 0 0 2 0, so that
        // record takes 12 + 512 = 524 bytes.
        for (int i = 0; i < 8; ++i) head[i] = char(s.number >> (56 - 8 * i));
        const uint32_t n = uint32_t(s.bytes.size());
        for (int i = 0; i < 4; ++i) head[8 + i] = char(n >> (24 - 8 * i));
        out.write(head, sizeof head);
        out.write(s.bytes.data(), std::streamsize(s.bytes.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<Sector> ReadSectorFile(const boost::filesystem::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<Sector> sectors;
    // Unsigned, so that a byte of 0x80 or more is not sign-extended when it is or-ed into the
    // number.
    unsigned char head[12];
    while (in.read(reinterpret_cast<char*>(head), sizeof head)) {
        Sector s;
        for (int i = 0; i < 8; ++i) s.number = (s.number << 8) | head[i];
        uint32_t n = 0;
        for (int i = 8; i < 12; ++i) n = (n << 8) | head[i];
        // Checked before the resize, so that a damaged length cannot ask for up to 4 GiB of
        // memory. Exactly 1048576 bytes still pass.
        if (n > (1u << 20)) throw std::runtime_error(file.string() + ": sector record too long");
        s.bytes.resize(n);
        if (!in.read(&s.bytes[0], n)) throw std::runtime_error(file.string() + ": sector record cut short");
        sectors.push_back(std::move(s));
    }
    // The loop ends when a full header can't be read. At a proper end of file that read got 0
    // bytes; 1 to 11 bytes mean that a header was cut off. An empty file is valid and gives no
    // sectors.
    if (in.gcount() != 0) throw std::runtime_error(file.string() + ": sector record cut short");
    return sectors;
}

namespace {

// Call it once the answer is complete: it first waits for late log lines, so that they are in the
// printed count. An empty what also drops the comma after it.
int finish(CommandContext& ctx, const std::string& name, const Collected& got, const std::string& what) {
    const Collected after = ctx.peer.ReceiveQuiet(kLinger);
    ctx.out << name << ": " << what << (what.empty() ? "" : ", ") << "answered with " << DescribeMessage(got.last())
            << ", " << got.logs.size() + after.logs.size() << " log line(s)" << std::endl;
    return ExitStatusOf(got.last());
}

net::BmrPostRestoreRequest::Action parseAction(const std::string& text) {
    static const std::map<std::string, net::BmrPostRestoreRequest::Action> actions = {
        {"reboot", net::BmrPostRestoreRequest::ACTION_REBOOT},
        {"fsck", net::BmrPostRestoreRequest::ACTION_FSCK},
        {"rebuild-swap", net::BmrPostRestoreRequest::ACTION_REBUILD_SWAP},
        {"resize-fs", net::BmrPostRestoreRequest::ACTION_RESIZE_FS}};
    const auto it = actions.find(text);
    if (it == actions.end()) throw std::invalid_argument("unknown action " + text);
    return it->second;
}

// "-" for none, else PATH=TYPE items separated by commas; TYPE a content-type number or name.
std::vector<std::pair<std::string, net::ContentType>> parseDevices(const std::string& text) {
    std::vector<std::pair<std::string, net::ContentType>> devices;
    if (text == "-") return devices;
    std::vector<std::string> items;
    // A comma always separates items, so a path can't contain one. Empty text, or a trailing
    // comma, gives an empty item, which is refused below for lacking '='.
    boost::split(items, text, boost::is_any_of(","));
    for (const std::string& item : items) {
        // The last '=' divides the item, so a path may contain the character itself: "a=b=TYPE"
        // has the path "a=b".
        const std::size_t eq = item.rfind('=');
        if (eq == std::string::npos) throw std::invalid_argument("device without =TYPE: " + item);
        const std::string type = item.substr(eq + 1);
        net::ContentType content;
        // Names are tried first and numbers second. Text that is neither makes stoi throw
        // std::invalid_argument by itself; the test after it catches trailing characters and
        // numbers that the enum doesn't define.
        if (!net::ContentType_Parse(type, &content)) {
            std::size_t used = 0;
            const int number = std::stoi(type, &used);
            if (used != type.size() || !net::ContentType_IsValid(number))
                throw std::invalid_argument("unknown content type " + type);
            content = net::ContentType(number);
        }
        devices.emplace_back(item.substr(0, eq), content);
    }
    return devices;
}

// Sets the parts common to the commands below. check stays empty, so bad arguments show up only
// when run parses them.
PeerCommand command(std::string name, std::vector<std::string> args, std::string help,
                    std::function<int(CommandContext&, const std::vector<std::string>&)> run) {
    PeerCommand c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.help = std::move(help);
    c.needsConnection = true;
    c.run = std::move(run);
    return c;
}

}  // namespace

void AddRestoreRequestCommands(std::vector<PeerCommand>& list) {
    list.push_back(command("sector-backup", {"CONTENT_ID", "FILE"},
                           "back up a disk's table sectors into FILE (sector_backup_request)",
                           [](CommandContext& ctx, const std::vector<std::string>& a) {
                               const SectorAnswer got = BackupSectors(ctx.peer, a.at(0));
                               // FILE is written only after a complete backup; on any other status
                               // an existing file keeps its contents.
                               if (got.status() == net::CommandResponse::REQUEST_FINISHED)
                                   WriteSectorFile(a.at(1), got.sectors);
                               return finish(ctx, "sector-backup", got.messages,
                                             std::to_string(got.sectors.size()) + " of " +
                                                 std::to_string(got.announced) + " announced sector(s) in " +
                                                 std::to_string(got.batchSizes.size()) + " message(s)");
                           }));
    list.push_back(command("sector-restore", {"DEVICE", "FILE"},
                           "write the sectors of FILE to DEVICE (sector_restore_request)",
                           [](CommandContext& ctx, const std::vector<std::string>& a) {
                               // Read before anything is sent, so a missing or damaged file ends
                               // the command without starting a restore on the agent.
                               const std::vector<Sector> sectors = ReadSectorFile(a.at(1));
                               const SectorAnswer got = RestoreSectors(ctx.peer, a.at(0), sectors);
                               return finish(ctx, "sector-restore", got.messages,
                                             got.responded ? std::to_string(sectors.size()) + " sector(s) sent"
                                                           : "nothing sent");
                           }));
    list.push_back(command("update-partitions", {"DEVICE"},
                           "make the kernel re-read DEVICE's partition table (update_partitions_request)",
                           [](CommandContext& ctx, const std::vector<std::string>& a) {
                               return finish(ctx, "update-partitions", UpdatePartitions(ctx.peer, a.at(0)), "");
                           }));
    list.push_back(command(
        "post-restore", {"ACTION", "DEVICES"},
        "reboot|fsck|rebuild-swap|resize-fs; DEVICES: - or PATH=TYPE[,...] (bmr_post_restore_request)",
        [](CommandContext& ctx, const std::vector<std::string>& a) {
            // Both arguments are parsed before PostRestore is entered, so a bad action or device
            // list throws with nothing sent.
            return finish(ctx, "post-restore", PostRestore(ctx.peer, parseAction(a.at(0)), parseDevices(a.at(1))),
                          "");
        }));
}

}}  // namespace kyt::peer

/*
 * Builds the table entries for three peer commands, each a PeerCommand whose run lambda drives an
 * exchange over the context's peer and turns the outcome into an exit code. The two listings share
 * one factory and differ in which request field their argument fills. The tree restore opens a
 * session, sends the tree and then closes the session, in that order.
 */
#include "tools/peer/FileCommands.h"

#include "tools/peer/FileExchange.h"

namespace kyt { namespace peer {

namespace {

int printListing(CommandContext& ctx, const std::string& name, const FileListing& listing) {
    for (const auto& f : listing.files()) {
        ctx.out << "  " << f.file_id() << " type " << net::FileInfo_FileType_Name(f.file_type()) << " size "
                << f.file_size() << " " << f.file_path() << "\n";
    }
    // Entries that arrived before a failure are printed as well, so the note here and the exit
    // code are what tell a partial listing from a full one.
    ctx.out << name << ": " << listing.files().size() << " entries in " << listing.batches.size() << " batch(es)"
            << (listing.failed ? "; the request failed" : "") << std::endl;
    return listing.failed ? int(kExitAgentError) : int(kExitOk);
}

PeerCommand listCommand(const std::string& name, const std::string& arg, const std::string& help, bool byVolume) {
    PeerCommand c;
    c.name = name;
    c.args = {arg};
    c.help = help;
    c.needsConnection = true;
    // The name and the flag are captured by value because the command outlives this call.
    c.run = [name, byVolume](CommandContext& ctx, const std::vector<std::string>& a) {
        net::FileListRequest request;
        if (byVolume) {
            request.set_device_content_id(a.at(0));
        } else {
            request.set_parent_directory(a.at(0));
        }
        return printListing(ctx, name, ListFiles(ctx.peer, request, ctx.encrypt));
    };
    return c;
}

}  // namespace

std::vector<PeerCommand> FileCommands() {
    std::vector<PeerCommand> list;
    list.push_back(listCommand("list-dir", "PATH", "list one directory of the host (file_list_request)", false));
    list.push_back(listCommand("list-volume", "CONTENT_ID",
                               "list the directory where a volume is mounted (file_list_request by content id)", true));

    PeerCommand restore;
    restore.name = "restore-tree";
    restore.args = {"SOURCE", "BASE", "OVERWRITE"};
    restore.help = "restore the local tree SOURCE below BASE on the host; OVERWRITE yes or no (file_restore_request)";
    restore.needsConnection = true;
    restore.run = [](CommandContext& ctx, const std::vector<std::string>& a) {
        const std::string& overwrite = a.at(2);
        // Checked before the session exists, so a mistyped flag sends nothing to the host.
        if (overwrite != "yes" && overwrite != "no") {
            ctx.out << "restore-tree: OVERWRITE must be yes or no" << std::endl;
            return int(kExitUsage);
        }
        FileRestoreSession session(ctx.peer, ctx.encrypt);
        const net::CommandResponse::eResponse accepted = session.Begin(a.at(1), overwrite == "yes");
        if (accepted != net::CommandResponse::REQUEST_OK) {
            ctx.out << "restore-tree: the agent refused the restore ("
                    << net::CommandResponse_eResponse_Name(accepted) << ")" << std::endl;
            // After a refusal neither items nor the closing message go out.
            return int(kExitAgentError);
        }
        const TreeRestoreResult result = RestoreTree(session, a.at(0));
        session.Finish();
        for (const auto& e : result.errors) ctx.out << "  refused: " << e << "\n";
        // A directory is sent before and after its content, so one directory holding one file
        // counts as 3 items here.
        ctx.out << "restore-tree: " << result.items << " item(s) sent, " << result.failed << " refused" << std::endl;
        return result.failed ? int(kExitAgentError) : int(kExitOk);
    };
    list.push_back(restore);
    return list;
}

}}  // namespace kyt::peer

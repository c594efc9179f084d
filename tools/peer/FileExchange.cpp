/*
 * Plays the server's part in listing and restoring files over a TestPeer. A listing is one
 * request, then batches until an end mark or a failure line. A restore runs in lockstep: Begin,
 * then items that each wait for a status, with unanswered content chunks after accepted files,
 * then Finish. Log lines met while waiting collect in the session. The tree functions turn local
 * objects into items and feed them through the same session calls.
 */
#include "tools/peer/FileExchange.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/LinuxFileDetails.h"
#include "tools/peer/MessagePrinter.h"

namespace kyt { namespace peer {

namespace fs = boost::filesystem;

std::vector<net::FileInfo> FileListing::files() const {
    std::vector<net::FileInfo> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.files().begin(), batch.files().end());
    return all;
}

FileListing ListFiles(TestPeer& peer, const net::FileListRequest& request, bool encrypt) {
    net::MasterMessage m;
    *m.mutable_file_list_request() = request;
    peer.Send(m, encrypt);
    FileListing listing;
    // Returning true stops the reading. A batch is stored before its end mark is looked at, so the
    // last one is kept too.
    listing.received = peer.ReceiveUntil([&listing](const net::MasterMessage& in) {
        if (in.has_file_list()) {
            listing.batches.push_back(in.file_list());
            return in.file_list().is_end();
        }
        if (IsRequestFailureLog(in)) {
            listing.failed = true;
            return true;
        }
        return false;
    });
    return listing;
}

net::CommandResponse::eResponse FileRestoreSession::Begin(const std::string& base, bool overwrite) {
    net::MasterMessage m;
    m.mutable_file_restore_request()->set_base_location(base);
    m.mutable_file_restore_request()->set_overwrite_existing(overwrite);
    m_peer.Send(m, m_encrypt);
    const net::MasterMessage answer = receiveAnswer();
    if (!answer.has_command_response()) {
        throw std::runtime_error("the agent answered the file restore request with " + DescribeMessage(answer));
    }
    return answer.command_response().response();
}

// Nothing here matches the answer to the item, so the pairing rests on order: one item out, one
// answer in, before the next.
net::FileRestoreStatus FileRestoreSession::SendItem(const net::FileInfo& item) {
    net::MasterMessage m;
    *m.mutable_file_info() = item;
    m_peer.Send(m, m_encrypt);
    const net::MasterMessage answer = receiveAnswer();
    if (!answer.has_file_restore_status()) {
        throw std::runtime_error("the agent answered item '" + item.file_path() + "' with " + DescribeMessage(answer));
    }
    return answer.file_restore_status();
}

void FileRestoreSession::SendData(uint64_t fileId, const std::string& content, std::size_t chunk) {
    // With 0 the offset would never advance and the loop below would not end.
    if (chunk == 0) throw std::invalid_argument("chunk size 0");
    std::size_t offset = 0;
    // The body runs before the test so that empty content still sends its end chunk. With the
    // default chunk, 150000 bytes go out as 65536, 65536 and 18928, the last marked as end; 131072
    // bytes make two full chunks and no empty one.
    do {
        const std::size_t n = std::min(chunk, content.size() - offset);
        SendChunk(fileId, content.substr(offset, n), offset + n == content.size());
        offset += n;
    } while (offset < content.size());
}

void FileRestoreSession::SendChunk(uint64_t fileId, const std::string& bytes, bool isEnd) {
    net::MasterMessage m;
    net::FileData* data = m.mutable_file_data();
    data->set_file_id(fileId);
    data->set_data(bytes);
    data->set_is_end(isEnd);
    m_peer.Send(m, m_encrypt);
}

net::FileRestoreStatus FileRestoreSession::Restore(const net::FileInfo& item, const std::string& content) {
    const net::FileRestoreStatus status = SendItem(item);
    // Content given for a refused item or a non-file is not sent. The item's size is not derived
    // from the content, so the caller sets it.
    if (status.status() == net::FI_SUCCESS && item.file_type() == net::FileInfo::FT_FILE) {
        SendData(item.file_id(), content);
    }
    return status;
}

void FileRestoreSession::Finish() {
    net::MasterMessage m;
    m.mutable_command_response()->set_response(net::CommandResponse::REQUEST_FINISHED);
    m_peer.Send(m, m_encrypt);
}

net::MasterMessage FileRestoreSession::receiveAnswer() {
    // Both answer kinds stop the wait, so a caller that gets the wrong one can throw instead of
    // reading on.
    const Collected got = m_peer.ReceiveUntil([](const net::MasterMessage& in) {
        return in.has_command_response() || in.has_file_restore_status();
    });
    m_logs.insert(m_logs.end(), got.logs.begin(), got.logs.end());
    return got.last();
}

net::FileInfo LinuxItem(uint64_t fileId, const std::string& path, net::FileInfo::FileType type, uint32_t mode,
                        uint32_t uid, uint32_t gid, uint64_t accessTime, uint64_t modifyTime) {
    net::FileInfo info;
    info.set_file_id(fileId);
    info.set_file_size(0);
    info.set_file_path(path);
    info.set_file_type(type);
    net::LinuxFileDetails* d = info.mutable_linux_details();
    d->set_mode(mode);
    d->set_uid(uid);
    d->set_gid(gid);
    d->set_access_time(accessTime);
    d->set_modify_time(modifyTime);
    d->set_change_time(modifyTime);
    return info;
}

// Changes its own copy of the item; id, path, type and size stay as given. Time 1 becomes
// 116444736010000000, as a second has 10000000 intervals.
net::FileInfo WindowsItem(net::FileInfo info, uint64_t time) {
    info.clear_linux_details();
    net::WindowsFileDetails* w = info.mutable_windows_details();
    // 100-nanosecond intervals since 1601.
    const uint64_t nt = 116444736000000000ull + time * 10000000ull;
    w->set_file_attributes(0);
    w->set_access_time_nt(nt);
    w->set_modify_time_nt(nt);
    w->set_create_time_nt(nt);
    w->set_restore_sacl(false);
    w->set_restore_dacl(false);
    w->set_security_descriptor("");
    return info;
}

net::FileInfo DescribeLocalObject(const fs::path& source, const std::string& wirePath, uint64_t fileId) {
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) {
        throw fs::filesystem_error("lstat", source, boost::system::error_code(errno, boost::system::system_category()));
    }
    net::FileInfo info;
    info.set_file_id(fileId);
    info.set_file_path(wirePath);
    // For directories, links and devices st_size is no length of file content, so 0 is sent.
    info.set_file_size(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR: info.set_file_type(net::FileInfo::FT_DIRECTORY); break;
    case S_IFLNK: {
        info.set_file_type(net::FileInfo::FT_SYMLINK);
        // The target as stored in the link, not resolved, so a dangling link can be described too.
        info.set_symlink_path(fs::read_symlink(source).string());
        break;
    }
    case S_IFCHR:
    case S_IFBLK:
        info.set_file_type(S_ISCHR(st.st_mode) ? net::FileInfo::FT_CHAR_DEV : net::FileInfo::FT_BLOCK_DEV);
        // st_rdev is the device the node stands for; st_dev would be the one holding the node.
        info.set_dev_major(major(st.st_rdev));
        info.set_dev_minor(minor(st.st_rdev));
        break;
    case S_IFSOCK: info.set_file_type(net::FileInfo::FT_SOCKET); break;
    case S_IFIFO: info.set_file_type(net::FileInfo::FT_FIFO); break;
    default: info.set_file_type(net::FileInfo::FT_FILE); break;
    }
    FillLinuxFileDetails(st, *info.mutable_linux_details());
    return info;
}

namespace {

// Sends one object and, for an accepted file, its content read chunk by chunk.
void restoreObject(FileRestoreSession& session, const fs::path& object, const std::string& wirePath,
                   TreeRestoreResult& result) {
    // The running count doubles as the file id: ids start at 1, a refused item uses one up, and a
    // directory sent twice gets two.
    const net::FileInfo info = DescribeLocalObject(object, wirePath, ++result.items);
    const net::FileRestoreStatus status = session.SendItem(info);
    if (status.status() != net::FI_SUCCESS) {
        ++result.failed;
        result.errors.push_back(wirePath + ": " + status.error_msg());
        return;
    }
    if (info.file_type() != net::FileInfo::FT_FILE) return;
    std::ifstream in(object.string(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + object.string());
    std::string chunk(kFileChunkBytes, '\0');
    uint64_t left = info.file_size();
    // Reads no more than the size announced in the item, so a file that grew is cut there. 70000
    // bytes go out as 65536 and 4464; an empty file reads nothing and sends one empty end chunk.
    for (bool last = false; !last;) {
        in.read(&chunk[0], static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), left)));
        const std::size_t n = static_cast<std::size_t>(in.gcount());
        left -= n;
        // A file that shrank meanwhile ends early; its end still goes out.
        last = left == 0 || n == 0;
        session.SendChunk(info.file_id(), chunk.substr(0, n), last);
    }
}

void restoreChildren(FileRestoreSession& session, const fs::path& dir, const std::string& prefix,
                     TreeRestoreResult& result) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(dir), end; it != end; ++it) children.push_back(it->path());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        const std::string wirePath = prefix + child.filename().string();
        restoreObject(session, child, wirePath, result);
        // symlink_status does not follow links, so a link to a directory is sent as a link and not
        // walked, which also keeps link cycles from recursing.
        if (fs::is_directory(fs::symlink_status(child))) {
            restoreChildren(session, child, wirePath + "/", result);
            // Once more after its content, which changed its times (an existing directory
            // is taken again also without overwrite).
            restoreObject(session, child, wirePath, result);
        }
    }
}

}  // namespace

TreeRestoreResult RestoreTree(FileRestoreSession& session, const fs::path& source) {
    TreeRestoreResult result;
    // The empty prefix gives paths without a leading slash. The source itself is not sent: a
    // directory d in it with a file f goes out as d, d/f, d.
    restoreChildren(session, source, std::string(), result);
    return result;
}

}}  // namespace kyt::peer

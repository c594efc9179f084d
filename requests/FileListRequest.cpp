#include "requests/FileListRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/filesystem/exception.hpp>
#include <google/protobuf/io/coded_stream.h>

#include "common/LinuxFileDetails.h"
#include "common/OslibFileTypes.h"
#include "common/PathConvert.h"
#include "common/UtfConverter.h"
#include "engine/DiskException.h"
#include "engine/EngineFactory.h"
#include "engine/LinuxEngineFactory.h"
#include "engine/LinuxIterators.h"
#include "engine/VolumeRoot.h"
#include "logging/EngineRegistration.h"
#include "logging/LogStreams.h"

namespace {

[[noreturn]] void throwDirectoryError(const char* what, const std::string& path, int err) {
    throw boost::filesystem::filesystem_error(what, boost::filesystem::path(path),
                                              boost::system::error_code(err, boost::system::system_category()));
}

// The entries of one directory other than "." and "..", with one entry read ahead so the
// end is known before the entry is taken.
class DirectoryEntries {
public:
    explicit DirectoryEntries(const std::string& path)
        // O_DIRECTORY refuses anything else before it is opened, so a FIFO or a device
        // named as the directory is never opened.
        : DirectoryEntries(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC), path) {}
    // Takes over an open directory shown at `path` (a negative `fd` is the failure of its open).
    DirectoryEntries(int fd, const std::string& path) : m_path(path) {
        if (fd < 0) throwDirectoryError("Cannot list directory", path, errno);
        m_dir = ::fdopendir(fd);
        if (!m_dir) {
            const int err = errno;
            ::close(fd);
            throwDirectoryError("Cannot list directory", path, err);
        }
    }
    ~DirectoryEntries() { ::closedir(m_dir); }
    DirectoryEntries(const DirectoryEntries&) = delete;
    DirectoryEntries& operator=(const DirectoryEntries&) = delete;

    int fd() const { return ::dirfd(m_dir); }

    bool AtEnd() {
        ReadAhead();
        return !m_have;
    }

    bool Next(std::string& name) {
        if (AtEnd()) return false;
        name.swap(m_next);
        m_have = false;
        return true;
    }

private:
    void ReadAhead() {
        while (!m_have && !m_done) {
            errno = 0;
            const struct dirent* entry = ::readdir(m_dir);
            if (!entry) {
                if (errno != 0) throwDirectoryError("Cannot read the next entry of directory", m_path, errno);
                m_done = true;
                return;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            m_next = entry->d_name;
            m_have = true;
        }
    }

    std::string m_path;
    DIR* m_dir = nullptr;
    std::string m_next;
    bool m_have = false;
    bool m_done = false;
};

// The first volume the lookup yields. A device that could not be examined (one removed
// while the host's devices were listed) does not hide a later match; its failure is
// reported only when no volume matched.
boost::shared_ptr<IDeviceInfo> FirstVolume(IIterator<IDeviceInfo>& volumes) {
    std::exception_ptr failure;
    for (;;) {
        boost::shared_ptr<IDeviceInfo> volume;
        try {
            volume = volumes.Next();
        } catch (const AmbiguousVolumeException&) {
            throw;
        } catch (...) {
            if (!failure) failure = std::current_exception();
            continue;
        }
        if (volume || !failure) return volume;
        std::rethrow_exception(failure);
    }
}

// The directory `below` the root (relative, as a mount's root shows it), never leaving the
// root nor following a link on the way; -1 with errno when it cannot be opened.
int OpenBelow(int root, const std::string& below) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    if (below.empty()) return ::openat(root, ".", flags);
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(::syscall(SYS_openat2, root, below.c_str(), &how, sizeof how));
}

// The serialized size of a listing message as entries are added to its batch, without
// sizing the whole batch again for each entry.
class FrameSize {
public:
    explicit FrameSize(const net::MasterMessage& message) { Reset(message); }

    void Reset(const net::MasterMessage& message) {
        m_batch = message.file_list().ByteSizeLong();
        m_rest = message.ByteSizeLong() - m_batch - VarintSize(m_batch);
    }
    std::size_t With(const net::FileInfo& info) const { return Total(m_batch + EntrySize(info)); }
    void Add(const net::FileInfo& info) { m_batch += EntrySize(info); }

private:
    static std::size_t VarintSize(std::size_t n) {
        return google::protobuf::io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(n));
    }
    // A repeated message field: its tag (one byte for field 1), its length, its bytes.
    static std::size_t EntrySize(const net::FileInfo& info) {
        const std::size_t n = info.ByteSizeLong();
        return 1 + VarintSize(n) + n;
    }
    std::size_t Total(std::size_t batch) const { return m_rest + VarintSize(batch) + batch; }

    std::size_t m_batch = 0;  // the batch's own bytes
    std::size_t m_rest = 0;   // the message's bytes around the batch, its tag included
};

}  // namespace

FileListRequest::Directory FileListRequest::ChooseDirectory(const net::FileListRequest& request) {
    Directory chosen;
    if (request.has_device_content_id()) {
        const std::wstring contentId = UtfConverter::FromUtf8(request.device_content_id());
        boost::shared_ptr<IEngineFactory> factory = EngineRegistration::Instance().Factory();
        if (!factory) throw std::runtime_error("No engine factory is registered");
        boost::shared_ptr<IIterator<IDeviceInfo>> volumes = factory->CreateVolumeIteratorByContentId(contentId);
        boost::shared_ptr<IDeviceInfo> volume;
        try {
            volume = FirstVolume(*volumes);
        } catch (const AmbiguousVolumeException& e) {
            // Answered as for a volume that is not mounted.
            LOG_ERROR << e.what();
            return chosen;
        }
        if (!volume) return chosen;
        try {
            chosen.root = factory->OpenVolumeRoot(*volume);
        } catch (const VolumeNotMountedException&) {
            chosen.path = UtfConverter::ToUtf8(volume->GetDevicePathWithSlash());
            return chosen;
        }
        // Paths leave the agent as the volume's own mounts show them: the first one of the
        // whole file system, else the first one of a directory of it.
        const std::vector<MountEntry>& mounts = chosen.root->Mounts();
        for (const MountEntry& m : mounts) {
            if (m.root != "/") continue;
            chosen.path = m.point;
            return chosen;
        }
        if (mounts.empty()) {
            chosen.path = chosen.root->Path();
        } else {
            chosen.path = mounts.front().point;
            const std::string& root = mounts.front().root;
            chosen.below = root.substr(std::min(root.size(), root.find_first_not_of('/')));
        }
        return chosen;
    }
    if (request.has_parent_directory())
        chosen.path = larkspan::framework::ConvertToPath(request.parent_directory()).string();
    return chosen;
}

void FileListRequest::DescribeEntry(int dirfd, const std::string& name, const std::string& path,
                                    net::FileInfo& info) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) {
        const int err = errno;
        LOG_ERROR << "Failed to get file info: " << std::strerror(err);
        errno = err;
        throw DiskException("Unable to populate file info!", true, "DescribeEntry", __LINE__);
    }
    info.set_file_size(static_cast<uint64_t>(st.st_size));
    info.set_file_path(larkspan::framework::ConvertToNetworkString(path));
    info.set_file_type(fileTypeFromMode(static_cast<int>(st.st_mode)));
    FillLinuxFileDetails(st, *info.mutable_linux_details());
}

void FileListRequest::execute(const net::FileListRequest& request) {
    Directory chosen = ChooseDirectory(request);
    const std::string& directory = chosen.path;
    boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
    net::FileInfoCollection* batch = message->mutable_file_list();
    // Nothing there (a device path with a slash after it names nothing either): one empty
    // last batch.
    const auto nothing = [&] {
        chosen.root.reset();
        batch->set_is_end(true);
        m_stream.Send(message);
    };

    std::unique_ptr<DirectoryEntries> entries;
    if (chosen.root) {
        const int fd = OpenBelow(chosen.root->Descriptor(), chosen.below);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return nothing();
        entries.reset(new DirectoryEntries(fd, directory));
    } else {
        struct stat st;
        if (directory.empty() || ::stat(directory.c_str(), &st) != 0) {
            if (!directory.empty() && errno != ENOENT && errno != ENOTDIR) {
                throwDirectoryError("Cannot read the status of directory", directory, errno);
            }
            return nothing();
        }
        entries.reset(new DirectoryEntries(directory));
    }

    // Frame size with the batch's entries so far (is_end set takes its place in the frame).
    batch->set_is_end(true);
    FrameSize frame(*message);
    uint64_t fileId = 1;
    std::string name;
    // An entry described but left for the next batch, which would have passed the frame limit.
    net::FileInfo carried;
    bool haveCarried = false;
    for (;;) {
        unsigned taken = 0;
        if (haveCarried) {
            *batch->add_files() = carried;
            frame.Add(carried);
            haveCarried = false;
            ++taken;
        }
        for (; taken < kBatchSize && entries->Next(name); ++taken) {
            net::FileInfo info;
            try {
                DescribeEntry(entries->fd(), name, oslib::file::path_traits<std::string>::join(directory, name), info);
            } catch (const std::exception&) {
                // Left out (a dangling link, an entry removed meanwhile); it still counts
                // among the batch's entries.
                continue;
            }
            info.set_file_id(fileId);
            if (frame.With(info) > kMaxFrameBytes) {
                if (batch->files_size() == 0) {
                    LOG_ERROR << "Listing of '" << directory << "': the entry '" << name
                              << "' is too large for a frame and is left out";
                    continue;
                }
                // Closes this batch; the entry opens the next one.
                carried.Swap(&info);
                haveCarried = true;
                ++fileId;
                break;
            }
            ++fileId;
            frame.Add(info);
            batch->add_files()->Swap(&info);
        }
        const bool end = !haveCarried && entries->AtEnd();
        batch->set_is_end(end);
        if (end) {
            // Everything is read: the volume's root (and the agent's mount) goes before the
            // answer is complete.
            entries.reset();
            chosen.root.reset();
        }
        m_stream.Send(message);
        if (end) break;
        batch->Clear();
        batch->set_is_end(true);
        frame.Reset(*message);
    }
}

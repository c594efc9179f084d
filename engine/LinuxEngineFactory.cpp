/*
 * Makes the Linux side of the engine's interfaces and does the raw file work of a restore.
 * OpenHandle is the common way to a descriptor: the reader, writer and file-access makers call it
 * and wrap what it returns. Devices and iterators are handed out as shared pointers to their
 * interfaces. Restored objects take two calls: CreateRestoreFSObject makes the node and, for a
 * regular file, opens it for the data; CloseRestoreFSObject then sets owner and times and closes
 * it. Opening failures are thrown, while node creation reports them as error codes.
 */
#include "engine/LinuxEngineFactory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>
#include <boost/filesystem/path.hpp>

#include "common/Exceptions.h"
#include "common/PathConvert.h"
#include "common/UtfConverter.h"
#include "engine/DiskException.h"
#include "engine/LinuxChangeTracker.h"
#include "engine/LinuxDeviceInfo.h"
#include "engine/LinuxIterators.h"
#include "engine/LinuxSnapshotReader.h"
#include "engine/PathChars.h"
#include "engine/VolumeRoot.h"
#include "logging/LogStreams.h"

namespace {

// Must wrap the system call directly: errno is read here, and another call in between could change
// it.
boost::system::error_code resultOf(int rc) {
    if (rc == 0) return boost::system::error_code(0, boost::system::system_category());
    return boost::system::error_code(errno, boost::system::system_category());
}

// The narrow string is a temporary that lives until the whole expression ends, so its release
// cannot disturb errno before resultOf reads it. The process's umask can take bits away from mode.
boost::system::error_code makeNode(const std::wstring& path, mode_t mode, dev_t dev) {
    return resultOf(::mknod(ToNarrowPath(path).c_str(), mode, dev));
}

}  // namespace

// Only the kind bits count. 0100644 masked with S_IFMT is 0100000, which has no case of its own
// and becomes FT_FILE by default; 0040755 becomes 0040000, a directory.
net::FileInfo_FileType fileTypeFromMode(int mode) {
    switch (mode & S_IFMT) {
    case S_IFBLK: return net::FileInfo::FT_BLOCK_DEV;
    case S_IFIFO: return net::FileInfo::FT_FIFO;
    case S_IFCHR: return net::FileInfo::FT_CHAR_DEV;
    case S_IFDIR: return net::FileInfo::FT_DIRECTORY;
    case S_IFLNK: return net::FileInfo::FT_SYMLINK;
    case S_IFSOCK: return net::FileInfo::FT_SOCKET;
    default: return net::FileInfo::FT_FILE;
    }
}

// Returns an owned descriptor or throws DiskException; only an empty path gives -1 without an
// exception, so a caller that may pass one must test for it. Share mode and access flags have no
// influence on the open.
int LinuxEngineFactory::OpenHandle(const std::wstring& path, FileAccessMode_t access, FileCreateDisp_t disposition,
                                   FileShareMode_t, FileAccessFlags_t) {
    if (path.empty()) return -1;
    int flags = 0;
    // The values work as bits, 1 for reading and 2 for writing, so 3 is both. A value outside 1 to
    // 3 opens read-only.
    switch (static_cast<int>(access)) {
    case 1: flags = O_RDONLY; break;
    case 2: flags = O_WRONLY; break;
    case 3: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
    }
    mode_t mode = 0;
    // 1 opens an existing file or creates it, 2 also empties an existing one, and 3 fails if the
    // file is already there. Any other value opens only what exists.
    switch (static_cast<int>(disposition)) {
    case 1: flags |= O_CREAT; mode = 0700; break;
    case 2: flags |= O_CREAT | O_TRUNC; break;
    case 3: flags |= O_CREAT | O_EXCL; break;
    default: break;
    }
    // Not inherited by the programs the agent starts.
    flags |= O_CLOEXEC;
    const std::string narrow = ToNarrowPath(path);
    const int fd = ::open(narrow.c_str(), flags, mode);
    // Kept at once, because the log line and the message text below may change errno.
    const int err = errno;
    LOG_DEBUG << "OpenHandle: opening: " << narrow << " --> " << fd;
    if (fd == -1) {
        std::string message = "Failed to open '" + narrow + "'";
        // Access 3 on /dev/sdb gives "Failed to open '/dev/sdb' for reading/writing". A value with
        // neither bit set names no direction.
        const int bits = static_cast<int>(access);
        if ((bits & 1) && (bits & 2)) {
            message += " for reading/writing";
        } else if (bits & 1) {
            message += " for reading";
        } else if (bits & 2) {
            message += " for writing";
        }
        // Put back so that the exception is built while errno still tells why the open failed.
        errno = err;
        throw DiskException(message, true, "OpenHandle", __LINE__);
    }
    return fd;
}

// Trackers hold no state of their own, so separate ones still work on the same sessions in the
// front end.
boost::shared_ptr<IChangeTracker> LinuxEngineFactory::ManufactureChangeTracker() {
    return boost::shared_ptr<IChangeTracker>(new LinuxChangeTracker());
}

boost::shared_ptr<ISnapshotReader> LinuxEngineFactory::ManufactureSnapshotReader(IProtoStream& stream) {
    return boost::shared_ptr<ISnapshotReader>(new LinuxSnapshotReader(stream));
}

// Disks, snapshots and volumes are all made as LinuxDeviceInfo; what the device is comes out of
// its own probing, not from which of the three methods was called.
boost::shared_ptr<IDeviceInfo> LinuxEngineFactory::ManufactureDiskInfo(const std::wstring& devicePath) {
    return boost::shared_ptr<IDeviceInfo>(new LinuxDeviceInfo(devicePath));
}

boost::shared_ptr<IDeviceInfo> LinuxEngineFactory::ManufactureSnapshotInfo(const std::wstring& devicePath) {
    return boost::shared_ptr<IDeviceInfo>(new LinuxDeviceInfo(devicePath));
}

boost::shared_ptr<IDeviceInfo> LinuxEngineFactory::ManufactureVolumeInfo(const std::wstring& devicePath) {
    return boost::shared_ptr<IDeviceInfo>(new LinuxDeviceInfo(devicePath));
}

boost::shared_ptr<IDeviceReaderWriter> LinuxEngineFactory::ManufactureDeviceReaderWriter(
    const std::wstring& devicePath, FileAccessMode_t access, FileCreateDisp_t disposition, FileShareMode_t share,
    FileAccessFlags_t flags) {
    fd_holder fd = wrap_fd(OpenHandle(devicePath, access, disposition, share, flags));
    return boost::shared_ptr<IDeviceReaderWriter>(new LinuxDeviceReaderWriter(fd));
}

boost::shared_ptr<IFileAccess> LinuxEngineFactory::ManufactureFileAccess(const std::wstring& path,
                                                                         FileAccessMode_t access,
                                                                         FileCreateDisp_t disposition,
                                                                         FileShareMode_t share,
                                                                         FileAccessFlags_t flags) {
    const int fd = OpenHandle(path, access, disposition, share, flags);
    boost::iostreams::file_descriptor descriptor;
    // close_handle gives the descriptor to the object, whose copies share it. After an empty path
    // there is nothing to attach, and the file access receives a descriptor that is not open.
    if (fd >= 0) descriptor.open(fd, boost::iostreams::close_handle);
    return boost::shared_ptr<IFileAccess>(new LinuxFileAccess(descriptor));
}

boost::shared_ptr<IFileWriter> LinuxEngineFactory::ManufactureFileWriter(const std::string& utf8Path,
                                                                         FileAccessMode_t access,
                                                                         FileCreateDisp_t disposition,
                                                                         FileShareMode_t share,
                                                                         FileAccessFlags_t flags) {
    const std::wstring path = UtfConverter::FromUtf8(utf8Path);
    fd_holder fd = wrap_fd(OpenHandle(path, access, disposition, share, flags));
    return boost::shared_ptr<IFileWriter>(new LinuxFileWriter(fd));
}

// Takes type, mode and owner from the path, but size and times from the writer. Without a writer
// the size and all three times are recorded as 0.
void LinuxEngineFactory::PopulateFileInfo(const std::string& path, boost::shared_ptr<IFileWriter> writer,
                                          net::FileInfo& info) {
    struct stat st;
    // stat follows a symbolic link, so the facts recorded are those of its target.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        LOG_ERROR << "Failed to get file info: " << std::strerror(err);
        errno = err;
        throw DiskException("Unable to populate file info!", true, "PopulateFileInfo", __LINE__);
    }
    uint64_t change = 0, access = 0, modify = 0;
    uint64_t size = 0;
    if (writer) {
        // The order of the arguments is change, access, modify; all three are plain uint64_t, so a
        // swap would compile unnoticed.
        writer->GetTimestamp(change, access, modify);
        size = writer->GetFileSize();
    }
    // The path is stored without its root: /etc/hosts becomes etc/hosts.
    info.set_file_path(
        larkspan::framework::ConvertToNetworkString(boost::filesystem::path(path).relative_path().string()));
    info.set_file_size(size);
    info.set_file_type(fileTypeFromMode(static_cast<int>(st.st_mode)));
    net::LinuxFileDetails* details = info.mutable_linux_details();
    details->set_mode(st.st_mode);
    details->set_access_time(access);
    details->set_modify_time(modify);
    details->set_change_time(change);
    details->set_uid(st.st_uid);
    details->set_gid(st.st_gid);
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateDiskIterator() {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxDiskIterator());
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateDiskIteratorByDiskType(DiskTypeEnum type) {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxDiskIteratorByDiskType(type));
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateDiskIteratorByDeviceId(const std::wstring& id) {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxDiskIteratorByDeviceId(id));
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateDiskIteratorByMbrId(const std::wstring& id) {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxDiskIteratorByMbrId(id));
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateVolumeIterator() {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxVolumeIterator());
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateVolumeIteratorByContentType(net::ContentType type) {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxVolumeIteratorByContentType(type));
}

boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateVolumeIteratorByContentId(const std::wstring& id) {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxVolumeIteratorByContentId(id));
}

// Uses the same iterator class as the search by content id alone; diskSequence is the extra
// condition and may be empty.
boost::shared_ptr<IIterator<IDeviceInfo>> LinuxEngineFactory::CreateVolumeIteratorByContentIdOnDisk(
    const std::wstring& id, boost::optional<uint64_t> diskSequence) {
    return boost::shared_ptr<IIterator<IDeviceInfo>>(new LinuxVolumeIteratorByContentId(id, diskSequence));
}

boost::shared_ptr<VolumeRoot> LinuxEngineFactory::OpenVolumeRoot(IDeviceInfo& volume) {
    // The leading :: is needed: without it the name would find this method again and the call
    // would never end.
    return ::OpenVolumeRoot(volume);
}

// Making a device node needs the privilege for it; without that the answer is the system's error
// code, not an exception.
boost::system::error_code LinuxEngineFactory::CreateBlockDev(const std::wstring& path, int major, int minor) {
    return makeNode(path, S_IFBLK | 0700, ::makedev(unsigned(major), unsigned(minor)));
}

boost::system::error_code LinuxEngineFactory::CreateCharDev(const std::wstring& path, int major, int minor) {
    return makeNode(path, S_IFCHR | 0700, ::makedev(unsigned(major), unsigned(minor)));
}

boost::system::error_code LinuxEngineFactory::CreateSocket(const std::wstring& path) {
    // The device number has no meaning for a socket or a FIFO, hence 0.
    return makeNode(path, S_IFSOCK | 0700, 0);
}

boost::system::error_code LinuxEngineFactory::CreateFifo(const std::wstring& path) {
    return makeNode(path, S_IFIFO | 0700, 0);
}

// Reports a failed system call through the returned code and throws only for an unknown file type.
// fd is opened for FT_FILE alone and is left untouched for the other kinds.
boost::system::error_code LinuxEngineFactory::CreateRestoreFSObject(const std::wstring& path,
                                                                    const net::FileInfo& info,
                                                                    boost::iostreams::file_descriptor& fd) {
    const std::string narrow = ToNarrowPath(path);
    std::cout << "CreateRestoreFSObject: " << narrow << std::endl;
    const mode_t mode = info.has_linux_details() ? mode_t(info.linux_details().mode()) : mode_t(S_IFREG | 0700);
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the kind:
    // 0104755 becomes 04755. Without details the mode is 0100700, which leaves 0700.
    const mode_t permissions = mode & 07777;
    // The node's kind is the one the record names; the mode gives its permission bits.
    switch (info.file_type()) {
    case net::FileInfo::FT_FILE: {
        // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, and a
        // symbolic link at that name is not followed.
        const int handle = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
        // Nothing may come between the failed open and this call, since resultOf reads errno.
        if (handle < 0) return resultOf(-1);
        // fd does not own the handle: dropping the object leaves the file open, so
        // CloseRestoreFSObject has to follow for each file opened here.
        fd.open(handle, boost::iostreams::never_close_handle);
        std::cout << "isopen: " << (fd.is_open() ? 1 : 0) << std::endl;
        return resultOf(0);
    }
    case net::FileInfo::FT_DIRECTORY:
        return resultOf(::mkdir(narrow.c_str(), permissions));
    case net::FileInfo::FT_SYMLINK:
        // The link text is stored as recorded; its target need not exist yet.
        return resultOf(::symlink(info.symlink_path().c_str(), narrow.c_str()));
    case net::FileInfo::FT_CHAR_DEV:
    case net::FileInfo::FT_BLOCK_DEV: {
        const mode_t kind = info.file_type() == net::FileInfo::FT_CHAR_DEV ? S_IFCHR : S_IFBLK;
        return resultOf(::mknod(narrow.c_str(), kind | permissions, ::makedev(info.dev_major(), info.dev_minor())));
    }
    case net::FileInfo::FT_SOCKET:
        return resultOf(::mknod(narrow.c_str(), S_IFSOCK | permissions, 0));
    case net::FileInfo::FT_FIFO:
        return resultOf(::mknod(narrow.c_str(), S_IFIFO | permissions, 0));
    default:
        KYT_THROW(AgentException, "Unknown File Type");
    }
}

// Call it after the last data is written, because a later write would move the modification time
// set here. Other kinds return at once, as they have no open descriptor.
void LinuxEngineFactory::CloseRestoreFSObject(const std::wstring&, const net::FileInfo& info,
                                              boost::iostreams::file_descriptor& fd) {
    if (info.file_type() != net::FileInfo::FT_FILE) return;
    if (info.has_linux_details() && fd.is_open()) {
        const net::LinuxFileDetails& d = info.linux_details();
        // Works on the open handle rather than the path, so it reaches this very file even if the
        // name has changed. A refusal is only logged, and the restore of the file goes on.
        if (::fchown(fd.handle(), d.uid(), d.gid()) != 0) {
            LOG_DEBUG << "fchown failed: " << std::strerror(errno);
        }
        // The first entry is the access time and the second the modification time. The record's
        // values are used as whole seconds, so the microseconds are 0.
        struct timeval times[2];
        times[0].tv_sec = static_cast<time_t>(d.access_time());
        times[0].tv_usec = 0;
        times[1].tv_sec = static_cast<time_t>(d.modify_time());
        times[1].tv_usec = 0;
        if (::futimes(fd.handle(), times) != 0) {
            LOG_DEBUG << "futimes failed: " << std::strerror(errno);
        }
    }
    // Outside the details test, so a file recorded without details is closed as well.
    if (fd.is_open()) {
        // Read before fd.close(), after which the object no longer has the handle.
        const int handle = fd.handle();
        fd.close();  // opened without closing on its own: close the handle itself
        ::close(handle);
    }
}

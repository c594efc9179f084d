// IEngineFactory: the one place where the rest of the agent obtains platform objects
// (device infos, disk and volume iterators, device and file readers and writers, the
// snapshot reader and the change tracker); and the open-request values it passes on.
#pragma once

#include <cstdint>
#include <string>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/DeviceInfo.h"
#include "engine/DeviceReaderWriter.h"
#include "protogen/restore.pb.h"

class IChangeTracker;
class ISnapshotReader;
class IProtoStream;
class VolumeRoot;

// Bit 0 reading, bit 1 writing.
enum FileAccessMode_t : int { FileAccessRead = 1, FileAccessWrite = 2, FileAccessReadWrite = 3 };
enum FileCreateDisp_t : int { FileOpenExisting = 0, FileCreateIfMissing = 1, FileCreateOrTruncate = 2, FileCreateNew = 3 };
// Accepted and ignored on Linux.
enum FileShareMode_t : int { FileShareRead = 1, FileShareWrite = 2, FileShareReadWrite = 3 };
enum FileAccessFlags_t : int { FileAccessFlagsNone = 0, FileAccessFlagsOne = 1, FileAccessFlagsDirectory = 4 };

class IEngineFactory {
public:
    virtual ~IEngineFactory() = default;

    virtual boost::shared_ptr<IChangeTracker> ManufactureChangeTracker() = 0;
    virtual boost::shared_ptr<IDeviceInfo> ManufactureDiskInfo(const std::wstring& devicePath) = 0;
    virtual boost::shared_ptr<IDeviceReaderWriter> ManufactureDeviceReaderWriter(const std::wstring& devicePath,
                                                                                 FileAccessMode_t access,
                                                                                 FileCreateDisp_t disposition,
                                                                                 FileShareMode_t share,
                                                                                 FileAccessFlags_t flags) = 0;
    virtual boost::shared_ptr<IFileAccess> ManufactureFileAccess(const std::wstring& path, FileAccessMode_t access,
                                                                 FileCreateDisp_t disposition, FileShareMode_t share,
                                                                 FileAccessFlags_t flags) = 0;
    virtual boost::shared_ptr<IFileWriter> ManufactureFileWriter(const std::string& utf8Path, FileAccessMode_t access,
                                                                 FileCreateDisp_t disposition, FileShareMode_t share,
                                                                 FileAccessFlags_t flags) = 0;
    virtual boost::shared_ptr<IDeviceInfo> ManufactureSnapshotInfo(const std::wstring& devicePath) = 0;
    virtual boost::shared_ptr<ISnapshotReader> ManufactureSnapshotReader(IProtoStream& stream) = 0;
    virtual boost::shared_ptr<IDeviceInfo> ManufactureVolumeInfo(const std::wstring& devicePath) = 0;
    virtual void PopulateFileInfo(const std::string& path, boost::shared_ptr<IFileWriter> writer,
                                  net::FileInfo& info) = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIterator() = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByDiskType(DiskTypeEnum type) = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByDeviceId(const std::wstring& deviceId) = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByMbrId(const std::wstring& signature) = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIterator() = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentType(net::ContentType type) = 0;
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentId(const std::wstring& contentId) = 0;
    // As CreateVolumeIteratorByContentId; among several mounted volumes that carry the id, the
    // only one on the disk with `diskSequence` (the medium a backup's record names) is taken.
    virtual boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentIdOnDisk(
        const std::wstring& contentId, boost::optional<uint64_t> diskSequence) = 0;
    // The root of a mounted volume for one request, held as long as the result is (see
    // VolumeRoot.h); VolumeNotMountedException "Device is not mounted." when it has none.
    virtual boost::shared_ptr<VolumeRoot> OpenVolumeRoot(IDeviceInfo& volume) = 0;
};

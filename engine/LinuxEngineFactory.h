// LinuxEngineFactory: the Linux engine factory (stateless), with the open-flag mapping
// used for every descriptor it opens, the filling of a net::FileInfo from a host file,
// and the restore-time creation of file-system objects.
#pragma once

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "engine/EngineFactory.h"

// The wire file type of the file-type bits of an st_mode value.
net::FileInfo_FileType fileTypeFromMode(int mode);

class LinuxEngineFactory : public IEngineFactory {
public:
    boost::shared_ptr<IChangeTracker> ManufactureChangeTracker() override;
    boost::shared_ptr<IDeviceInfo> ManufactureDiskInfo(const std::wstring& devicePath) override;
    boost::shared_ptr<IDeviceReaderWriter> ManufactureDeviceReaderWriter(const std::wstring& devicePath,
                                                                         FileAccessMode_t access,
                                                                         FileCreateDisp_t disposition,
                                                                         FileShareMode_t share,
                                                                         FileAccessFlags_t flags) override;
    boost::shared_ptr<IFileAccess> ManufactureFileAccess(const std::wstring& path, FileAccessMode_t access,
                                                         FileCreateDisp_t disposition, FileShareMode_t share,
                                                         FileAccessFlags_t flags) override;
    boost::shared_ptr<IFileWriter> ManufactureFileWriter(const std::string& utf8Path, FileAccessMode_t access,
                                                         FileCreateDisp_t disposition, FileShareMode_t share,
                                                         FileAccessFlags_t flags) override;
    boost::shared_ptr<IDeviceInfo> ManufactureSnapshotInfo(const std::wstring& devicePath) override;
    boost::shared_ptr<ISnapshotReader> ManufactureSnapshotReader(IProtoStream& stream) override;
    boost::shared_ptr<IDeviceInfo> ManufactureVolumeInfo(const std::wstring& devicePath) override;
    void PopulateFileInfo(const std::string& path, boost::shared_ptr<IFileWriter> writer,
                          net::FileInfo& info) override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIterator() override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByDiskType(DiskTypeEnum type) override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByDeviceId(const std::wstring& deviceId) override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateDiskIteratorByMbrId(const std::wstring& signature) override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIterator() override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentType(net::ContentType type) override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentId(const std::wstring& contentId) override;
    boost::shared_ptr<IIterator<IDeviceInfo>> CreateVolumeIteratorByContentIdOnDisk(
        const std::wstring& contentId, boost::optional<uint64_t> diskSequence) override;
    boost::shared_ptr<VolumeRoot> OpenVolumeRoot(IDeviceInfo& volume) override;

    // Linux only.
    virtual boost::system::error_code CreateBlockDev(const std::wstring& path, int major, int minor);
    virtual boost::system::error_code CreateCharDev(const std::wstring& path, int major, int minor);
    virtual boost::system::error_code CreateSocket(const std::wstring& path);
    virtual boost::system::error_code CreateFifo(const std::wstring& path);
    virtual boost::system::error_code CreateRestoreFSObject(const std::wstring& path, const net::FileInfo& info,
                                                            boost::iostreams::file_descriptor& fd);
    virtual void CloseRestoreFSObject(const std::wstring& path, const net::FileInfo& info,
                                      boost::iostreams::file_descriptor& fd);

    // Opens the path with the flags the access mode and disposition call for; -1 for an
    // empty path; DiskException "Failed to open '...'" when the open fails.
    static int OpenHandle(const std::wstring& path, FileAccessMode_t access, FileCreateDisp_t disposition,
                          FileShareMode_t share, FileAccessFlags_t flags);
};

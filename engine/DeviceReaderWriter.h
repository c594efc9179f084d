// Positioned access to an open descriptor: IDeviceReaderWriter (seek, write, read, tracked
// position) for raw devices, IFileWriter (plus size and times) for files, IFileAccess for a
// file's metadata by handle; their Linux implementations, and the shared descriptor holder.
#pragma once

#include <cstdint>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/shared_ptr.hpp>

#include "protogen/restore.pb.h"

enum SeekOrigin_t : int { SeekFromStart = 0, SeekFromCurrent = 1 };

// A descriptor shared by the objects made on it; closed when the last owner goes (-1
// closes nothing).
typedef boost::shared_ptr<int> fd_holder;
fd_holder wrap_fd(int fd);
void close_fd_ptr(int* fd);

// Whole seconds since 1970 from 100-nanosecond intervals since 1601 (unsigned arithmetic).
uint64_t windowsEpochTimeToUnixEpochTime(uint64_t windowsTime);

// Reads until length bytes are in, the data ends or read(2) fails: the bytes read, or -1.
long FullRead(int fd, unsigned char* buffer, unsigned long length);

class IDeviceReaderWriter {
public:
    explicit IDeviceReaderWriter(uint64_t position) : m_position(position) {}
    virtual ~IDeviceReaderWriter() = default;

    // The position as the operations moved it: by the length asked for, whatever the
    // descriptor achieved.
    uint64_t GetFilePosition() const { return m_position; }

    virtual void Seek(uint64_t offset, SeekOrigin_t origin) = 0;
    virtual void Write(const unsigned char* data, unsigned int length) = 0;
    virtual void Read(unsigned char* buffer, unsigned int length);

    // True when a seek, write or read has failed (and was logged) since ClearFailed(): for a
    // caller that must not take a failed read for data.
    bool HasFailed() const { return m_failed; }
    void ClearFailed() { m_failed = false; }

protected:
    uint64_t m_position;
    bool m_failed = false;
};

class IFileWriter : public IDeviceReaderWriter {
public:
    using IDeviceReaderWriter::IDeviceReaderWriter;

    virtual uint64_t GetFileSize() = 0;
    virtual void GetTimestamp(uint64_t& change, uint64_t& access, uint64_t& modify) = 0;
    virtual void ForceWritable() = 0;
    virtual void SetWindowsFileDetails(const net::WindowsFileDetails& details, uint64_t t1, uint64_t t2,
                                       uint64_t t3) = 0;
    virtual void SetWindowsTimestamp(uint64_t creation, uint64_t access, uint64_t write) = 0;
    virtual void SetLinuxTimestamp(uint64_t change, uint64_t access, uint64_t modify) = 0;
};

class IFileAccess {
public:
    explicit IFileAccess(boost::iostreams::file_descriptor fd) : m_fd(fd) {}
    virtual ~IFileAccess() = default;

    virtual void SetWindowsDetails(const net::WindowsFileDetails& details) = 0;
    virtual void SetLinuxDetails(const net::LinuxFileDetails& details) = 0;
    virtual void SetWindowsTimestamp(uint64_t creation, uint64_t access, uint64_t write) = 0;
    virtual void SetLinuxTimestamp(uint64_t change, uint64_t access, uint64_t modify) = 0;

protected:
    boost::iostreams::file_descriptor m_fd;
};

// Never raises: seek, write and read failures are logged at error level.
class LinuxDeviceReaderWriter : public IDeviceReaderWriter {
public:
    explicit LinuxDeviceReaderWriter(fd_holder fd);

    void Seek(uint64_t offset, SeekOrigin_t origin) override;
    void Write(const unsigned char* data, unsigned int length) override;
    void Read(unsigned char* buffer, unsigned int length) override;

private:
    int m_fd;
    fd_holder m_holder;
};

class LinuxFileWriter : public IFileWriter {
public:
    explicit LinuxFileWriter(fd_holder fd);

    // Done by the inner reader-writer; the position is reported alike through both bases.
    void Seek(uint64_t offset, SeekOrigin_t origin) override {
        m_inner->Seek(offset, origin);
        TakeInnerState();
    }
    void Write(const unsigned char* data, unsigned int length) override {
        m_inner->Write(data, length);
        TakeInnerState();
    }
    void Read(unsigned char* buffer, unsigned int length) override {
        m_inner->Read(buffer, length);
        TakeInnerState();
    }

    uint64_t GetFileSize() override;
    void GetTimestamp(uint64_t& change, uint64_t& access, uint64_t& modify) override;
    void ForceWritable() override {}
    void SetWindowsFileDetails(const net::WindowsFileDetails& details, uint64_t t1, uint64_t t2,
                               uint64_t t3) override;
    void SetWindowsTimestamp(uint64_t creation, uint64_t access, uint64_t write) override;
    void SetLinuxTimestamp(uint64_t change, uint64_t access, uint64_t modify) override;

    virtual void SetLinuxFileDetails(const net::LinuxFileDetails& details, uint64_t t1, uint64_t t2, uint64_t t3);

private:
    void TakeInnerState() {
        m_position = m_inner->GetFilePosition();
        if (m_inner->HasFailed()) m_failed = true;
        m_inner->ClearFailed();
    }

    int m_fd;
    boost::shared_ptr<LinuxDeviceReaderWriter> m_inner;  // holds the descriptor
};

class LinuxFileAccess : public IFileAccess {
public:
    using IFileAccess::IFileAccess;
    void SetWindowsDetails(const net::WindowsFileDetails&) override {}
    void SetLinuxDetails(const net::LinuxFileDetails&) override {}
    void SetWindowsTimestamp(uint64_t, uint64_t, uint64_t) override {}
    void SetLinuxTimestamp(uint64_t, uint64_t, uint64_t) override {}
};

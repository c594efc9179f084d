// The disk and volume iterators: each walks the block devices of /proc/partitions (read
// when the iterator is made), keeps those of its kind and hands out a new LinuxDeviceInfo
// for each; after the empty pointer at the end, the next call starts a new pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <boost/optional.hpp>

#include "common/Exceptions.h"
#include "engine/DeviceInfo.h"
#include "engine/LinuxBlockDevice.h"

class LinuxVolumeIterator : public IIterator<IDeviceInfo> {
public:
    LinuxVolumeIterator();
    boost::shared_ptr<IDeviceInfo> Next() override;

private:
    std::unique_ptr<LinuxBlockDeviceIterator> m_devices;
};

class LinuxDiskIterator : public IIterator<IDeviceInfo> {
public:
    // Only the disks `accept` takes (all when it is empty) are examined further.
    explicit LinuxDiskIterator(std::function<bool(const LinuxBlockDevice&)> accept = {});
    boost::shared_ptr<IDeviceInfo> Next() override;

private:
    std::unique_ptr<LinuxBlockDeviceIterator> m_devices;
    std::function<bool(const LinuxBlockDevice&)> m_accept;
};

class LinuxVolumeIteratorByContentType : public IIterator<IDeviceInfo> {
public:
    explicit LinuxVolumeIteratorByContentType(net::ContentType type);
    boost::shared_ptr<IDeviceInfo> Next() override;

private:
    net::ContentType m_type;
    std::unique_ptr<LinuxVolumeIterator> m_volumes;
};

class LinuxDiskIteratorByDiskType : public IIterator<IDeviceInfo> {
public:
    explicit LinuxDiskIteratorByDiskType(DiskTypeEnum type);
    boost::shared_ptr<IDeviceInfo> Next() override;

private:
    DiskTypeEnum m_type;
    std::unique_ptr<LinuxDiskIterator> m_disks;
};

class LinuxDiskIteratorByDeviceId : public IIterator<IDeviceInfo> {
public:
    explicit LinuxDiskIteratorByDeviceId(const std::wstring& deviceId);
    boost::shared_ptr<IDeviceInfo> Next() override;

private:
    std::unique_ptr<LinuxDiskIterator> m_disks;
};

// More than one mounted volume carries the content id looked up: none is taken.
class AmbiguousVolumeException : public AgentException {
public:
    using AgentException::AgentException;
};

// A lookup by an identifier that should be unique (file-system UUID, partition-table
// signature): an empty identifier matches nothing; each pass asks every device (one that
// cannot tell is left out with a warning) and hands out the matches in list order, a device
// met twice (by its numbers) once. When more than one device carries the identifier, the
// lookup warns, naming them; one that prefers mounted devices then hands out the one mounted
// device alone (warning, naming the others). When several are mounted, the one among them on
// the disk with the sequence number given (if any) is handed out alone (warning, naming the
// others) when it is the only one there; otherwise AmbiguousVolumeException, naming them.
class LinuxIdLookupIterator : public IIterator<IDeviceInfo> {
public:
    boost::shared_ptr<IDeviceInfo> Next() override;

protected:
    LinuxIdLookupIterator(const std::wstring& id, std::unique_ptr<IIterator<IDeviceInfo>> inner, const char* what,
                          bool preferMounted = false, boost::optional<uint64_t> diskSequence = boost::none);

private:
    void Collect();
    void Reset();

    std::wstring m_id;
    std::unique_ptr<IIterator<IDeviceInfo>> m_inner;
    const char* m_what;
    bool m_preferMounted;
    boost::optional<uint64_t> m_diskSequence;
    bool m_collected = false;
    std::vector<boost::shared_ptr<IDeviceInfo>> m_items;
    size_t m_position = 0;
};

class LinuxVolumeIteratorByContentId : public LinuxIdLookupIterator {
public:
    // `diskSequence`: the disk of the medium a backup's record names, which decides among
    // several mounted volumes.
    explicit LinuxVolumeIteratorByContentId(const std::wstring& contentId,
                                            boost::optional<uint64_t> diskSequence = boost::none);
};

class LinuxDiskIteratorByMbrId : public LinuxIdLookupIterator {
public:
    explicit LinuxDiskIteratorByMbrId(const std::wstring& signature);
};

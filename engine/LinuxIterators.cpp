#include "engine/LinuxIterators.h"

#include <set>

#include "engine/LinuxDeviceInfo.h"
#include "engine/LinuxMount.h"
#include "engine/PathChars.h"
#include "engine/TrackedMedium.h"
#include "logging/LogStreams.h"

LinuxVolumeIterator::LinuxVolumeIterator() : m_devices(new LinuxBlockDeviceIterator()) {}

boost::shared_ptr<IDeviceInfo> LinuxVolumeIterator::Next() {
    for (;;) {
        boost::shared_ptr<LinuxBlockDevice> device = m_devices->Next();
        if (!device) return boost::shared_ptr<IDeviceInfo>();
        if (!device->IsVolume()) continue;
        LOG_DEBUG << ".........In Linux VOlume Iterator ->" << device->GetDevicePath();
        return boost::shared_ptr<IDeviceInfo>(new LinuxDeviceInfo(*device));
    }
}

LinuxDiskIterator::LinuxDiskIterator(std::function<bool(const LinuxBlockDevice&)> accept)
    : m_devices(new LinuxBlockDeviceIterator()), m_accept(std::move(accept)) {}

boost::shared_ptr<IDeviceInfo> LinuxDiskIterator::Next() {
    for (;;) {
        boost::shared_ptr<LinuxBlockDevice> device = m_devices->Next();
        if (!device) return boost::shared_ptr<IDeviceInfo>();
        if (!device->IsDisk() || device->IsLVM()) continue;
        if (m_accept && !m_accept(*device)) continue;
        LOG_DEBUG << "................In linux dis iterator -> " << device->GetDevicePath();
        return boost::shared_ptr<IDeviceInfo>(new LinuxDeviceInfo(*device));
    }
}

LinuxVolumeIteratorByContentType::LinuxVolumeIteratorByContentType(net::ContentType type)
    : m_type(type), m_volumes(new LinuxVolumeIterator()) {}

namespace {

// Asks one device a question; a device that cannot answer is left out with a warning.
bool asks(IDeviceInfo& device, const std::function<bool(IDeviceInfo&)>& question) {
    try {
        return question(device);
    } catch (const std::exception& e) {
        LOG_WARN << "Skipping device " << ToNarrowPath(device.GetDevicePathWithoutSlash()) << ": " << e.what();
        return false;
    }
}

}  // namespace

boost::shared_ptr<IDeviceInfo> LinuxVolumeIteratorByContentType::Next() {
    while (boost::shared_ptr<IDeviceInfo> device = m_volumes->Next()) {
        if (asks(*device, [this](IDeviceInfo& d) { return d.GetContentType() == m_type; })) return device;
    }
    return boost::shared_ptr<IDeviceInfo>();
}

LinuxDiskIteratorByDiskType::LinuxDiskIteratorByDiskType(DiskTypeEnum type)
    : m_type(type), m_disks(new LinuxDiskIterator()) {}

boost::shared_ptr<IDeviceInfo> LinuxDiskIteratorByDiskType::Next() {
    while (boost::shared_ptr<IDeviceInfo> device = m_disks->Next()) {
        if (asks(*device, [this](IDeviceInfo& d) { return d.GetDiskInfo()->GetDiskType() == m_type; })) return device;
    }
    return boost::shared_ptr<IDeviceInfo>();
}

// The path is compared before a disk is probed, so the other disks are not examined.
LinuxDiskIteratorByDeviceId::LinuxDiskIteratorByDeviceId(const std::wstring& deviceId)
    : m_disks(new LinuxDiskIterator([deviceId](const LinuxBlockDevice& device) {
          std::wstring path = ToWidePath(device.GetDevicePath());
          const size_t last = path.find_last_not_of(L'/');
          path.erase(last == std::wstring::npos ? 0 : last + 1);  // as the device's path without slash
          return deviceId == path || deviceId == path + L'/';
      })) {}

boost::shared_ptr<IDeviceInfo> LinuxDiskIteratorByDeviceId::Next() { return m_disks->Next(); }

LinuxIdLookupIterator::LinuxIdLookupIterator(const std::wstring& id, std::unique_ptr<IIterator<IDeviceInfo>> inner,
                                             const char* what, bool preferMounted,
                                             boost::optional<uint64_t> diskSequence)
    : m_id(id),
      m_inner(std::move(inner)),
      m_what(what),
      m_preferMounted(preferMounted),
      m_diskSequence(diskSequence) {}

namespace {

std::string NameList(const std::vector<boost::shared_ptr<IDeviceInfo>>& devices) {
    std::string names;
    for (const boost::shared_ptr<IDeviceInfo>& d : devices)
        names += (names.empty() ? "" : ", ") + ToNarrowPath(d->GetDevicePathWithoutSlash());
    return names;
}

bool IsMounted(IDeviceInfo& device) {
    return asks(device, [](IDeviceInfo& d) {
        boost::shared_ptr<IFsProps> fs = d.GetFileSystemProperties();
        if (!fs) return false;
        boost::shared_ptr<IIterator<std::string>> points = fs->CreateMountPointIterator();
        return points && points->Next();
    });
}

// The sequence number of the device's disk (a partition has its disk's); none when unknown.
boost::optional<uint64_t> DiskSequence(IDeviceInfo& device) {
    boost::optional<uint64_t> out;
    asks(device, [&out](IDeviceInfo& d) {
        out = ReadTrackedMedium(ToNarrowPath(d.GetDevicePathWithoutSlash()), net::ContentUnknown).diskSequence;
        return true;
    });
    return out;
}

}  // namespace

void LinuxIdLookupIterator::Collect() {
    Reset();
    m_collected = true;
    if (m_id.empty()) return;  // an empty identifier is no identity at all
    std::set<dev_t> seen;
    for (unsigned failures = 0;;) {
        boost::shared_ptr<IDeviceInfo> device;
        try {
            device = m_inner->Next();
        } catch (const std::exception& e) {
            // The inner iterator has moved past the device it could not make.
            LOG_WARN << "Skipping a device that could not be examined: " << e.what();
            if (++failures < 10000) continue;
            throw;
        }
        if (!device) break;
        if (!asks(*device, [this](IDeviceInfo& d) { return d.GetContentId() == m_id; })) continue;
        dev_t number;
        if (BlockDeviceNumber(*device, number) && !seen.insert(number).second) continue;
        m_items.push_back(device);
    }
    if (m_items.size() < 2) return;
    const std::string id = ToNarrowPath(m_id);
    if (m_preferMounted) {
        std::vector<boost::shared_ptr<IDeviceInfo>> mounted, others;
        for (const boost::shared_ptr<IDeviceInfo>& d : m_items) (IsMounted(*d) ? mounted : others).push_back(d);
        if (mounted.size() == 1) {
            LOG_WARN << "More than one " << m_what << " carries the id " << id << "; the only one mounted, "
                     << NameList(mounted) << ", is taken, not " << NameList(others) << ".";
            m_items = mounted;
            return;
        }
        if (mounted.size() > 1 && m_diskSequence) {
            std::vector<boost::shared_ptr<IDeviceInfo>> onDisk, elsewhere = others;
            for (const boost::shared_ptr<IDeviceInfo>& d : mounted)
                (DiskSequence(*d) == m_diskSequence ? onDisk : elsewhere).push_back(d);
            if (onDisk.size() == 1) {
                LOG_WARN << "More than one mounted " << m_what << " carries the id " << id << "; the one on the disk "
                         << "of the previous replication (disk sequence number " << *m_diskSequence << "), "
                         << NameList(onDisk) << ", is taken, not " << NameList(elsewhere) << ".";
                m_items = onDisk;
                return;
            }
        }
        if (mounted.size() > 1) {
            Reset();
            KYT_THROW(AmbiguousVolumeException, "More than one mounted " + std::string(m_what) + " carries the id " +
                                                    id + ": " + NameList(mounted) + "; none of them is taken.");
        }
    }
    LOG_WARN << "More than one " << m_what << " carries the id " << id << ": " << NameList(m_items);
}

void LinuxIdLookupIterator::Reset() {
    m_collected = false;
    m_items.clear();
    m_position = 0;
}

boost::shared_ptr<IDeviceInfo> LinuxIdLookupIterator::Next() {
    if (!m_collected) Collect();
    if (m_position < m_items.size()) return m_items[m_position++];
    Reset();
    return boost::shared_ptr<IDeviceInfo>();
}

LinuxVolumeIteratorByContentId::LinuxVolumeIteratorByContentId(const std::wstring& contentId,
                                                               boost::optional<uint64_t> diskSequence)
    : LinuxIdLookupIterator(contentId, std::unique_ptr<IIterator<IDeviceInfo>>(new LinuxVolumeIterator()), "volume",
                            true, diskSequence) {}

LinuxDiskIteratorByMbrId::LinuxDiskIteratorByMbrId(const std::wstring& signature)
    : LinuxIdLookupIterator(signature, std::unique_ptr<IIterator<IDeviceInfo>>(new LinuxDiskIterator()), "disk") {}

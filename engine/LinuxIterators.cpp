#include "engine/LinuxIterators.h"

#include "engine/LinuxDeviceInfo.h"
#include "engine/PathChars.h"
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
                                             const char* what)
    : m_id(id), m_inner(std::move(inner)), m_what(what) {}

void LinuxIdLookupIterator::Collect() {
    m_collected = true;
    m_items.clear();
    m_position = 0;
    if (m_id.empty()) return;  // an empty identifier is no identity at all
    std::vector<std::string> matches;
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
        m_items.push_back(device);
        matches.push_back(ToNarrowPath(device->GetDevicePathWithoutSlash()));
    }
    if (matches.size() > 1) {
        std::string names;
        for (const std::string& m : matches) names += (names.empty() ? "" : ", ") + m;
        LOG_WARN << "More than one " << m_what << " carries the id " << ToNarrowPath(m_id) << ": " << names;
    }
}

boost::shared_ptr<IDeviceInfo> LinuxIdLookupIterator::Next() {
    if (!m_collected) Collect();
    if (m_position < m_items.size()) return m_items[m_position++];
    m_collected = false;
    m_items.clear();
    m_position = 0;
    return boost::shared_ptr<IDeviceInfo>();
}

LinuxVolumeIteratorByContentId::LinuxVolumeIteratorByContentId(const std::wstring& contentId)
    : LinuxIdLookupIterator(contentId, std::unique_ptr<IIterator<IDeviceInfo>>(new LinuxVolumeIterator()), "volume") {}

LinuxDiskIteratorByMbrId::LinuxDiskIteratorByMbrId(const std::wstring& signature)
    : LinuxIdLookupIterator(signature, std::unique_ptr<IIterator<IDeviceInfo>>(new LinuxDiskIterator()), "disk") {}

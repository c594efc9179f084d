#include "requests/DeviceDiscovery.h"

#include <stdexcept>

#include "common/UtfConverter.h"
#include "engine/EngineFactory.h"
#include "logging/EngineRegistration.h"
#include "logging/LogStreams.h"

namespace {

// Appends one record per device the iterator yields; a device whose properties cannot be
// had is left out with an error line.
void addDevices(IIterator<IDeviceInfo>& devices, net::DeviceList& list, const char* what) {
    for (;;) {
        boost::shared_ptr<IDeviceInfo> device;
        try {
            device = devices.Next();
        } catch (const std::exception& e) {
            // One device that cannot be made (gone since the list was read): left out; the
            // iterator goes on with the next one.
            LOG_ERROR << "An error occurred while getting " << what << " info: " << e.what();
            continue;
        }
        if (!device) break;
        net::DeviceInfo* record = list.add_devices();
        try {
            device->UpdateNetDevice(*record);
        } catch (const std::exception& e) {
            list.mutable_devices()->RemoveLast();
            std::string path;
            try {
                path = UtfConverter::ToUtf8(device->GetDevicePathWithoutSlash());
            } catch (const std::exception&) {
                path = "?";
            }
            LOG_ERROR << "An error occurred while getting " << what << " info for `" << path << "`: " << e.what();
        }
    }
}

}  // namespace

void DeviceDiscovery::execute(const net::RequestDevices&) {
    LOG_INFO << "Discovering devices available for KYT";
    boost::shared_ptr<net::MasterMessage> message = m_stream.CreateMessage();
    net::DeviceList* list = message->mutable_device_list();
    boost::shared_ptr<IEngineFactory> factory = EngineRegistration::Instance().Factory();
    if (!factory) throw std::runtime_error("No engine factory is registered");

    boost::shared_ptr<IIterator<IDeviceInfo>> disks = factory->CreateDiskIteratorByDiskType(DiskTypeFixed);
    addDevices(*disks, *list, "disk");
    boost::shared_ptr<IIterator<IDeviceInfo>> volumes = factory->CreateVolumeIterator();
    addDevices(*volumes, *list, "volume");

    m_stream.Send(message);
}

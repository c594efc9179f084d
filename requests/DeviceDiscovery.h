// DeviceDiscovery: answers the server's device request with one device list: every disk,
// then every volume, each as its device record.
#pragma once

#include "requests/Request.h"

class DeviceDiscovery : public Request {
public:
    explicit DeviceDiscovery(AuthenticatedSocketStream& stream) : Request(stream) {}
    void execute(const net::RequestDevices& request);
};

// LinuxChangeTracker: the engine's change tracker; forwards every operation to the
// process's change-tracking front end, and does nothing (no session) when there is none
// (developer mode, or a control device that did not open at start-up).
#pragma once

#include "engine/ChangeTracker.h"

class LinuxChangeTracker : public IChangeTracker {
public:
    void Pause() override;
    void Resume() override;
    VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) override;
    void ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) override;
    void DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) override;
};

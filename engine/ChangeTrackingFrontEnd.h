// The change-tracking front end as start-up, shutdown and the engine's change tracker see
// it, and the process-wide pointer to the one front end.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

#include "engine/ChangeTracker.h"

class IChangeTrackingFrontEnd {
public:
    virtual ~IChangeTrackingFrontEnd() = default;
    // Opens the front end's own descriptor of the control device; false (errno set) when
    // that fails.
    virtual bool init() = 0;
    // Starts the tracking thread (after the process has entered the background).
    virtual void StartProcessing() = 0;
    // Ends and joins the tracking thread.
    virtual void StopProcessing() = 0;

    virtual void PauseProcessing() = 0;
    virtual void ResumeProcessing() = 0;
    virtual VolumeChangesResult GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) = 0;
    virtual void ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) = 0;
    virtual void DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) = 0;
    virtual void EndTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& reason) {
        (void)reason;
        DisableTrackingSession(device);
    }
    virtual std::string LostSessionReason(boost::shared_ptr<IDeviceInfo> device) {
        (void)device;
        return "no session since the agent started";
    }
    // Ends the sessions of these devices, keeping why (and when); answers those that had one.
    // Needs no pause.
    virtual std::vector<dev_t> EndTrackingSessions(const std::vector<dev_t>& devices, const std::string& reason) {
        (void)devices;
        (void)reason;
        return {};
    }
    // With tracking paused: the device's session keeps the watch (nothing without a session).
    virtual void KeepWatch(boost::shared_ptr<IDeviceInfo> device, boost::shared_ptr<FileSystemWatch> watch) {
        (void)device;
        (void)watch;
    }
    // The watch the device's session keeps; empty without one.
    virtual boost::shared_ptr<FileSystemWatch> SessionWatch(boost::shared_ptr<IDeviceInfo> device) {
        (void)device;
        return boost::shared_ptr<FileSystemWatch>();
    }
    // Forgets whatever is kept about the snapshot device with this id (its session, and
    // whether its records were dropped); called when a snapshot of that id starts or stops,
    // so that a later snapshot given the same id inherits nothing. Needs no pause.
    virtual void ForgetSnapshotDevice(unsigned id) { (void)id; }
};

// The process-wide change-tracking front end, owned by the Linux control; null in developer
// mode and when it could not open the control device.
extern IChangeTrackingFrontEnd* m_pChangeFilterInterface;

// SnapshotTrackingScope: ends the change-tracking session of a backup's snapshot device on
// every way out of the backup once that device exists, so that no session of it outlives
// the snapshot (a later snapshot may be given the same device).
#pragma once

#include <exception>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/ChangeTracker.h"
#include "engine/DeviceInfo.h"
#include "engine/PathChars.h"
#include "logging/LogStreams.h"
#include "requests/PauseChangeTrackingScope.h"

class SnapshotTrackingScope : private boost::noncopyable {
public:
    SnapshotTrackingScope(boost::shared_ptr<IChangeTracker> tracker, boost::shared_ptr<IDeviceInfo> snapshotDevice)
        : m_tracker(std::move(tracker)), m_device(std::move(snapshotDevice)) {}
    ~SnapshotTrackingScope() {
        if (m_done) return;
        try {
            End();
        } catch (const std::exception& e) {
            LOG_WARN << "The change tracking of snapshot device " << ToNarrowPath(m_device->GetDevicePathWithoutSlash())
                     << " could not be ended: " << e.what();
        } catch (...) {
            LOG_WARN << "The change tracking of snapshot device " << ToNarrowPath(m_device->GetDevicePathWithoutSlash())
                     << " could not be ended.";
        }
    }

    // Ends the session now (tracking paused meanwhile).
    void End() {
        m_done = true;
        PauseChangeTrackingScope pause(m_tracker);
        m_tracker->DisableTrackingSession(m_device);
    }
    // The caller ended the session itself.
    void Release() { m_done = true; }

private:
    boost::shared_ptr<IChangeTracker> m_tracker;
    boost::shared_ptr<IDeviceInfo> m_device;
    bool m_done = false;
};

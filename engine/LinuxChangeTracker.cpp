#include "engine/LinuxChangeTracker.h"

#include "engine/ChangeTrackingFrontEnd.h"

void LinuxChangeTracker::Pause() {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->PauseProcessing();
}

void LinuxChangeTracker::Resume() {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->ResumeProcessing();
}

VolumeChangesResult LinuxChangeTracker::GetVolumeChanges(boost::shared_ptr<IDeviceInfo> device) {
    if (!m_pChangeFilterInterface) return VolumeChangesResult();
    return m_pChangeFilterInterface->GetVolumeChanges(device);
}

void LinuxChangeTracker::ResetTrackingSession(boost::shared_ptr<IDeviceInfo> device, const std::string& key) {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->ResetTrackingSession(device, key);
}

void LinuxChangeTracker::DisableTrackingSession(boost::shared_ptr<IDeviceInfo> device) {
    if (m_pChangeFilterInterface) m_pChangeFilterInterface->DisableTrackingSession(device);
}

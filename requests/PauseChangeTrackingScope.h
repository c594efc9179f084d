// PauseChangeTrackingScope: holds the change-tracking thread paused for a scope, so that a
// block backup may read, restart or end tracking sessions; tracking resumes on every way out.
#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/ChangeTracker.h"

class PauseChangeTrackingScope : private boost::noncopyable {
public:
    explicit PauseChangeTrackingScope(boost::shared_ptr<IChangeTracker> tracker) : m_tracker(std::move(tracker)) {
        m_tracker->Pause();
    }
    ~PauseChangeTrackingScope() { m_tracker->Resume(); }

private:
    boost::shared_ptr<IChangeTracker> m_tracker;
};

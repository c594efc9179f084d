// SessionBackupStore: the process-wide, in-memory record of what each backup session left
// for the next incremental backup, and the lock that admits one block backup at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/MapBitmap.h"
#include "engine/TrackedMedium.h"

struct SessionBackupInfo {
    boost::shared_ptr<MapBitmap> m_allocationMap;
    boost::shared_ptr<MapBitmap> m_changeMap;
    std::string m_sessionKey;
    bool m_forceMd5Next = false;
    // Why, for the line of the next backup.
    std::string m_forceMd5Reason;
    // The file system's block size the maps count in; 0 (a record that does not say) is
    // never relied on.
    uint32_t m_blockSize = 0;
    // The volume's medium and mounting as the backup's snapshot had them; a record that does
    // not say is never relied on.
    boost::optional<TrackedMedium> m_medium;
};

class SessionBackupStore {
public:
    static SessionBackupStore& Instance();
    // Destroys the store and its records; a later Instance() makes a new, empty one.
    static void Reset();

    bool TryGetSessionInfo(const std::string& key, SessionBackupInfo& info) const;
    void SetSessionInfo(const std::string& key, const SessionBackupInfo& info);
    void DeleteSessionInfo(const std::string& key);

    // Never waits: false at once when another backup holds the lock.
    bool AcquireBackupLock();
    void ReleaseBackupLock();

    // Holds the backup lock for a scope when it could be taken; releases it on every way out.
    class BackupLockGuard {
    public:
        explicit BackupLockGuard(SessionBackupStore& store) : m_store(store), m_owns(store.AcquireBackupLock()) {}
        ~BackupLockGuard() {
            if (m_owns) m_store.ReleaseBackupLock();
        }
        BackupLockGuard(const BackupLockGuard&) = delete;
        BackupLockGuard& operator=(const BackupLockGuard&) = delete;
        bool owns() const { return m_owns; }

    private:
        SessionBackupStore& m_store;
        bool m_owns;
    };

private:
    SessionBackupStore() = default;
    static std::string Normalise(const std::string& key);

    std::map<std::string, SessionBackupInfo> m_sessions;
    // Held/free; an atomic flag rather than a mutex so that release has no thread affinity.
    std::atomic<bool> m_backupLockHeld{false};

    static std::unique_ptr<SessionBackupStore> m_pInstance;
};

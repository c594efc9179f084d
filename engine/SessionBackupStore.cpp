/*
 * Keeps one store per process, created on first use, with session records under upper-cased keys
 * so that lookups ignore ASCII case. The backup lock is a separate flag in the same store, taken
 * and released without waiting.
 */
#include "engine/SessionBackupStore.h"

#include <mutex>

namespace {
std::mutex& instanceMutex() {
    // A local static is built on first call, so it is ready even for a caller running during
    // static initialisation.
    static std::mutex m;
    return m;
}
}  // namespace

std::unique_ptr<SessionBackupStore> SessionBackupStore::m_pInstance;

SessionBackupStore& SessionBackupStore::Instance() {
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (!m_pInstance) m_pInstance.reset(new SessionBackupStore());
    return *m_pInstance;
}

void SessionBackupStore::Reset() {
    // Declared outside the locked block so that the old store is destroyed after the mutex is
    // released.
    std::unique_ptr<SessionBackupStore> old;
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        old.swap(m_pInstance);
    }
}

std::string SessionBackupStore::Normalise(const std::string& key) {
    std::string out(key);
    // Only a to z change, whatever the locale; other bytes stay as they are.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool SessionBackupStore::TryGetSessionInfo(const std::string& key, SessionBackupInfo& info) const {
    auto it = m_sessions.find(Normalise(key));
    if (it == m_sessions.end()) return false;
    info = it->second;
    return true;
}

void SessionBackupStore::SetSessionInfo(const std::string& key, const SessionBackupInfo& info) {
    m_sessions[Normalise(key)] = info;
}

void SessionBackupStore::DeleteSessionInfo(const std::string& key) { m_sessions.erase(Normalise(key)); }

bool SessionBackupStore::AcquireBackupLock() {
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous callers just one gets true.
    return m_backupLockHeld.compare_exchange_strong(expected, true);
}

void SessionBackupStore::ReleaseBackupLock() { m_backupLockHeld.store(false); }

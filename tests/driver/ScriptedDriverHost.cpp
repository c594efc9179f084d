/*
 * Plays the driver's part in tests: Open hands out ports that pass their requests to one shared
 * host, and Dispatch logs a request, then looks for its next scripted answer. A get-records
 * request without a scripted answer is served from the record queue and sleeps on the condition
 * variable until records or an unblock arrive. One mutex guards the log, the answers, the records
 * and the flags, so one thread can wait for records while another queues them. Answers must be
 * scripted before the request they are meant for.
 */
#include "tests/driver/ScriptedDriverHost.h"

#include <cerrno>
#include <cstring>

namespace qvl { namespace test {

namespace {
// Holds the host by shared_ptr, so a port keeps the host alive after the test has dropped its own
// reference.
class ScriptedPort : public ControlPort {
public:
    explicit ScriptedPort(std::shared_ptr<ScriptedDriverHost> host) : m_host(std::move(host)) {}
    int Ioctl(unsigned long request, void* record) override { return m_host->Dispatch(request, record); }

private:
    std::shared_ptr<ScriptedDriverHost> m_host;
};
}  // namespace

void ScriptedDriverHost::Script(unsigned long request, ScriptedAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[request].push_back(std::move(answer));
}

void ScriptedDriverHost::ScriptVersion(uint64_t major, uint64_t minor, int result) {
    ScriptedAnswer a;
    a.result = result;
    a.error = result < 0 ? ENOTTY : 0;
    // The write-back runs for a negative result too, so the caller's record gets the numbers
    // either way.
    a.writeBack = [major, minor](void* record) {
        auto* v = static_cast<driver_version_request*>(record);
        v->major = major;
        v->minor = minor;
    };
    Script(SNAP_IOC_GET_VERSION, a);
}

void ScriptedDriverHost::ScriptStart(int32_t id, uint64_t createTime, int32_t mode, int error) {
    ScriptedAnswer a;
    a.result = error ? -1 : 0;
    a.error = error;
    // A refused start leaves the record as the caller filled it.
    if (!error)
        a.writeBack = [id, createTime, mode](void* record) {
            auto* r = static_cast<snapshot_start_request*>(record);
            r->snapshot_id = id;
            r->create_time = createTime;
            r->mode = mode;
        };
    Script(SNAP_IOC_START, a);
}

void ScriptedDriverHost::QueueRecords(const std::vector<change_record_usr>& records) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.insert(m_records.end(), records.begin(), records.end());
    m_cv.notify_all();
}

void ScriptedDriverHost::ReportLoss() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Wakes nobody: the flag waits for whichever get-records call finishes next.
    m_lost = true;
}

std::vector<RecordedCall> ScriptedDriverHost::Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<RecordedCall> ScriptedDriverHost::Calls(unsigned long request) const {
    std::vector<RecordedCall> out;
    // Calls() takes the lock and returns a copy. Holding the lock here as well would lock a
    // non-recursive mutex twice.
    for (auto& c : Calls())
        if (c.request == request) out.push_back(c);
    return out;
}

int ScriptedDriverHost::OpenCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opens;
}

std::unique_ptr<ControlPort> ScriptedDriverHost::Open() {
    int error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_opens;
        if (!openErrors.empty()) {
            error = openErrors.front();
            openErrors.pop_front();
        } else {
            error = openError;
        }
    }
    if (error) {
        // Set after the lock is released, so unlocking cannot disturb the value the caller reads.
        errno = error;
        return nullptr;
    }
    // shared_from_this needs a host that is already owned by a shared_ptr.
    return std::make_unique<ScriptedPort>(shared_from_this());
}

int ScriptedDriverHost::Dispatch(unsigned long request, void* record) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto* bytes = static_cast<const unsigned char*>(record);
        // Copied before any write-back, so the log shows what was sent and not what was answered.
        m_calls.push_back({request, std::vector<unsigned char>(bytes, bytes + ArgumentSize(request))});
    }
    // Handled before the answers are looked up, so an answer scripted for this request is not
    // used.
    if (request == SNAP_IOC_UNBLOCK_RECORDS) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unblocked = true;
        m_cv.notify_all();
        return 0;
    }
    ScriptedAnswer answer;
    bool scripted = false;
    {
        // The lock ends with this block because GetRecords takes the mutex itself and a write-back
        // runs unlocked.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_answers.find(request);
        if (it != m_answers.end() && !it->second.empty()) {
            answer = std::move(it->second.front());
            it->second.pop_front();
            scripted = true;
        }
    }
    if (!scripted && request == SNAP_IOC_GET_RECORDS) return GetRecords(static_cast<change_recrod_request*>(record));
    if (answer.writeBack) answer.writeBack(record);
    if (answer.result < 0) errno = answer.error ? answer.error : EIO;
    return answer.result;
}

int ScriptedDriverHost::GetRecords(change_recrod_request* request) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_records.empty() || m_unblocked; });
    // One unblock frees one call. Sent before the call, it makes that call return at once, with 0
    // if nothing is queued.
    m_unblocked = false;
    auto* out = reinterpret_cast<change_record_usr*>(static_cast<uintptr_t>(request->buffer));
    uint32_t n = 0;
    // With capacity 2 and five records queued, two are copied, 2 is returned and pending is 3
    // unless reportPending overrides it.
    while (n < request->capacity && !m_records.empty()) {
        std::memcpy(&out[n], &m_records.front(), sizeof(change_record_usr));
        m_records.pop_front();
        ++n;
    }
    request->continuity = m_lost ? 0 : 1;
    m_lost = false;
    request->pending = reportPending >= 0 ? static_cast<uint32_t>(reportPending.load())
                                          : static_cast<uint32_t>(m_records.size());
    return static_cast<int>(n);
}

}}  // namespace qvl::test

// A driver host for tests: records every request with a copy of its record, answers with
// scripted results, errnos and write-backs, and serves get-records from a queue of change
// records with scripted continuity, blocking until records or an unblock arrive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/QvlDriver.h"

namespace qvl { namespace test {

struct RecordedCall {
    unsigned long request;
    std::vector<unsigned char> bytes;  // the record as it was handed in
};

struct ScriptedAnswer {
    int result = 0;
    int error = 0;                           // errno when result is negative
    std::function<void(void*)> writeBack;    // fills the record before the answer
};

class ScriptedDriverHost : public DriverHost, public std::enable_shared_from_this<ScriptedDriverHost> {
public:
    // Opens: the scripted errno of each next Open (0 opens); once the list is used up,
    // `openError` decides.
    std::deque<int> openErrors;
    int openError = 0;
    unsigned snapshotMajor = SnapshotDeviceMajor;
    // When 0 or more: the pending count every get-records call reports (a driver that
    // announces records it never delivers).
    std::atomic<int> reportPending{-1};

    // Answers per request, used in order; a request without one answers 0.
    void Script(unsigned long request, ScriptedAnswer answer);
    void ScriptVersion(uint64_t major, uint64_t minor, int result = 0);
    // A start that fills in the id and the creation time and leaves `mode`; or fails with
    // `error` when it is not 0.
    void ScriptStart(int32_t id, uint64_t createTime, int32_t mode = SnapshotStartMode, int error = 0);

    // Change records served by get-records.
    void QueueRecords(const std::vector<change_record_usr>& records);
    void ReportLoss();  // the next get-records reports continuity 0

    std::vector<RecordedCall> Calls() const;
    std::vector<RecordedCall> Calls(unsigned long request) const;
    int OpenCount() const;

    std::unique_ptr<ControlPort> Open() override;
    bool IsSnapshotDevice(unsigned major, unsigned) const override { return major == snapshotMajor; }

    int Dispatch(unsigned long request, void* record);

private:
    int GetRecords(change_recrod_request* request);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<RecordedCall> m_calls;
    std::map<unsigned long, std::deque<ScriptedAnswer>> m_answers;
    std::deque<change_record_usr> m_records;
    bool m_lost = false;
    bool m_unblocked = false;
    int m_opens = 0;
};

}}  // namespace qvl::test

// Change records for the emulated driver, taken from the kernel's block tracepoints through
// a private tracefs instance: every write or discard queued on a loop device (and, through
// the remap events, on a loop partition) becomes one record, adjacent ones merged. A bounded
// queue reports its overflow, and the tracer's own losses, as lost continuity. Tracing starts
// when the emulated driver is first opened, as the driver tracks from its load.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "engine/QvlDriver.h"

namespace qvl { namespace emu {

class BioTracer {
public:
    explicit BioTracer(size_t capacity);
    ~BioTracer();
    BioTracer(const BioTracer&) = delete;
    BioTracer& operator=(const BioTracer&) = delete;

    // The get-records request: waits until records are queued or an unblock arrives, then
    // copies at most the request's capacity and sets continuity and pending. The tracing is
    // set up on the first call.
    int GetRecords(change_recrod_request* request);
    // Sets the tracing up now (else the first get-records does): writes are tracked from here.
    void Prepare();
    // A waiting get-records returns at once; when none waits, the next one does.
    void Unblock();

    // Parses one line of the trace pipe into the queue; answers false for other lines.
    bool ParseLine(const std::string& line);
    size_t Queued() const;
    // Takes at most `capacity` queued records; `continuous` is false once after a loss.
    uint32_t Take(change_record_usr* out, uint32_t capacity, uint32_t& pending, bool& continuous);
    // Closes the trace pipe and removes the tracing instance (at process exit).
    void TearDownAtExit();

private:
    bool Setup();
    void Teardown();
    void ReadAvailable();
    // Reads until a marker written now comes back; false when it does not within its time, or
    // when a loss is seen first.
    bool Sync();
    void Enqueue(uint16_t major, uint16_t minor, uint64_t sector, uint64_t count);

    const size_t m_capacity;
    mutable std::mutex m_queueMutex;
    std::deque<change_record_usr> m_queue;
    bool m_lost = false;

    std::mutex m_callMutex;   // one get-records at a time
    std::mutex m_setupMutex;  // the set-up, never held while waiting
    bool m_setupTried = false;
    bool m_available = false;
    std::string m_instance;
    std::string m_lockFile;
    int m_lock = -1;
    int m_pipe = -1;
    int m_marker = -1;
    int m_unblock = -1;  // eventfd
    std::string m_partial;
    unsigned long m_markSeq = 0;
    bool m_markSeen = false;
};

}}  // namespace qvl::emu

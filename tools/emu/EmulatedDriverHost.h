// The snapshot-driver emulation for machines without the kernel module: a snapshot of a
// loop-backed volume is a full copy taken while its file system is frozen, attached to a loop
// device of its own and shown as /dev/qvl<id>; change records come from the block
// tracepoints. It checks every record the agent sends as strictly as the driver's contract
// allows, and refuses any source that is not a loop device or a loop partition.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/QvlDriver.h"
#include "tools/emu/BioTracer.h"

namespace qvl { namespace emu {

struct EmulationSettings {
    std::string workDir = "/var/lib/kyt-emu";  // the copies; on another file system than the sources
    unsigned firstId = 64;                     // the first loop index tried for a snapshot
    std::string controlDevice = ControlDevicePath;
    bool requireControlNode = true;  // Open fails unless the control device node (120,0) exists
    bool keepCopies = false;         // leave the copies in the work directory after a stop
    bool askForBackingFile = false;  // answer mode with bit 2 and wait for the cow file
    size_t queueCapacity = 65536;    // change records held before continuity is lost
};

class EmulatedDriverHost : public DriverHost, public std::enable_shared_from_this<EmulatedDriverHost> {
public:
    explicit EmulatedDriverHost(EmulationSettings settings);
    ~EmulatedDriverHost() override;

    std::unique_ptr<ControlPort> Open() override;
    bool IsSnapshotDevice(unsigned major, unsigned minor) const override;

    // Removes snapshot nodes, loop devices and copies left by an emulator that has ended
    // (done at the first Open); answers how many snapshots of a running emulator remain.
    unsigned RemoveStale();
    // Stops every snapshot still running (used at the end of tests and of the emulator).
    void StopAll();

    int Dispatch(unsigned long request, void* record);
    const EmulationSettings& settings() const { return m_settings; }
    // The first log line of the emulator: what it is and how it differs from the driver.
    static std::string Banner(const EmulationSettings& settings);

private:
    struct Snapshot {
        int id = 0;
        int loopIndex = -1;
        int loopFd = -1;
        dev_t source = 0;
        std::string copy;
        std::string node;
        bool nodeMade = false;
        snapshot_start_request record;  // as the start left it
    };

    int Start(snapshot_start_request* r);
    int Stop(snapshot_start_request* r);
    int SetBackingFile(backing_file_request* r);
    int Version(driver_version_request* r);
    int UnloadDriver();
    bool MakeNode(Snapshot& s);
    void Destroy(Snapshot& s);
    int Fail(int error);

    const EmulationSettings m_settings;
    mutable std::mutex m_mutex;
    std::map<int, Snapshot> m_snapshots;  // by id
    std::set<dev_t> m_busySources;        // sources being copied or snapshotted
    bool m_unloaded = false;
    bool m_announced = false;
    unsigned m_foreignSnapshots = 0;  // of another running emulator: no unload meanwhile
    unsigned long m_copySeq = 0;
    BioTracer m_tracer;
};

}}  // namespace qvl::emu

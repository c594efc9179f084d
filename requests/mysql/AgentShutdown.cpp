/*
 * Builds a throwing check, a yes-or-no answer and an interruptible sleep on one shutdown hook;
 * while the hook is unset, none of them sees a shutdown.
 */
#include "requests/mysql/AgentShutdown.h"

#include <algorithm>
#include <thread>

#include "common/Exceptions.h"
#include "pipeline/AsyncBackup.h"

namespace larkspan { namespace common {

void CheckAgentShutdown() {
    if (async_backup::pfn_check_shutdown) async_backup::pfn_check_shutdown();
}

bool AgentShuttingDown() {
    try {
        CheckAgentShutdown();
        return false;
    } catch (const ShutdownException&) {
        return true;
    }
}

void SleepCheckingShutdown(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
        CheckAgentShutdown();
        // The check above runs before this time test, so even a zero time checks once; 250 ms
        // sleeps as 100, 100 and about 50.
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
    }
}

}}  // namespace larkspan::common

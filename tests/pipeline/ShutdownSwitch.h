// The pipeline's shutdown check for a test: it throws ShutdownException once Throw() was
// called, for as long as the switch lives.
#pragma once

#include <atomic>

#include "common/Exceptions.h"
#include "pipeline/AsyncBackup.h"

namespace kyt { namespace test {

class ShutdownSwitch {
public:
    ShutdownSwitch() {
        thrown() = false;
        async_backup::pfn_check_shutdown = [] {
            if (thrown()) throw ShutdownException();
        };
    }
    ~ShutdownSwitch() {
        async_backup::pfn_check_shutdown = nullptr;
        thrown() = false;
    }
    ShutdownSwitch(const ShutdownSwitch&) = delete;
    ShutdownSwitch& operator=(const ShutdownSwitch&) = delete;

    void Throw() { thrown() = true; }

private:
    static std::atomic<bool>& thrown() {
        static std::atomic<bool> flag{false};
        return flag;
    }
};

}}  // namespace kyt::test

// The block pipeline's driver. Its completion handlers first call pfn_check_shutdown,
// so a running backup ends with ShutdownException once shutdown has begun.
#pragma once

class async_backup {
public:
    static void (*pfn_check_shutdown)();
};

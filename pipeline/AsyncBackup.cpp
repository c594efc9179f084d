#include "pipeline/AsyncBackup.h"

void (*async_backup::pfn_check_shutdown)() = nullptr;

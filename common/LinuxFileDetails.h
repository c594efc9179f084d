// The wire record of a Linux file's ownership, mode and times, filled from its status.
#pragma once

#include <sys/stat.h>

#include "protogen/restore.pb.h"

// Mode (type and permission bits), owner, group and the three times in whole seconds.
void FillLinuxFileDetails(const struct stat& st, net::LinuxFileDetails& details);

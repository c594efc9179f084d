// DiskException: a failure of device or file access.
#pragma once

#include "common/Exceptions.h"

class DiskException : public WinUtilException {
public:
    using WinUtilException::WinUtilException;
};

#include "common/Exceptions.h"

#include <cerrno>
#include <iostream>
#include <boost/system/error_code.hpp>

WinUtilException::WinUtilException(const std::string& message) : m_message(message) {}

WinUtilException::WinUtilException(const std::string& message, bool appendSystemError)
    : m_message(message) {
    if (appendSystemError) appendLastError();
}

WinUtilException::WinUtilException(const std::string& message, std::string function, int line)
    : m_message(message) {
    appendDebug(function, line);
}

WinUtilException::WinUtilException(const std::string& message, bool appendSystemError,
                                   std::string function, int line)
    : m_message(message) {
    // Comes before the debug part, which fixes the order in the text and reads errno before more
    // strings are built.
    if (appendSystemError) appendLastError();
    appendDebug(function, line);
}

int WinUtilException::getLastErrNum() { return errno; }

std::string WinUtilException::getErrorString(int errnum) {
    return boost::system::system_category().message(errnum);
}

std::string WinUtilException::appendErrorMessage(std::string message, int errnum) {
    const std::string addition = " (" + std::to_string(errnum) + "): " + getErrorString(errnum);
    // Each appended system error is also echoed to standard output, even if the exception is
    // caught and dropped.
    std::cout << "msgAddition:" << addition << std::endl;
    return message + addition;
}

std::string WinUtilException::appendLastErrorMessage(std::string message) {
    // Saved in a local first, because the formatting and output that follow may change errno.
    const int errnum = getLastErrNum();
    return appendErrorMessage(std::move(message), errnum);
}

void WinUtilException::appendLastError() { m_message = appendLastErrorMessage(m_message); }

void WinUtilException::appendDebug(const std::string& function, int line) {
    // A line below 1 counts as unknown and shows as "-", for example (load:-).
    m_message += " (" + function + ":" + (line < 1 ? std::string("-") : std::to_string(line)) + ")";
}

// Passing false keeps errno out of the text, where a stale value would suggest a failed system
// call.
ShutdownException::ShutdownException()
    : WinUtilException("Service shutdown detected, shutting down..", false) {}

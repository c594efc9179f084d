// The agent's exception family: WinUtilException builds one complete message at
// construction (optionally with errno and its text, and the throwing function and line).
#pragma once

#include <exception>
#include <string>

class WinUtilException : public std::exception {
public:
    explicit WinUtilException(const std::string& message);
    WinUtilException(const std::string& message, bool appendSystemError);
    WinUtilException(const std::string& message, std::string function, int line);
    WinUtilException(const std::string& message, bool appendSystemError, std::string function, int line);
    ~WinUtilException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }

    static int getLastErrNum();
    static std::string getErrorString(int errnum);

protected:
    static std::string appendErrorMessage(std::string message, int errnum);
    static std::string appendLastErrorMessage(std::string message);
    void appendLastError();
    void appendDebug(const std::string& function, int line);

private:
    std::string m_message;
};

class AgentException : public WinUtilException {
public:
    using WinUtilException::WinUtilException;
};

class ShutdownException : public WinUtilException {
public:
    ShutdownException();
};

// A malformed on-disk structure; deliberately not a WinUtilException.
class FormatException : public std::exception {
public:
    explicit FormatException(const std::string& message) : m_message(message) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Throws the exception with the enclosing function's name and the source line.
#define KYT_THROW(ExceptionType, message) throw ExceptionType((message), __func__, __LINE__)
#define KYT_THROW_ERRNO(ExceptionType, message) throw ExceptionType((message), true, __func__, __LINE__)

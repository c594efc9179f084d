// _tochar and _towchar: wide-to-narrow and narrow-to-wide conversion of device paths under
// the process locale (bytes that do not convert are carried over one by one).
#pragma once

#include <string>
#include <vector>

class _tochar {
public:
    explicit _tochar(const std::wstring& source, bool owned = true);
    operator char*() { return m_buffer.data(); }
    std::string str() const { return std::string(m_buffer.data()); }

private:
    std::vector<char> m_buffer;
};

class _towchar {
public:
    explicit _towchar(const std::string& source, bool owned = true);
    operator wchar_t*() { return m_buffer.data(); }
    std::wstring str() const { return std::wstring(m_buffer.data()); }

private:
    std::vector<wchar_t> m_buffer;
};

// The same conversions as values.
inline std::string ToNarrowPath(const std::wstring& path) { return _tochar(path).str(); }
inline std::wstring ToWidePath(const std::string& path) { return _towchar(path).str(); }

#include "engine/PathChars.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "common/UtfConverter.h"

// Under the process locale first; a text the locale cannot convert (the C locale and
// non-ASCII names) is taken as UTF-8, and failing that carried over byte by byte (bytes
// above 0x7F as U+DC80..U+DCFF), so a path converted one way and back comes out as it went in.

_tochar::_tochar(const std::wstring& source, bool /*owned*/) {
    m_buffer.assign(source.size() * MB_LEN_MAX + 1, '\0');
    const size_t n = std::wcstombs(m_buffer.data(), source.c_str(), m_buffer.size() - 1);
    if (n != static_cast<size_t>(-1)) {
        m_buffer.resize(n + 1);
        m_buffer[n] = '\0';
        return;
    }
    std::string text;
    try {
        text = UtfConverter::ToUtf8(source);
    } catch (const std::exception&) {
        for (wchar_t c : source) {
            text.push_back(static_cast<char>(c >= 0xDC80 && c <= 0xDCFF ? c - 0xDC00 : c));
        }
    }
    m_buffer.assign(text.begin(), text.end());
    m_buffer.push_back('\0');
}

_towchar::_towchar(const std::string& source, bool /*owned*/) {
    m_buffer.assign(source.size() + 1, L'\0');
    const size_t n = std::mbstowcs(m_buffer.data(), source.c_str(), m_buffer.size() - 1);
    if (n != static_cast<size_t>(-1)) {
        m_buffer.resize(n + 1);
        m_buffer[n] = L'\0';
        return;
    }
    std::wstring text;
    try {
        text = UtfConverter::FromUtf8(source);
    } catch (const std::exception&) {
        // Bytes of no encoding: each kept as an unpaired surrogate, which converts back to it.
        for (char c : source) {
            const unsigned char b = static_cast<unsigned char>(c);
            text.push_back(static_cast<wchar_t>(b < 0x80 ? b : 0xDC00 + b));
        }
    }
    m_buffer.assign(text.begin(), text.end());
    m_buffer.push_back(L'\0');
}

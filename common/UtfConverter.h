// Strict conversion between UTF-8 strings and wide (UTF-32) strings; no partial results.
#pragma once

#include <string>

class UtfConverter {
public:
    static std::wstring FromUtf8(const std::string& utf8);
    static std::string ToUtf8(const std::wstring& wide);
};

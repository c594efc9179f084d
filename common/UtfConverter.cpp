/*
 * Converts between UTF-8 and UTF-32 one code point at a time and throws at the first invalid one.
 * Both directions use isScalar, so neither lets through a surrogate or a value above 0x10FFFF.
 */
#include "common/UtfConverter.h"

#include <stdexcept>

static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 on this platform");

namespace {

bool isScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes one well-formed sequence at s[i]; answers false for anything ill-formed.
bool decodeOne(const std::string& s, size_t& i, uint32_t& cp) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the range tests.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) { cp = b0; ++i; return true; }
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could start only overlong forms, so
    // lead bytes begin at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return false;
    // Cannot wrap, as the caller keeps i below the size.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    if (cp < min || !isScalar(cp)) return false;
    i += len;
    return true;
}

}  // namespace

std::wstring UtfConverter::FromUtf8(const std::string& utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp;
        if (!decodeOne(utf8, i, cp))
            throw std::runtime_error("Unicode conversion error converting from UTF8 (" + utf8 + ")");
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

std::string UtfConverter::ToUtf8(const std::wstring& wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (!isScalar(cp)) throw std::runtime_error("Unicode conversion error converting to UTF8");
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            // U+00E9 gives C3 here and A9 below.
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

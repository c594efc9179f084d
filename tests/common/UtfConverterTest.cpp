/*
 * Checks the converter from both sides. Wide strings must become exact UTF-8 bytes and come back
 * unchanged, while ill-formed bytes and wide values that are no Unicode scalar must throw
 * std::runtime_error with a fixed message.
 */
#include "common/UtfConverter.h"

#include <stdexcept>
#include <gtest/gtest.h>

TEST(UtfConverter, RoundTripsEveryLength) {
    // One character for each encoded length from one to four bytes, then the highest code point.
    // 0xFFFD comes last because the replacement character is valid input, not a sign of failure.
    const std::wstring w = {L'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF, 0xFFFD};
    const std::string u = UtfConverter::ToUtf8(w);
    EXPECT_EQ(u, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD");
    EXPECT_EQ(UtfConverter::FromUtf8(u), w);
    EXPECT_EQ(UtfConverter::FromUtf8(""), L"");
    EXPECT_EQ(UtfConverter::ToUtf8(L""), "");
}

TEST(UtfConverter, RefusesIllFormedUtf8) {
    const std::string bad[] = {
        "\xC3",              // ends inside a sequence
        "ab\xE2\x82",        // ends inside a sequence
        "\xED\xA0\x80",      // encoded surrogate
        "\xC0\x80",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xFF", "\xC1\x81", "\xF5\x80\x80\x80",
        "\xF4\x90\x80\x80",  // above 10FFFF
        "\x80",              // lone continuation
        "\xF8\x88\x80\x80\x80",
        "a\xC3(",            // lead byte without continuation
    };
    for (const auto& s : bad) {
        try {
            UtfConverter::FromUtf8(s);
            ADD_FAILURE() << "accepted ill-formed input";
        } catch (const std::runtime_error& e) {
            // The message quotes the whole input, so "ab\xE2\x82" appears with its valid "ab" too.
            EXPECT_EQ(std::string(e.what()), "Unicode conversion error converting from UTF8 (" + s + ")");
        }
    }
}

TEST(UtfConverter, RefusesNonScalarWideValues) {
    // Both ends of the surrogate range, and the first value past 0x10FFFF.
    for (wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000)}) {
        std::wstring w = L"x";
        w.push_back(bad);
        EXPECT_THROW(
            {
                try {
                    UtfConverter::ToUtf8(w);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Unicode conversion error converting to UTF8");
                    // Thrown again so that EXPECT_THROW still sees it.
                    throw;
                }
            },
            std::runtime_error);
    }
}

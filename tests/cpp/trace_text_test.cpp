#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "debug/trace_text.h"

namespace {

std::string shown(const char *text) { return TraceText(text).c_str(); }

}  // namespace

TEST(TraceText, PrintableTextIsShownAsItIs) {
    // Two-, three- and four-byte characters, a backslash, a no-break space.
    const char *text = "script.py --name=\xC3\xA9t\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80 C:\\path\xC2\xA0";
    EXPECT_EQ(TraceText(text).c_str(), text);  // not even copied
    EXPECT_EQ(shown(""), "");
    EXPECT_EQ(trace_text_length(text), std::string(text).size());
}

TEST(TraceText, ControlBytesAreEscaped) {
    EXPECT_EQ(shown("line one\nline two"), "line one\\x0aline two");
    EXPECT_EQ(shown("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
    EXPECT_EQ(shown("\t\r"), "\\x09\\x0d");
}

TEST(TraceText, C1ControlsAndLineSeparatorsAreEscapedByteByByte) {
    EXPECT_EQ(shown("next\xC2\x85line"), "next\\xc2\\x85line");   // U+0085
    EXPECT_EQ(shown("\xC2\x9B" "2J"), "\\xc2\\x9b2J");             // U+009B, CSI
    EXPECT_EQ(shown("a\xE2\x80\xA8" "b\xE2\x80\xA9"), "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9");
    EXPECT_EQ(shown("\xE2\x80\xA7\xE2\x80\xAA"), "\xE2\x80\xA7\xE2\x80\xAA");  // their neighbours
}

TEST(TraceText, BytesThatAreNotUtf8AreEscaped) {
    EXPECT_EQ(shown("\x9b[2J"), "\\x9b[2J");            // a lone 8-bit CSI
    EXPECT_EQ(shown("bad\xFF\xFE"), "bad\\xff\\xfe");
    EXPECT_EQ(shown("\xC0\x8A"), "\\xc0\\x8a");           // an overlong newline
    EXPECT_EQ(shown("\xE0\x80\xAF"), "\\xe0\\x80\\xaf");  // an overlong '/'
    EXPECT_EQ(shown("\xED\xA0\x80"), "\\xed\\xa0\\x80");  // a surrogate
    EXPECT_EQ(shown("\xF4\x90\x80\x80"), "\\xf4\\x90\\x80\\x80");  // above U+10FFFF
    EXPECT_EQ(shown("cut \xE2\x82"), "cut \\xe2\\x82");   // cut short by the end
    EXPECT_EQ(shown("\xE2\x82" "A\xC3\xA9"), "\\xe2\\x82A\xC3\xA9");  // and by a character
    const char *text = "\xFFok";
    EXPECT_EQ(trace_text_length(text), 6u);
    char out[7];
    write_trace_text(text, out);
    EXPECT_STREQ(out, "\\xffok");
}

namespace {

// Code point `code` in UTF-8's pattern, whether or not it is a character
// (surrogates and points above U+10FFFF included).
std::string encoded(char32_t code) {
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (code < 0x80) return {byte(code)};
    if (code < 0x800) return {byte(0xC0 | code >> 6), byte(0x80 | (code & 0x3F))};
    if (code < 0x10000)
        return {byte(0xE0 | code >> 12), byte(0x80 | (code >> 6 & 0x3F)),
                byte(0x80 | (code & 0x3F))};
    return {byte(0xF0 | code >> 18), byte(0x80 | (code >> 12 & 0x3F)),
            byte(0x80 | (code >> 6 & 0x3F)), byte(0x80 | (code & 0x3F))};
}

std::string escaped(const std::string &bytes) {
    std::string out;
    for (const char byte : bytes) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(byte));
        out += hex;
    }
    return out;
}

}  // namespace

TEST(TraceText, EachEscapedRangeEndsExactlyWhereItShould) {
    // The first and last of each range escaped, and their neighbours, which
    // are shown; each between two letters, which must come through as they are.
    const std::pair<char32_t, bool> edges[] = {
        {0x01, false},     {0x1F, false},     {0x20, true},      {0x7E, true},
        {0x7F, false},     {0x80, false},     {0x9F, false},     {0xA0, true},
        {0x7FF, true},     {0x800, true},     {0x2027, true},    {0x2028, false},
        {0x2029, false},   {0x202A, true},    {0xD7FF, true},    {0xD800, false},
        {0xDFFF, false},   {0xE000, true},    {0xFFFF, true},    {0x10000, true},
        {0x10FFFF, true},  {0x110000, false},
    };
    for (const auto &[code, is_shown] : edges) {
        const std::string character = encoded(code);
        const std::string expected = "a" + (is_shown ? character : escaped(character)) + "z";
        EXPECT_EQ(shown(("a" + character + "z").c_str()), expected)
            << std::hex << "U+" << static_cast<unsigned>(code);
    }
    // The longest overlong form of each width, next to the shortest proper one.
    for (const std::string overlong : {"\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF"}) {
        EXPECT_EQ(shown(overlong.c_str()), escaped(overlong));
    }
}

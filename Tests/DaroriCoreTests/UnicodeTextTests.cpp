#include "DaroriCore/External/Tokenizers/UnicodeText.hpp"

#include <gtest/gtest.h>

#include "Unicode/Unicode.hpp"

using namespace darori;

TEST(UnicodeText, InvalidUTF8IsOneReplacementPerMaximalSubpart) {
    const std::string R = "\uFFFD";
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"\xE2\x82\xAC", "€"},
        {"\xE2\x82" "x", R + "x"},                // a truncated sequence is one replacement
        {"\xE2\x82", R},
        {"\xF0\x9F\x98", R},
        {"\x80\x80", R + R},                      // lone continuation bytes: one each
        {"\xC0\xAF", R + R},                      // C0 starts nothing
        {"\xE0\x80\xAF", R + R + R},              // E0 80 is not a valid start of a 3-byte form
        {"\xED\xA0\x80", R + R + R},              // surrogates are not UTF-8
        {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
        {"\xF5\xFF", R + R},
        {"\xEF\xBF\xBD", R},                      // a real U+FFFD stays one
        {"a\xF0\x9F\x98\x80" "b", "a\U0001F600b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUTF8Lossy(c.bytes), c.expected);
        EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.expected);
    }
}

TEST(UnicodeText, CanonicalKeys) {
    // The quick answer is never wrong: every code point of the Basic Multilingual Plane it calls
    // inert is its own NFC, and so is each such code point after letters that begin compositions
    // (Latin, the byte-level space, a Hangul initial and syllable, Oriya, Tibetan).
    std::vector<std::string> inert;
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string one;
        unicode::appendUTF8(one, cp);
        if (!isCompositionInert(one)) continue;
        ASSERT_EQ(unicode::nfc(one), one) << std::hex << static_cast<unsigned>(cp);
        inert.push_back(one);
    }
    for (char32_t first : {U'a', U'A', U'e', U'\u0120', U'\u0100', U'\u1100', U'\uAC00', U'\u0B47', U'\u0F40'}) {
        std::string before;
        unicode::appendUTF8(before, first);
        for (const auto& after : inert) ASSERT_EQ(unicode::nfc(before + after), before + after) << before << after;
    }

    const std::pair<std::string, bool> cases[] = {
        {"hello", true}, {"\xC4\xA0the", true},                // U+0120, byte-level
        {"\xE2\x96\x81" "word", true},                         // U+2581
        {"\xEA\xB0\x80", true},                                // a Hangul syllable
        {"e\xCC\x81", false},                                  // a combining accent
        {"\xE1\x84\x80\xE1\x85\xA1", false},                   // jamo that compose
        {"\xE2\x84\xA6", false},                               // the ohm sign, a singleton
        {"\xF0\x9F\x98\x80", false},                           // beyond the plane: not told cheaply
        {"\xFF", false},                                       // invalid
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isCompositionInert(text), expected) << text;

    std::string storage;
    EXPECT_EQ(canonicalKey("e\xCC\x81", storage), "\xC3\xA9");
    EXPECT_EQ(canonicalKey("\xE2\x84\xA6", storage), "\xCE\xA9");
    EXPECT_EQ(canonicalKey("\xF0\x9F\x98\x80", storage), "\xF0\x9F\x98\x80");
    EXPECT_EQ(canonicalKey("a\xFF\xCC\x81", storage), "a\xFF\xCC\x81");  // invalid text is its own key
}

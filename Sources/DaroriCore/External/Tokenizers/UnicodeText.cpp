#include "DaroriCore/External/Tokenizers/UnicodeText.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <utf8proc.h>

#include "Unicode/Unicode.hpp"

namespace darori {
namespace {

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

utf8proc_category_t categoryOf(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// Code points of the Basic Multilingual Plane that are composition-inert one by one: a starter
// (combining class 0) that is no later part of any canonical decomposition (so nothing composes
// with it as second), that NFC leaves as it is, and whose own decomposition begins with such a
// starter. A text of such code points is NFC, and so is any concatenation of such texts.
class InertTable {
public:
    InertTable() {
        std::vector<bool> second(0x10000, false);
        auto markLaterParts = [&](const utf8proc_int32_t* parts, utf8proc_ssize_t n) {
            for (utf8proc_ssize_t k = 1; k < n; ++k)
                if (parts[k] < 0x10000) second[static_cast<std::size_t>(parts[k])] = true;
        };
        utf8proc_int32_t parts[32];
        for (utf8proc_int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            const bool hangulSyllable = cp >= 0xAC00 && cp <= 0xD7A3;  // decomposed by rule, not by table
            if (utf8proc_get_property(cp)->decomp_seqindex == UINT16_MAX && !hangulSyllable) continue;
            const utf8proc_ssize_t n = decompose(cp, parts);
            if (n > 1) markLaterParts(parts, n);
        }
        for (utf8proc_int32_t cp = 0; cp < 0x10000; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            const auto at = static_cast<std::size_t>(cp);
            if (utf8proc_get_property(cp)->combining_class != 0 || second[at]) continue;
            const utf8proc_ssize_t n = decompose(cp, parts);
            if (n >= 1 && parts[0] != cp) {
                if (utf8proc_get_property(parts[0])->combining_class != 0) continue;
                if (parts[0] < 0x10000 && second[static_cast<std::size_t>(parts[0])]) continue;
                std::string one;
                unicode::appendUTF8(one, static_cast<char32_t>(cp));
                if (unicode::nfc(one) != one) continue;  // a singleton or an excluded composite
            }
            inert_[at] = true;
        }
    }
    bool operator[](char32_t cp) const { return cp < 0x10000 && inert_[cp]; }

private:
    static utf8proc_ssize_t decompose(utf8proc_int32_t cp, utf8proc_int32_t (&parts)[32]) {
        return utf8proc_decompose_char(cp, parts, 32, UTF8PROC_DECOMPOSE, nullptr);
    }
    std::vector<bool> inert_ = std::vector<bool>(0x10000, false);
};

const InertTable& inertTable() {
    static const InertTable table;
    return table;
}

// Length of the leading stretch of bytes below 0xCC. Such bytes spell nothing from U+0300 up, and
// below U+0300 every code point is an inert starter.
std::size_t belowU0300(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0xCC) ++i;
    return i;
}

// Whether the code points from byte `i` (the start of one) on are all inert; the text is valid.
bool inertFrom(std::string_view text, std::size_t i) {
    const InertTable& table = inertTable();
    while (i < text.size())
        if (!table[nextCodePoint(text, i)]) return false;
    return true;
}

// utf8proc_map of the whole text with `options`; the text itself when utf8proc refuses it.
std::string mapped(const std::string& clean, int options) {
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()),
                     &out, static_cast<utf8proc_option_t>(options));
    if (n < 0) return clean;
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool isCompositionInert(std::string_view text) {
    if (!unicode::isValidUTF8(text)) return false;
    // The first byte from 0xCC up starts a code point, so the walk may begin there.
    return inertFrom(text, belowU0300(text));
}

std::string_view canonicalKey(std::string_view text, std::string& storage) {
    const std::size_t plain = belowU0300(text);
    if (plain == text.size()) return text;  // valid or not, the text is its own key
    if (!unicode::isValidUTF8(text) || inertFrom(text, plain)) return text;
    storage = unicode::nfc(text);
    return storage;
}

char32_t nextCodePoint(std::string_view text, std::size_t& at) { return unicode::decodeAt(text, at); }

std::string decodeUTF8Lossy(std::string_view bytes) { return unicode::repairUTF8(bytes); }

bool isValidUTF8(std::string_view bytes) { return unicode::isValidUTF8(bytes); }

std::string normalized(std::string_view text, NormalizationForm form) {
    const std::string clean = decodeUTF8Lossy(text);
    int options = UTF8PROC_STABLE;
    switch (form) {
        case NormalizationForm::nfd: options |= UTF8PROC_DECOMPOSE; break;
        case NormalizationForm::nfc: options |= UTF8PROC_COMPOSE; break;
        case NormalizationForm::nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
        case NormalizationForm::nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    }
    // utf8proc's own composition drops a U+11A7 after an LV syllable: text holding one is
    // decomposed by utf8proc and composed by the shared composition, which keeps it.
    if ((options & UTF8PROC_COMPOSE) == 0 || clean.find("\xE1\x86\xA7") == std::string::npos) return mapped(clean, options);
    const std::string decomposed = mapped(clean, (options & ~UTF8PROC_COMPOSE) | UTF8PROC_DECOMPOSE);
    std::u32string chars;
    chars.reserve(decomposed.size());
    for (std::size_t i = 0; i < decomposed.size();) chars.push_back(nextCodePoint(decomposed, i));
    std::string out;
    out.reserve(decomposed.size());
    for (const char32_t c : unicode::composeDecomposed(chars)) unicode::appendUTF8(out, c);
    return out;
}

std::string lowercased(std::string_view text) {
    const std::string clean = decodeUTF8Lossy(text);
    std::u32string cps;
    cps.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size();) cps.push_back(nextCodePoint(clean, i));

    std::string out;
    out.reserve(clean.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        if (cps[k] != CAPITAL_SIGMA) {
            unicode::appendLowercased(out, cps[k]);
            continue;
        }
        std::size_t before = k;
        while (before > 0 && unicode::isCaseIgnorable(cps[before - 1])) --before;
        const bool casedBefore = before > 0 && unicode::isCased(cps[before - 1]);
        std::size_t after = k + 1;
        while (after < cps.size() && unicode::isCaseIgnorable(cps[after])) ++after;
        const bool casedAfter = after < cps.size() && unicode::isCased(cps[after]);
        unicode::appendUTF8(out, casedBefore && !casedAfter ? FINAL_SIGMA : 0x03C3);
    }
    return out;
}

bool isWhitespace(char32_t codePoint) { return unicode::isWhitespace(codePoint); }

bool isBlank(char32_t codePoint) { return codePoint == '\t' || categoryOf(codePoint) == UTF8PROC_CATEGORY_ZS; }

bool isOtherCategory(char32_t codePoint) {
    switch (categoryOf(codePoint)) {
        case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
            return true;
        default:
            return false;
    }
}

}  // namespace darori

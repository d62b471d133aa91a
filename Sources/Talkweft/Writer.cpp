#include "Talkweft/Writer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "Platform/Platform.hpp"
#include "Talkweft/AX.hpp"
#include "Talkweft/Clipboard.hpp"
#include "Talkweft/Log.hpp"
#include "TalkweftCore/TextOps.hpp"
#include "Unicode/Unicode.hpp"

namespace talkweft {

namespace pf = talkweft::platform;

namespace {

constexpr double SELECT_SETTLE_SECONDS = 0.04;
constexpr double POLL_SECONDS = 0.03;
constexpr int POLLS = 15;
// The longest a field that shows a text on its way to the edit is watched: 3 s.
constexpr int MAX_EDIT_POLLS = 100;

// Whether `text` begins with `head` and a character ends where `head` does (a decomposed "e" does
// not begin "e" + a combining accent).
bool startsWithCharacters(std::string_view text, std::string_view head) {
    if (!text.starts_with(head)) return false;
    if (text.size() == head.size()) return true;
    const std::vector<std::size_t> cuts = unicode::characterBoundaries(text);
    return std::binary_search(cuts.begin(), cuts.end(), head.size());
}

// `text` without its trailing blanks, tabs and line ends (no-break spaces count as blanks).
std::string trimmedEnd(std::string_view text) {
    for (;;) {
        if (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        } else if (text.ends_with("\xC2\xA0")) {
            text.remove_suffix(2);
        } else {
            return std::string(text);
        }
    }
}

}  // namespace

std::string PasteWriter::normalizeForCompare(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out.push_back(' ');
            ++i;
        } else if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool PasteWriter::paste(const std::string& text) { return Clipboard::paste(text); }

bool PasteWriter::waitForChange(const pf::AXElementRef& element, const std::string& before) {
    pf::MainLoop& loop = *pf::current().loop;
    for (int i = 0; i < POLLS; ++i) {
        loop.sleepFor(pf::seconds(POLL_SECONDS));
        auto now = AX::calcFieldText(element);
        if (!now) return false;
        if (!unicode::canonicallyEqual(now->text, before)) return true;
    }
    return false;
}

PasteWriter::Landing PasteWriter::waitForEdit(const pf::AXElementRef& element, const std::string& before, UTF16Range found,
                                              const std::string& replacement) {
    pf::MainLoop& loop = *pf::current().loop;
    const auto start = static_cast<std::size_t>(found.location);
    const auto length = static_cast<std::size_t>(found.length);
    const std::string prefix = unicode::utf16Substring(before, 0, start);
    const std::string findText = unicode::utf16Substring(before, start, length);
    const std::string suffix = unicode::utf16Substring(before, start + length, std::numeric_limits<std::size_t>::max());
    const std::string want = normalizeForCompare(prefix + replacement + suffix);
    // After the edit the field reads the text before the range, the replacement, then the text
    // that followed the range: a field may trim that text's trailing blanks or append to it by
    // itself once the paste has landed. A field that reads so yet still holds the found text, as
    // before the paste (where the replacement begins the found text) or behind the replacement (a
    // paste put in at the range's start), has not taken the edit in place.
    const std::string kept = trimmedEnd(suffix);
    const std::string edited = unicode::nfd(normalizeForCompare(prefix + replacement + kept));
    const std::string unedited = unicode::nfd(normalizeForCompare(prefix + findText + kept));
    const std::string beside = unicode::nfd(normalizeForCompare(prefix + replacement + findText + kept));
    const auto holds = [&](const std::string& decomposed, const std::string& other) {
        return other.size() > edited.size() && startsWithCharacters(decomposed, other);
    };
    const auto atRange = [&](const std::string& text) {
        const std::string now = normalizeForCompare(text);
        if (unicode::canonicallyEqual(now, want)) return true;
        const std::string decomposed = unicode::nfd(now);
        return startsWithCharacters(decomposed, edited) && !holds(decomposed, unedited) && !holds(decomposed, beside);
    };
    std::optional<std::string> last;
    // A text that is neither the old one nor the edit may be the app on its way (the selection
    // deleted, the replacement not yet in): polling goes on while it keeps changing, and it is
    // judged once it has stayed the same for as many polls, or at the longest wait.
    int unchanged = 0;
    for (int i = 0; i < MAX_EDIT_POLLS; ++i) {
        loop.sleepFor(pf::seconds(POLL_SECONDS));
        auto now = AX::calcFieldText(element);
        if (!now || !now->isFull) return Landing::unseen;
        if (atRange(now->text)) return Landing::atRange;
        unchanged = last && *last == now->text ? unchanged + 1 : 0;
        last = std::move(now->text);
        const bool moved = !unicode::canonicallyEqual(*last, before);
        if (i + 1 >= POLLS && (!moved || unchanged >= POLLS)) break;
    }
    // A text still as it was may yet change in a slow app; another one is the paste put elsewhere
    // (or only part of it).
    return last && !unicode::canonicallyEqual(*last, before) ? Landing::elsewhere : Landing::unseen;
}

void PasteWriter::waitForOutcomes(std::stop_token stop) { Clipboard::waitForRestore(std::move(stop)); }

bool PasteWriter::replace(const TextEdit& edit, const pf::AXElementRef& element, const std::function<bool()>& stillInFront,
                          std::function<void(Clipboard::PasteProblem)> onProblem, std::stop_token stop,
                          Clipboard::PasteKeystroke keystroke, const std::function<void()>& onPosted) {
    auto field = AX::calcFieldText(element);
    if (!field) return false;
    const std::int64_t caret = AX::range(element, pf::AX_SELECTED_TEXT_RANGE).value_or(UTF16Range{}).location;
    // Offsets come from the other app: keep the arithmetic defined for any values it reports.
    std::int64_t origin = 0;
    if (__builtin_sub_overflow(caret, field->base, &origin)) {
        origin = caret < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    auto found = calcEditRange(field->text, edit.find, origin);
    if (!found) {
        Log::write("replace: find text not in field");
        return false;
    }
    // Focusing the field of a window the user has left would pull them back to it.
    if (stillInFront && !stillInFront()) {
        Log::write("replace: window changed");
        return false;
    }
    element->setAttribute(pf::AX_FOCUSED, pf::AXValue(true));
    pf::AXRange selection{0, found->length};
    if (__builtin_add_overflow(field->base, found->location, &selection.location) ||
        !element->setAttribute(pf::AX_SELECTED_TEXT_RANGE, pf::AXValue(selection))) {
        Log::write("replace: couldn't set selection");
        return false;
    }
    pf::MainLoop& loop = *pf::current().loop;
    loop.sleepFor(pf::seconds(SELECT_SETTLE_SECONDS));
    const std::string wanted = normalizeForCompare(edit.find);
    const auto selectedText = [&] { return AX::string(element, pf::AX_SELECTED_TEXT).value_or(""); };
    std::string selected = selectedText();
    // An app's answers may lag what was set (Firefox's do): the selection is read again, polled as
    // a paste is, until it holds `find`.
    for (int i = 0; i < POLLS && !unicode::canonicallyEqual(normalizeForCompare(selected), wanted); ++i) {
        loop.sleepFor(pf::seconds(POLL_SECONDS));
        selected = selectedText();
    }
    if (!unicode::canonicallyEqual(normalizeForCompare(selected), wanted)) {
        std::string line = "replace: selection mismatch (";
        line.append(std::to_string(unicode::characterCount(selected)));
        line.append(" vs ");
        line.append(std::to_string(unicode::characterCount(edit.find)));
        line.append(" chars)");
        Log::write(line);
        return false;
    }
    switch (Clipboard::paste(edit.replace, std::move(stop), stillInFront, std::move(onProblem), keystroke, onPosted)) {
        case Clipboard::PasteOutcome::posted:
            break;
        case Clipboard::PasteOutcome::notPosted:
            Log::write("replace: paste keystroke failed");
            return false;
        case Clipboard::PasteOutcome::targetLeft:
            Log::write("replace: window changed");
            return false;
        case Clipboard::PasteOutcome::textTaken:
            Log::write("replace: another app took the clipboard");
            return false;
        case Clipboard::PasteOutcome::cancelled:
            return false;
    }
    // A paste lands asynchronously: a slow app may show it only after the polls, so the pasted edit
    // counts as applied whether or not the change was seen. A field that reports a selection may
    // still paste at a caret of its own: where the whole text can be read, it must show the edit at
    // the found range, or the edit counts as failed (its text is in the field elsewhere then).
    if (!field->isFull) {
        waitForChange(element, field->text);
        return true;
    }
    if (waitForEdit(element, field->text, *found, edit.replace) == Landing::elsewhere) {
        Log::write("replace: the field shows the pasted text elsewhere");
        return false;
    }
    return true;
}

}  // namespace talkweft

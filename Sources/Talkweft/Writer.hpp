// Writing into the focused field of another app: typing a text at the caret, and applying an
// agent's find/replace edit by selecting the found text through accessibility and pasting over it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "Platform/Accessibility.hpp"
#include "Talkweft/Clipboard.hpp"
#include "TalkweftCore/AgentResult.hpp"
#include "TalkweftCore/Context.hpp"

namespace talkweft {

class TextWriter {
public:
    virtual ~TextWriter() = default;

    // Types `text` at the caret of the focused field. True when the keystroke was made (whether the
    // target took the text is not known). Main thread; returns after the paste has settled.
    virtual bool paste(const std::string& text) = 0;

    // Applies one edit to `element`: true when the edit's `find` was selected, verified and pasted
    // over, then waits (at most 15 polls of 0.03 s) for the field to show the change. A change not
    // seen by then still returns true: the paste may land later in a slow app. False (nothing
    // pasted) when the field cannot be read, `find` is not in it, the selection cannot be set or
    // does not hold `find` (read 0.04 s after it is set, then polled as the change is), the paste
    // keystroke could not be made, or `stillInFront` (when given; asked before the field is
    // focused and again right before the keystroke) says the field's window has left the front.
    // Also false, with the field changed, when its whole text could be read before and after and
    // does not show the replacement where `find` was (the text before it as read before, the text
    // after it too, though a field may trim its trailing blanks or append by itself): the app put
    // the text elsewhere, or only part of it, or left `find` beside it.
    // Each false writes one "replace: " log line, except an unreadable field and a stop. What went
    // wrong with a pasted edit after its keystroke is learned later: `onProblem` (when given)
    // hears of it, at the latest during waitForOutcomes. `stop` (the caller's work was cancelled)
    // abandons a save of the user's clipboard under way: nothing is pasted, false. `keystroke`
    // picks the paste keystroke. `onPosted` (when given) is called right after the paste keystroke
    // was posted, before the waits that follow it. Apply a list of edits one after the other.
    // Main thread.
    virtual bool replace(const TextEdit& edit, const platform::AXElementRef& element,
                         const std::function<bool()>& stillInFront,
                         std::function<void(Clipboard::PasteProblem)> onProblem = {}, std::stop_token stop = {},
                         Clipboard::PasteKeystroke keystroke = Clipboard::PasteKeystroke::standard,
                         const std::function<void()>& onPosted = {}) = 0;

    // Returns once the problems of the edits pasted so far have been told to their `onProblem`
    // (the main loop runs meanwhile), or once `stop` is requested. Main thread.
    virtual void waitForOutcomes(std::stop_token stop = {}) = 0;
};

// The writer that goes through the pasteboard (Clipboard::paste).
class PasteWriter : public TextWriter {
public:
    bool paste(const std::string& text) override;
    bool replace(const TextEdit& edit, const platform::AXElementRef& element, const std::function<bool()>& stillInFront,
                 std::function<void(Clipboard::PasteProblem)> onProblem = {}, std::stop_token stop = {},
                 Clipboard::PasteKeystroke keystroke = Clipboard::PasteKeystroke::standard,
                 const std::function<void()>& onPosted = {}) override;
    void waitForOutcomes(std::stop_token stop = {}) override;

    // Polls the element's text every 0.03 s (at most 15 times) until it differs from `before`;
    // true when a change was seen, false when the text stayed or could no longer be read.
    static bool waitForChange(const platform::AXElementRef& element, const std::string& before);

    // Where a pasted edit went, as the field's whole text shows it.
    enum class Landing {
        atRange,    // the replacement stands where the found text was
        unseen,     // still `before` after the last poll, or the whole text could not be read
        elsewhere,  // another text after the last poll: the paste went elsewhere (or only in part)
    };
    // Polls the element's whole text every 0.03 s until the edit that replaces the UTF-16 range
    // `found` of `before` with `replacement` stands at its range: the text up to the range as
    // before, then `replacement`, then the text that followed the range (compared as
    // normalizeForCompare does, up to canonical equivalence), with its trailing blanks trimmed or
    // more appended (a field may do either by itself once the paste has landed); not when the found
    // text still stands at the range or right behind the replacement. 15 polls while the text stays
    // `before`; a text that is neither is watched until it has stayed the same for 15 polls (at
    // most 3 s in all), since an app may show its way there.
    static Landing waitForEdit(const platform::AXElementRef& element, const std::string& before, UTF16Range found,
                               const std::string& replacement);

    // No-break spaces -> blanks, then "\r\n" -> "\n", then lone "\r" -> "\n".
    static std::string normalizeForCompare(std::string_view text);
};

}  // namespace talkweft

#include "Talkweft/HUDView.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "Unicode/Unicode.hpp"

namespace talkweft {

using platform::PanelContent;
using platform::TextRun;

namespace {

bool validUTF8(std::string_view s) {
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n < 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

bool isPunct(char c) { return c > 32 && c < 127 && !std::isalnum(static_cast<unsigned char>(c)); }
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

struct Style {
    bool bold = false, italic = false;
    std::string link;
};

// Emphasis and links nested deeper than this stay as they are written: the parser recurses once per
// level, and a reply of thousands of nested markers must not exhaust the stack.
constexpr int MAX_NESTING = 32;

// The searches of one parse level over its text, remembered so that each costs little more than
// its first: every opener searching to the end of a long text would make a parse quadratic.
class Searches {
public:
    explicit Searches(std::string_view s) : s_(s) {}

    // A closing run of exactly `n` delimiters `c` preceded by a non-space, after `from`, skipping
    // escapes and code spans. The walk from a position is the same whichever search reached it, so
    // each position's answer is worked out once.
    std::size_t closer(std::size_t from, char c, std::size_t n) {
        if (from >= s_.size()) return std::string_view::npos;
        if (s_.size() >= NONE) return scanCloser(from, c, n);
        std::vector<std::uint32_t>& known = closers_[(c == '_' ? 2 : 0) + (n == 2 ? 1 : 0)];
        if (known.empty()) known.assign(s_.size(), UNKNOWN);
        std::vector<std::size_t> path;
        std::size_t j = next(from, c);
        std::uint32_t result = NONE;
        while (j < s_.size()) {
            if (known[j] != UNKNOWN) {
                result = known[j];
                break;
            }
            path.push_back(j);
            if (s_[j] == c) {
                const std::size_t run = runAt(j, c);
                const bool rightFlanking = !isSpace(s_[j - 1]);  // j > from >= 0
                const bool wordAfter = c == '_' && j + run < s_.size() && std::isalnum(static_cast<unsigned char>(s_[j + run]));
                if (rightFlanking && !wordAfter && run >= n) {
                    result = static_cast<std::uint32_t>(j + (run - n));
                    break;
                }
            }
            j = next(j, c);
        }
        for (std::size_t p : path) known[p] = result;
        return result == NONE ? std::string_view::npos : result;
    }

    // The "]" that closes the "[" at `open` (nesting counted, escapes skipped). One pass finds the
    // partners of every "[" it meets on the way.
    std::size_t closingBracket(std::size_t open) {
        if (s_.size() >= NONE) return scanClosingBracket(open);
        if (brackets_.empty()) brackets_.assign(s_.size(), UNKNOWN);
        if (brackets_[open] == UNKNOWN) {
            std::vector<std::size_t> stack;
            for (std::size_t j = open; j < s_.size(); ++j) {
                if (s_[j] == '\\') {
                    ++j;
                    continue;
                }
                if (s_[j] == '[') {
                    if (j != open && brackets_[j] != UNKNOWN) {
                        // Met before: its group is balanced up to its partner, or never closes.
                        if (brackets_[j] == NONE) break;
                        j = brackets_[j];
                        continue;
                    }
                    stack.push_back(j);
                } else if (s_[j] == ']' && !stack.empty()) {
                    brackets_[stack.back()] = static_cast<std::uint32_t>(j);
                    stack.pop_back();
                    if (stack.empty()) break;
                }
            }
            for (std::size_t p : stack) brackets_[p] = NONE;
        }
        return brackets_[open] == NONE ? std::string_view::npos : brackets_[open];
    }

    // The first ")" at or after `from`.
    std::size_t paren(std::size_t from) {
        if (!(parenFrom_ <= from && (parenAt_ == std::string_view::npos || from <= parenAt_))) {
            parenFrom_ = from;
            parenAt_ = s_.find(')', from);
        }
        return parenAt_;
    }

private:
    static constexpr std::uint32_t UNKNOWN = 0xFFFFFFFF;
    static constexpr std::uint32_t NONE = 0xFFFFFFFE;

    std::size_t runAt(std::size_t j, char c) const {
        std::size_t run = 0;
        while (j + run < s_.size() && s_[j + run] == c) ++run;
        return run;
    }

    // Where the closer walk goes from `j` when `j` does not close.
    std::size_t next(std::size_t j, char c) const {
        if (s_[j] == '\\') return j + 2;
        if (s_[j] == '`') {
            const std::size_t end = s_.find('`', j + 1);
            return end == std::string_view::npos ? j + 1 : end + 1;
        }
        if (s_[j] == c) return j + runAt(j, c);
        return j + 1;
    }

    // The plain walks, for a text too long for the tables' offsets.
    std::size_t scanCloser(std::size_t from, char c, std::size_t n) const {
        for (std::size_t j = from; j < s_.size(); ++j) {
            if (s_[j] == '\\') { ++j; continue; }
            if (s_[j] == '`') {
                std::size_t end = s_.find('`', j + 1);
                if (end != std::string_view::npos) j = end;
                continue;
            }
            if (s_[j] != c) continue;
            std::size_t run = runAt(j, c);
            bool rightFlanking = j > from && !isSpace(s_[j - 1]);
            bool wordAfter = c == '_' && j + run < s_.size() && std::isalnum(static_cast<unsigned char>(s_[j + run]));
            if (rightFlanking && !wordAfter && run >= n) return j + (run - n);
            j += run - 1;
        }
        return std::string_view::npos;
    }

    std::size_t scanClosingBracket(std::size_t open) const {
        int depth = 0;
        for (std::size_t j = open; j < s_.size(); ++j) {
            if (s_[j] == '\\') { ++j; continue; }
            if (s_[j] == '[') ++depth;
            if (s_[j] == ']' && --depth == 0) return j;
        }
        return std::string_view::npos;
    }

    std::string_view s_;
    std::vector<std::uint32_t> closers_[4];  // by delimiter and count: the closer found from each position
    std::vector<std::uint32_t> brackets_;    // the partner of each "[" met
    std::size_t parenFrom_ = 1, parenAt_ = 0;  // the last ")" search (none yet)
};

class Parser {
public:
    std::vector<TextRun> runs;

    void parse(std::string_view s, const Style& style, int depth = 0) {
        if (depth > MAX_NESTING) {
            if (!s.empty()) emit(std::string(s), style, false);
            return;
        }
        Searches search(s);
        std::string plain;
        auto flush = [&] {
            if (!plain.empty()) emit(plain, style, false);
            plain.clear();
        };
        std::size_t i = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\\' && i + 1 < s.size() && isPunct(s[i + 1])) {
                plain += s[i + 1];
                i += 2;
                continue;
            }
            if (c == '`') {
                std::size_t run = s.find_first_not_of('`', i) - i;
                if (run > s.size()) run = s.size() - i;
                std::string fence(run, '`');
                std::size_t close = s.find(fence, i + run);
                while (close != std::string_view::npos && close + run < s.size() && s[close + run] == '`')
                    close = s.find(fence, s.find_first_not_of('`', close));
                if (close != std::string_view::npos) {
                    flush();
                    std::string code(s.substr(i + run, close - i - run));
                    if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
                        code.find_first_not_of(' ') != std::string::npos)
                        code = code.substr(1, code.size() - 2);
                    emit(code, style, true);
                    i = close + run;
                    continue;
                }
                plain += fence;
                i += run;
                continue;
            }
            if (c == '[') {
                std::size_t close = search.closingBracket(i);
                if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
                    std::size_t end = search.paren(close + 2);
                    if (end != std::string_view::npos) {
                        std::string_view target = s.substr(close + 2, end - close - 2);
                        if (target.find_first_of(" \n") == std::string_view::npos) {
                            flush();
                            Style inner = style;
                            inner.link = std::string(target);
                            parse(s.substr(i + 1, close - i - 1), inner, depth + 1);
                            i = end + 1;
                            continue;
                        }
                    }
                }
            }
            if (c == '*' || c == '_') {
                std::size_t run = std::min<std::size_t>(s.find_first_not_of(c, i) == std::string_view::npos
                                                            ? s.size() - i
                                                            : s.find_first_not_of(c, i) - i,
                                                        3);
                bool leftFlanking = i + run < s.size() && !isSpace(s[i + run]);
                bool wordInside = c == '_' && i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1]));
                if (leftFlanking && !wordInside) {
                    std::size_t take = run >= 2 ? 2 : 1;
                    std::size_t close = search.closer(i + take, c, take);
                    if (close == std::string_view::npos && take == 2) {
                        take = 1;
                        close = search.closer(i + 1, c, 1);
                    }
                    if (close != std::string_view::npos) {
                        flush();
                        Style inner = style;
                        (take == 2 ? inner.bold : inner.italic) = true;
                        parse(s.substr(i + take, close - i - take), inner, depth + 1);
                        i = close + take;
                        continue;
                    }
                }
                plain.append(run, c);
                i += run;
                continue;
            }
            plain += c;
            ++i;
        }
        flush();
    }

private:
    void emit(const std::string& text, const Style& style, bool code) {
        TextRun run{text, style.bold, style.italic, code, style.link};
        if (!runs.empty()) {
            TextRun& last = runs.back();
            if (last.bold == run.bold && last.italic == run.italic && last.monospace == run.monospace &&
                last.link == run.link) {
                last.text += text;
                return;
            }
        }
        runs.push_back(std::move(run));
    }
};

std::string iconTint(Mode m) { return m == Mode::agent ? "purple" : "secondary"; }

// The part of `text` the panel shows; `cut` tells whether that is less than all of it.
std::string shownPart(std::string_view text, bool& cut) {
    std::string shown = unicode::prefixWithin(text, MAX_SHOWN_CHARS, MAX_SHOWN_BYTES);
    cut = shown.size() < text.size();
    return shown;
}

std::string shownRow(std::string_view text) {
    bool cut = false;
    std::string shown = shownPart(text, cut);
    if (cut) shown += "…";
    return shown;
}

}  // namespace

std::optional<std::vector<TextRun>> parseInlineMarkdown(std::string_view text) {
    if (!validUTF8(text)) return std::nullopt;
    Parser p;
    p.parse(text, Style{});
    return p.runs;
}

std::vector<TextRun> calcReplyText(std::string_view text) {
    if (auto runs = parseInlineMarkdown(text)) return *runs;
    return {TextRun{std::string(text), false, false, false, {}}};
}

double calcTextHeight(platform::Panel& panel, const std::vector<TextRun>& runs, double width) {
    return std::ceil(panel.textHeight(runs, width)) + 4 + 2;
}

double calcReplyLimit(platform::Panel& panel) {
    platform::Screen main;
    if (!panel.mainScreen(main)) return 480;
    return std::max(main.visibleFrame.height * 0.6, 160.0);
}

PanelContent calcPanelContent(const HUDState& state, platform::TimePoint now, platform::Panel& panel) {
    PanelContent c;
    switch (state.kind) {
        case HUDState::Kind::listening:
            c.kind = PanelContent::Kind::row;
            c.pulsing = true;
            if (state.mode == Mode::dictate) {
                c.icon = "mic.fill";
                c.tint = "green";
                c.text = state.scoped ? "Listening… (replaces the selection)" : "Listening…";
            } else {
                c.icon = "sparkles";
                c.tint = "purple";
                c.text = state.scoped ? "Listening… (applies to the selection)" : "Listening for an instruction…";
            }
            break;
        case HUDState::Kind::transcribing:
            c.kind = PanelContent::Kind::row;
            c.icon = "waveform";
            c.tint = iconTint(state.mode);
            c.pulsing = true;
            c.text = state.text.empty() ? "Transcribing…" : shownRow(state.text);
            break;
        case HUDState::Kind::thinking: {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - state.start).count();
            c.kind = PanelContent::Kind::thinking;
            c.icon = "sparkles";
            c.tint = "purple";
            c.pulsing = true;
            c.text = "Working… " + std::to_string(std::max<long long>(elapsed, 0)) + "s · Esc cancels";
            c.detail = "“" + shownRow(state.text) + "”";
            break;
        }
        case HUDState::Kind::reply:
        case HUDState::Kind::error:
            c.kind = PanelContent::Kind::message;
            c.icon = state.kind == HUDState::Kind::reply ? "sparkles" : "exclamationmark.triangle.fill";
            c.tint = state.kind == HUDState::Kind::reply ? "purple" : "orange";
            {
                bool cut = false;
                c.message = calcReplyText(shownPart(state.text, cut));
                if (cut) c.message.push_back(TextRun{std::string(TEXT_GOES_ON), false, true, false, {}});
            }
            c.messageWidth = REPLY_WIDTH;
            c.messageHeight = std::min(calcTextHeight(panel, c.message, REPLY_WIDTH), calcReplyLimit(panel));
            break;
        case HUDState::Kind::note:
            c.kind = PanelContent::Kind::row;
            c.icon = "checkmark.circle.fill";
            c.tint = "green";
            c.text = shownRow(state.text);
            break;
        case HUDState::Kind::hidden:
            break;
    }
    return c;
}

}  // namespace talkweft

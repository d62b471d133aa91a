// The panel's content for each HUD state, and the rendering of reply text (inline Markdown).
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Panel.hpp"
#include "Talkweft/HUDState.hpp"

namespace talkweft {

// Width of the reply and error text view, in points.
inline constexpr double REPLY_WIDTH = 468;

// The most characters (and bytes) of one text the panel shows: far more than anyone reads in it,
// few enough to lay out at once. A longer reply or error shows its start and TEXT_GOES_ON (Copy
// still takes the whole text); a longer row or instruction ends in "…".
inline constexpr std::size_t MAX_SHOWN_CHARS = 40000;
inline constexpr std::size_t MAX_SHOWN_BYTES = 4 * MAX_SHOWN_CHARS;
inline constexpr std::string_view TEXT_GOES_ON = "\n\n… The text goes on: Copy takes all of it.";

// Parses inline Markdown (emphasis, strong, code spans, links, backslash escapes; line breaks kept)
// into styled runs; markers nested more than 32 deep stay literal. Absent when `text` is not valid
// UTF-8.
std::optional<std::vector<platform::TextRun>> parseInlineMarkdown(std::string_view text);

// The runs to show for a reply or error: the parsed Markdown, or the plain text as one run when it
// does not parse.
std::vector<platform::TextRun> calcReplyText(std::string_view text);

// The height `runs` need at `width`: the laid-out height rounded up, plus 4 (the view's insets)
// plus 2.
double calcTextHeight(platform::Panel& panel, const std::vector<platform::TextRun>& runs, double width);

// The tallest a reply or error text view gets: 60 % of the main screen's visible height, at least
// 160; 480 without a main screen.
double calcReplyLimit(platform::Panel& panel);

// What the panel shows for `state` at time `now` (the thinking counter counts from state.start).
platform::PanelContent calcPanelContent(const HUDState& state, platform::TimePoint now, platform::Panel& panel);

}  // namespace talkweft

#include "Platform/Linux/TerminalClasses.hpp"

#include <algorithm>
#include <array>

namespace talkweft::platform::linuxdesktop {

namespace {

// Lower case. The instance and class names the terminals set (GNOME Terminal's instance is its
// server's name; newer ones set their application id).
constexpr std::array<std::string_view, 41> TERMINALS = {
    // VTE terminals
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "kgx", "org.gnome.console", "ptyxis",
    "org.gnome.ptyxis", "xfce4-terminal", "tilix", "com.gexperts.tilix", "terminator", "mate-terminal",
    "lxterminal", "sakura", "guake", "tilda", "roxterm", "blackbox", "com.raggesilver.blackbox",
    // others
    "konsole", "org.kde.konsole", "yakuake", "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm", "foot",
    "footclient", "qterminal", "terminology", "cool-retro-term", "ghostty", "com.mitchellh.ghostty", "st",
    "st-256color",
    // no clipboard paste key by default (Ctrl+Shift+V reaches the shell as Ctrl+V would)
    "xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode", "rxvt-unicode"};

bool equalsLower(std::string_view name, std::string_view lower) {
    return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

bool isTerminalClass(std::string_view name) {
    return std::any_of(TERMINALS.begin(), TERMINALS.end(), [&](std::string_view t) { return equalsLower(name, t); });
}

bool isTerminalWindow(std::string_view instance, std::string_view cls) { return isTerminalClass(instance) || isTerminalClass(cls); }

}  // namespace talkweft::platform::linuxdesktop

// The application: its launch steps, the status item's menu (rebuilt each time it opens) with its
// actions, the login item, and the URL commands "run" and "probe".
//
// Uses the current platform. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/StatusItem.hpp"
#include "Talkweft/Controller.hpp"

namespace talkweft {

namespace LoginItem {
// Registers (true) or removes (false) the application as a login item; a failure is logged as
// "login item: <description>" and not reported.
void set(bool on);
}  // namespace LoginItem

// Longest line of the status in the menu, in characters: a longer one would make the menu as wide
// as the screen. A longer status takes several lines, up to MAX_MENU_STATUS_LINES.
inline constexpr std::size_t MAX_MENU_STATUS_CHARACTERS = 60;
inline constexpr std::size_t MAX_MENU_STATUS_LINES = 6;

// The status as the menu shows it, in lines of at most MAX_MENU_STATUS_CHARACTERS characters
// (the first follows "Talkweft: "): broken at blanks (a word longer than a line is broken where the
// line ends), blanks at a break dropped, control characters read as blanks. So a failure keeps
// what to do in view. A status that needs more than MAX_MENU_STATUS_LINES lines has its last line
// cut as one line is cut (at most MAX_MENU_STATUS_CHARACTERS - 1 characters, back to the last blank
// when that lies in its second half) and followed by "…". Never empty: "" gives one empty line.
std::vector<std::string> calcMenuStatusLines(const std::string& status);

// The settings window, made once on first use and kept when closed. The platform's settings-window
// surface shows it (the settings view edits the settings through the store and lists the stored
// history contexts).
struct SettingsWindow {
    std::string title = "Talkweft Settings";
    SettingsStore* store = nullptr;  // edits are written back through it
    HistoryStore history{""};         // a copy of the controller's store, for listing and clearing contexts
    int presentations = 0;           // times it was brought to the front
};

class AppDelegate {
public:
    // `transcriber` null: the application's own. The settings come from the platform's defaults.
    explicit AppDelegate(std::shared_ptr<Transcriber> transcriber = nullptr);
    ~AppDelegate();

    // The launch steps: status item and menu, URL commands, activation observer, status routing,
    // first-launch login item, permission prompts, then (after the microphone permission) the
    // hotkeys and the speech model; logs "launched".
    void applicationDidFinishLaunching();

    // The menu as it opens: captures the front app's context first.
    std::vector<platform::MenuItem> menuNeedsUpdate();

    void toggleApp();
    void forget();
    void toggleConnectors();
    void openHistory();
    void openLog();
    void openSettings();
    // "Quit Talkweft": onQuit when set (the program's end, ProgramEnd::quit), else the main loop's
    // quit.
    void quit();

    // A URL command ("talkweft://run?mode=agent&text=...", "talkweft://probe?delay=1"), run after its
    // delay on a main-loop timer (other commands and the loop go on meanwhile). A URL that does not
    // parse, or without a host or with another one, is ignored silently.
    void handleURL(const std::string& url);

    SettingsStore settings;
    Controller& controller();
    // The status, whole; the menu shows calcMenuStatusLines of it, and a status longer than one
    // menu line is also logged whole ("status: <text>") when it is set.
    std::string status = "Starting…";
    // Called after each change of `status` (the menu reads it when it opens; a headless run prints it).
    std::function<void(const std::string&)> onStatusChange = [](const std::string&) {};
    // What "Quit Talkweft" does; empty: the main loop's quit.
    std::function<void()> onQuit;
    std::optional<Capture> menuCapture;
    std::optional<SettingsWindow> settingsWindow;

private:
    void afterDelay(double delay, std::function<void()> job);

    std::shared_ptr<Transcriber> transcriber_;
    std::unique_ptr<Controller> controller_;
    std::uint64_t activationObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<std::unique_ptr<std::jthread>> waits_;
};

// The query items of a URL as name -> value (percent-decoded; the first of a repeated name wins;
// an item without "=" has the empty value). Absent when the URL does not parse.
std::optional<std::vector<std::pair<std::string, std::string>>> calcQueryItems(const std::string& url);

// A "delay" value in seconds: a decimal number (digits, an optional fraction and exponent; no
// hexadecimal, no blanks), else 0; negative or too large to be finite give 0.
// Any finite delay is kept whole.
double calcURLDelay(const std::string& value);

}  // namespace talkweft

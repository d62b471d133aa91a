// Agent mode end to end in a real browser: Firefox ESR shows a local page with a textarea, and the
// agent's find/replace edits are selected through AT-SPI and pasted with Ctrl+V. Firefox keeps a
// caret of its own beside a selection set through accessibility; a paste that lands there must
// never pass for an applied edit.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "AgentAppSuite.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "Talkweft/Controller.hpp"
#include "Talkweft/Paths.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pf = talkweft::platform;
using namespace talkweft;

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

class BrowserAgentTest : public AgentAppSuite {
protected:
    // Starts Firefox ESR on the session's display with accessibility and a fresh profile, showing a
    // page whose textarea holds `text` and has the focus; returns the textarea's element once its
    // text reads `text` (null when it does not within the bound).
    pf::AXElementRef startFirefox(const std::string& title, const std::string& text) {
        // A loaded machine's Firefox answers accessibility calls in seconds: this process's calls
        // (one AT-SPI thread per process, whose call timeout the last service made sets) wait up to
        // 10 s, so that a slow answer is not taken for a field that refuses the call.
        patience_ = std::make_unique<pf::linuxdesktop::AtspiAccessibility>(10s);
        const fs::path profile = session()->runFolder() / "firefox-profile";
        fs::create_directories(profile);
        std::ofstream(profile / "user.js") << "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                              "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                              "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                              "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n";
        const fs::path page = session()->runFolder() / "page.html";
        std::ofstream(page) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" << title
                            << "</title></head><body><textarea id=\"t\" rows=\"4\" cols=\"40\" autofocus>" << text
                            << "</textarea></body></html>\n";
        firefox_ = session()->spawn({"env", "GNOME_ACCESSIBILITY=1", "firefox-esr", "--no-remote", "--new-instance", "--profile",
                                     profile.string(), "file://" + page.string()},
                                    "firefox");
        if (firefox_ <= 0) return nullptr;
        // The browser takes seconds to start, more on a loaded machine.
        const bool shown = DesktopSession::waitFor(
            [&] {
                const auto r = session()->run({"xdotool", "search", "--name", title}, {}, 5s);
                return r.status == 0 && !r.out.empty();
            },
            120s);
        if (!shown) return nullptr;
        const bool front = DesktopSession::waitFor(
            [&] {
                const auto r = session()->run({"xdotool", "getactivewindow", "getwindowpid"}, {}, 5s);
                return r.status == 0 && r.out.substr(0, r.out.find('\n')) == std::to_string(firefox_);
            },
            60s);
        if (!front) return nullptr;
        pf::AXElementRef field;
        DesktopSession::waitFor(
            [&] {
                auto v = linux->platform().accessibility->systemWide()->attribute(pf::AX_FOCUSED_UI_ELEMENT);
                if (!v || !std::holds_alternative<pf::AXElementRef>(*v)) return false;
                auto el = std::get<pf::AXElementRef>(*v);
                if (!el || el->attribute(pf::AX_VALUE) != pf::AXValue(text)) return false;
                field = el;
                return true;
            },
            60s);
        return field;
    }
    void TearDown() override {
        AgentAppSuite::TearDown();
        if (firefox_ > 0) session()->stop(firefox_);
    }
    std::string log() const {
        std::ifstream in(Paths::logFile());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    pid_t firefox_ = -1;
    std::unique_ptr<pf::linuxdesktop::AtspiAccessibility> patience_;
};

// Three edits, the first at the caret and two after it: each lands at its own range, or the panel
// reports it as not applied; the field never holds misplaced text under a hidden panel.
TEST_F(BrowserAgentTest, FirefoxTextareaTakesEveryReplaceEditAtItsRange) {
    TALKWEFT_NEED_DESKTOP();
    if (!onPath("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed: this test needs the Debian package firefox-esr";
    startApp(R"({"action":"replace","edits":[{"find":"alpha","replace":"ALPHA"},{"find":"gamma","replace":"GAMMA"},)"
             R"({"find":"delta","replace":"DELTA"}]})");
    auto field = startFirefox("Talkweft replace page", "alpha beta gamma delta");
    ASSERT_TRUE(field) << "Firefox's textarea did not come up with the focus; see the firefox log in " << session()->runFolder();

    controller->run(Mode::agent, "capitalise the Greek letters");
    controller->waitForIdle();
    const std::string expected = "ALPHA beta GAMMA DELTA";
    std::optional<pf::AXValue> now;
    const bool done = DesktopSession::waitFor(
        [&] {
            now = field->attribute(pf::AX_VALUE);
            return now == pf::AXValue(expected);
        },
        20s);
    const std::string seen = now && std::holds_alternative<std::string>(*now) ? std::get<std::string>(*now) : "(unreadable)";
    if (controller->hud.state().kind == HUDState::Kind::hidden) {
        EXPECT_TRUE(done) << "reported applied, yet the field reads \"" << seen << "\"\n" << log();
    } else {
        EXPECT_EQ(controller->hud.state().text.rfind("Couldn't apply ", 0), 0u) << controller->hud.state().text;
    }
    // Firefox takes every edit at its range once its caret is moved to the range first.
    EXPECT_TRUE(done) << "field: \"" << seen << "\"; panel: " << controller->hud.state().text << "\n" << log();
    EXPECT_EQ(controller->hud.state().kind, HUDState::Kind::hidden) << controller->hud.state().text;
}

}  // namespace
}  // namespace desktoptest

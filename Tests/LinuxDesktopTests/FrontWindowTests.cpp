// The window a result is pasted into, on the real desktop: another app's window that comes to the
// front while the user's clipboard is being saved, or between the edits of a replace, gets no
// keystroke and no pasted text; the text goes to the clipboard and the panel says why.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "AgentAppSuite.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "Talkweft/Controller.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace talkweft;

class FrontWindowTest : public AgentAppSuite {
protected:
    static bool waitForLine(const FieldApp& app, const std::string& line) {
        return DesktopSession::waitFor([&] {
            for (const auto& l : app.lines())
                if (l == line) return true;
            return false;
        });
    }
    // The X window a front_takers.py app announced ("window ID"), as text.
    static std::string windowOf(const FieldApp& app) {
        for (const auto& l : app.lines())
            if (l.starts_with("window ")) return l.substr(7);
        return {};
    }
    std::string clipboardText() {
        return session()->run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, {}, 5s).out;
    }

};

// The clipboard's owner brings its own window (with a focused line edit) to the front when the
// save asks it for its data, and answers only once that window is active: the paste that follows
// must not go there.
TEST_F(FrontWindowTest, AWindowThatComesToTheFrontWhileTheClipboardIsSavedGetsNoPaste) {
    TALKWEFT_NEED_DESKTOP();
    struct Row {
        const char* name;
        Mode mode;
        std::string message;
    };
    for (const Row& row : {Row{"dictation", Mode::dictate,
                               "The window changed while transcribing, so the text was copied to the clipboard instead:\n\nhello there"},
                           Row{"agent-insert", Mode::agent,
                               "The window changed while the agent worked, so the result was copied to the clipboard:\n\nhello there"}}) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        startApp(R"({"action":"insert","text":"hello there"})");
        FieldApp owner(*session(), "front_takers.py", {"owner", "Owner " + name, "the user's text"}, name + "-owner");
        ASSERT_TRUE(owner.waitReady());
        FieldApp app(*session(), "gtk_fields.py", {"--title", "Target " + name, "--focus", "entry"}, name + "-target");
        ASSERT_TRUE(app.waitReady());
        ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
        ASSERT_TRUE(app.waitInFront());
        ASSERT_TRUE(waitForLine(owner, "armed"));

        controller->run(row.mode, "hello there");
        controller->waitForIdle();
        EXPECT_EQ(controller->hud.state(), HUDState::error(row.message));
        EXPECT_EQ(clipboardText(), "hello there");
        EXPECT_TRUE(owner.waitInFront()) << "the owner's window came to the front";
        EXPECT_EQ(owner.lastText("line"), std::nullopt) << "the window that came to the front got the paste";
        EXPECT_EQ(app.lastText("entry"), std::nullopt);
    }
}

// The field's app brings another app's window to the front when the first edit changes its text:
// the later edits neither reach that window nor the field the user has left.
TEST_F(FrontWindowTest, AReplaceStopsWhenAnotherWindowComesToTheFrontAfterTheFirstEdit) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"},{"find":"three","replace":"3"}]})");
    FieldApp other(*session(), "front_takers.py", {"window", "Elsewhere"}, "elsewhere");
    ASSERT_TRUE(other.waitReady());
    const std::string otherWindow = windowOf(other);
    ASSERT_FALSE(otherWindow.empty());
    FieldApp app(*session(), "front_takers.py", {"field", "Edits", "one two three", otherWindow}, "edits");
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
    ASSERT_TRUE(app.waitInFront());

    controller->run(Mode::agent, "number them");
    controller->waitForIdle();
    EXPECT_EQ(controller->hud.state(), HUDState::error("Couldn't apply 2 of 3 edits in this field. The replacement text was "
                                                       "copied to the clipboard:\n\n2\n\n3"));
    EXPECT_EQ(clipboardText(), "2\n\n3");
    EXPECT_EQ(app.lastText("plain"), "1 two three");
    EXPECT_TRUE(other.waitInFront()) << "the field was focused again and its window pulled back to the front";
    EXPECT_EQ(other.lastText("line"), std::nullopt) << "an edit was pasted into the window that came to the front";
}

}  // namespace
}  // namespace desktoptest

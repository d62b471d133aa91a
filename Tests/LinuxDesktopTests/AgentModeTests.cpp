// Agent mode end to end on the real desktop: the application's controller on the Linux desktop
// (X11 and AT-SPI) runs the fake agent executable on real GTK and Qt fields; its replace edits are
// selected through AT-SPI and pasted through the X11 clipboard and a synthesized Ctrl+V.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "AgentAppSuite.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "Talkweft/ContextReader.hpp"
#include "Talkweft/Controller.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace talkweft;

class AgentModeTest : public AgentAppSuite {
protected:
    std::string clipboardText() {
        return session()->run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, {}, 5s).out;
    }
    static bool printed(const FieldApp& app, const std::string& line) {
        return DesktopSession::waitFor([&] {
            for (const auto& l : app.lines())
                if (l == line) return true;
            return false;
        });
    }
};

// "Café ☕ 👩‍💻 née⏎fin ☕": UTF-16 offsets and code points differ from the first emoji on.
const std::string AGENT_TEXT = "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB n\xC3\xA9" "e\nfin";

struct AgentCase {
    const char* name;
    const char* script;
    const char* field;
    const char* appId;  // the window class (GTK capitalises the program name)
};

TEST_F(AgentModeTest, ReplaceEditsLandInsideRealFieldsAndTheContextIsWhatTheFieldHolds) {
    TALKWEFT_NEED_DESKTOP();
    // "née" -> "born", the last "fin" -> "fín 🎉": both after the emoji, so offsets must be converted.
    startApp(R"({"action":"replace","edits":[{"find":"n\u00e9e","replace":"born"},{"find":"fin","replace":"f\u00edn \ud83c\udf89"}]})");
    const std::string expected = "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB born\nf\xC3\xADn \xF0\x9F\x8E\x89";
    for (const AgentCase& c : {AgentCase{"qt-agent", "qt_fields.py", "plain", "talkweft-qt-fields"},
                               AgentCase{"gtk-agent", "gtk_fields.py", "view", "Talkweft-gtk-fields"}}) {
        SCOPED_TRACE(c.name);
        const std::string title = std::string("Agent ") + c.name;
        FieldApp app(*session(), c.script, {"--title", title, std::string("--") + c.field, AGENT_TEXT, "--focus", c.field, "--select", "2", "3"}, c.name);
        ASSERT_TRUE(app.waitReady());
        ASSERT_TRUE(waitForFocus(*linux->platform().accessibility, app.pid()));
        ASSERT_TRUE(app.waitInFront());

        auto cap = ContextReader::capture();
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->ctx.pid, app.pid());
        EXPECT_EQ(cap->ctx.bundleID, c.appId);
        EXPECT_EQ(cap->ctx.windowTitle, title);
        EXPECT_EQ(cap->ctx.fieldText, AGENT_TEXT);
        EXPECT_EQ(cap->ctx.selection, (UTF16Range{2, 3}));
        EXPECT_EQ(cap->ctx.selectedText, "f\xC3\xA9 ");
        EXPECT_FALSE(cap->secure);

        controller->run(Mode::agent, "tidy this up");
        controller->waitForIdle();
        EXPECT_TRUE(app.waitForText(c.field, expected)) << app.lastText(c.field).value_or("(no change)");
    }
}

TEST_F(AgentModeTest, PasswordFieldIsSecureAndNothingOfItIsKept) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"insert","text":"x"})");
    const std::string secret = "s3cret-hunter2";
    FieldApp app(*session(), "gtk_fields.py", {"--title", "Sign in", "--password", secret, "--focus", "password"}, "gtk-secret");
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitForFocus(*linux->platform().accessibility, app.pid()));
    ASSERT_TRUE(app.waitInFront());
    auto cap = ContextReader::capture();
    ASSERT_TRUE(cap);
    EXPECT_TRUE(cap->secure);
    EXPECT_EQ(cap->ctx.fieldText, std::nullopt);

    controller->run(Mode::agent, "log me in");
    controller->waitForIdle();
    // Nothing under the session's home (log, history, settings) nor the history folder holds it.
    for (const fs::path& root : {session()->runFolder() / "home", session()->runFolder() / "History"}) {
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(all.find(secret), std::string::npos) << entry.path();
        }
    }
}

// The field's app takes the clipboard with its own text when the paste key comes, instead of
// reading ours: the agent's text reaches neither the field nor the clipboard, and the user is told.
TEST_F(AgentModeTest, AnInsertWithWorkOutsideTheFieldTellsOnTheDonePanelThatItsTextWasTakenUnread) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"insert","text":"hello","external":["Sent mail"]})");
    FieldApp app(*session(), "qt_fields.py", {"--title", "Grabs on insert", "--focus", "line", "--grab-on-paste", "theirs"}, "grab-insert");
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
    ASSERT_TRUE(app.waitInFront());

    controller->run(Mode::agent, "say hello");
    controller->waitForIdle();
    const HUDState done = HUDState::reply("Done outside this field:\n\u2022 Sent mail");
    ASSERT_TRUE(printed(app, "grabbed"));
    linux->loop().setRunUntilLimit(30s);
    ASSERT_TRUE(linux->loop().runUntil([&] { return controller->hud.state() != done; })) << controller->hud.state().text;
    EXPECT_EQ(controller->hud.state(),
              HUDState::reply("Done outside this field:\n\u2022 Sent mail\n\nAnother app took the clipboard before the field read the "
                              "result, so it wasn't pasted:\n\nhello"));
    EXPECT_EQ(clipboardText(), "theirs");
    EXPECT_EQ(app.lastText("line"), std::nullopt);
}

// The same app in a replace: the edit did not arrive, so it is reported with its text on the
// clipboard and recorded as not applied.
TEST_F(AgentModeTest, AReplaceEditWhoseTextWasTakenUnreadIsReportedAsNotApplied) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"replace","edits":[{"find":"one","replace":"1"}]})");
    FieldApp app(*session(), "qt_fields.py", {"--title", "Grabs on replace", "--plain", "one two", "--grab-on-paste", "theirs"},
                 "grab-replace");
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
    ASSERT_TRUE(app.waitInFront());
    auto cap = ContextReader::capture();
    ASSERT_TRUE(cap);

    controller->run(Mode::agent, "number it");
    controller->waitForIdle();
    EXPECT_TRUE(printed(app, "grabbed"));
    EXPECT_EQ(controller->hud.state(), HUDState::error("Couldn't apply 1 of 1 edits in this field. The replacement text was "
                                                       "copied to the clipboard:\n\n1"));
    EXPECT_EQ(clipboardText(), "1");
    EXPECT_EQ(app.lastText("plain"), std::nullopt);
    const auto history = controller->store.recent(calcContextKey(cap->ctx), 5);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].applied);
}

// An entry that reports the selection as set yet pastes at its start and keeps the selected text:
// the replacement shows beside the found text, which is no applied edit.
TEST_F(AgentModeTest, AReplaceEditPastedBesideTheFoundTextIsReportedAsNotApplied) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"replace","edits":[{"find":"beta","replace":"BETA"}]})");
    FieldApp app(*session(), "gtk_fields.py",
                 {"--title", "Pastes beside", "--entry", "alpha beta gamma", "--paste-at-selection-start"}, "beside");
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app.pid()));
    ASSERT_TRUE(app.waitInFront());
    auto cap = ContextReader::capture();
    ASSERT_TRUE(cap);

    controller->run(Mode::agent, "shout beta");
    controller->waitForIdle();
    EXPECT_TRUE(app.waitForText("entry", "alpha BETAbeta gamma")) << app.lastText("entry").value_or("(no change)");
    EXPECT_EQ(controller->hud.state(), HUDState::error("Couldn't apply 1 of 1 edits in this field. The replacement text was "
                                                       "copied to the clipboard:\n\nBETA"));
    EXPECT_EQ(clipboardText(), "BETA");
    const auto history = controller->store.recent(calcContextKey(cap->ctx), 5);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_FALSE(history[0].applied);
}

}  // namespace
}  // namespace desktoptest

#include "CycleFixture.hpp"

#include <signal.h>

#include <thread>

#include "TalkweftCore/ClaudeCLIAgent.hpp"
#include "TalkweftCore/Prompt.hpp"

using namespace talkweft;
using namespace talkweft::cycletest;
using K = HUDState::Kind;

namespace {
std::string answer(const std::string& result) {
    return R"({"type":"result","is_error":false,"structured_output":)" + result + "}";
}
}  // namespace

TEST_F(CycleTest, AgentByUpgradeInsertsTheAnswer) {
    LogTail log;
    transcriber->text = "greet them";
    desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
    desktop.keyboard().sendFlags(flags({ModKey::rightOption, ModKey::rightCommand}));
    EXPECT_EQ(controller->hud.state(), HUDState::listening(Mode::agent, false));
    audio.playTone(1.0, 0.3f);
    desktop.loop().advance(platform::seconds(1.0));
    desktop.keyboard().sendFlags(0);
    desktop.loop().runPending();
    controller->waitForIdle();
    EXPECT_EQ(field->text(), "Hellohi");
    EXPECT_EQ(sounds.played, (std::vector<std::string>{"begin_record", "Pop", "Bottle"}));
    EXPECT_TRUE(log.contains("mode=agent"));
    EXPECT_TRUE(log.contains("agent: Claude Code app=com.example.editor subject=window:notes.txt field=5 full=true"));
    EXPECT_TRUE(log.contains("agent: insert in "));
    std::ifstream args(tmp / "args.txt");
    std::string all((std::istreambuf_iterator<char>(args)), {});
    EXPECT_NE(all.find("greet them"), std::string::npos) << "the instruction reaches the agent";
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].mode, Mode::agent);
    EXPECT_TRUE(h[0].applied);
}

TEST_F(CycleTest, AgentReplaceAppliesEditsAndReportsFailures) {
    field->setText("one two three");
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"zzz","replace":"9"},{"find":"three","replace":"3"}]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    controller->waitForIdle();
    EXPECT_EQ(field->text(), "1 two 3");
    EXPECT_EQ(desktop.pasteboard().plainText(), "9") << "only the failed edit's text stays on the pasteboard";
    EXPECT_EQ(controller->hud.state(), HUDState::error("Couldn't apply 1 of 3 edits in this field. The replacement text was "
                                                       "copied to the clipboard:\n\n9"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

// A window that comes to the front after the first edit stops the replace there: the later edits
// neither focus the field again (which would pull the user back) nor reach the new front window.
TEST_F(CycleTest, AReplaceStopsOnceAnotherWindowComesToTheFront) {
    auto otherField = std::make_shared<platform::headless::TextField>("Other");
    other->addWindow("other")->addChild(otherField);
    other->focus(otherField);
    field->setText("one two three");
    field->onRead = [&](std::string_view) {
        if (field->text() != "one two three" && desktop.platform().workspace->frontmostApplication()->pid == EDITOR)
            desktop.activate(OTHER);
    };
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"},{"find":"three","replace":"3"}]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    field->onRead = nullptr;
    EXPECT_EQ(field->text(), "1 two three");
    EXPECT_EQ(otherField->text(), "Other");
    int focused = 0;
    for (const auto& [name, value] : field->writes) focused += name == platform::AX_FOCUSED;
    EXPECT_EQ(focused, 1) << "the field was focused again after the user left it";
    EXPECT_EQ(desktop.pasteboard().plainText(), "2\n\n3");
    EXPECT_EQ(controller->hud.state(), HUDState::error("Couldn't apply 2 of 3 edits in this field. The replacement text was "
                                                       "copied to the clipboard:\n\n2\n\n3"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

TEST_F(CycleTest, AgentReplyAndExternalWorkAreShown) {
    setAgentAnswer(answer(R"({"action":"reply","external":["Filed a ticket"]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    desktop.loop().runUntil([&] { return controller->hud.state().kind == K::thinking; });
    EXPECT_EQ(panel.content.text, "Working… 0s · Esc cancels");
    EXPECT_EQ(panel.content.detail, "“world”");
    controller->waitForIdle();
    EXPECT_EQ(controller->hud.state(), HUDState::reply("(no message)\n\nDone outside this field:\n• Filed a ticket"));
    EXPECT_EQ(panel.content.kind, platform::PanelContent::Kind::message);
    EXPECT_FALSE(panel.ignoresMouse);
    panel.clickCopy();
    EXPECT_EQ(desktop.pasteboard().plainText(), "(no message)\n\nDone outside this field:\n• Filed a ticket");
    desktop.keyboard().sendKeyDown(platform::KEY_ESCAPE);
    desktop.loop().runPending();
    EXPECT_EQ(controller->hud.state().kind, K::hidden);

    // An insert that could not be applied ends on the external work; its text is on the clipboard.
    setAgentAnswer(answer(R"({"action":"insert","text":"x","external":["Sent mail"]})"));
    transcriber->open = false;
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    desktop.loop().runPending();
    desktop.activate(OTHER);
    transcriber->release();
    controller->waitForIdle();
    EXPECT_EQ(desktop.pasteboard().plainText(), "x");
    EXPECT_EQ(controller->hud.state(), HUDState::reply("Done outside this field:\n• Sent mail"));
}

TEST_F(CycleTest, FailedReplaceWithExternalWorkEndsOnTheDonePanel) {
    field->setText("one");
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"zzz","replace":"9"}],"external":["Sent mail"]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_EQ(desktop.pasteboard().plainText(), "9");
    EXPECT_EQ(controller->hud.state(), HUDState::reply("Done outside this field:\n• Sent mail"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

TEST_F(CycleTest, AReplaceWhoseEditsAllApplyHidesThePanelAndKeepsThePasteboard) {
    desktop.pasteboard().setItems({{{std::string(platform::PASTEBOARD_PLAIN_TEXT), std::string("mine")}}});
    field->setText("one two three");
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"three","replace":"3"}]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_EQ(field->text(), "1 two 3");
    EXPECT_EQ(controller->hud.state().kind, K::hidden);
    EXPECT_EQ(desktop.pasteboard().plainText(), "mine");
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].applied);
    EXPECT_EQ(h[0].edits.size(), 2u);
}

TEST_F(CycleTest, AnInsertWhosePasteFailsLeavesTheAnswerOnThePasteboard) {
    desktop.pasteboard().setItems({{{std::string(platform::PASTEBOARD_PLAIN_TEXT), std::string("mine")}}});
    setAgentAnswer(answer(R"({"action":"insert","text":" there"})"));
    desktop.keyboard().canCreateEvents = false;
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();  // long past the moment a paste gives the user's pasteboard back
    EXPECT_EQ(field->text(), "Hello");
    EXPECT_EQ(desktop.pasteboard().plainText(), " there");
    EXPECT_EQ(controller->hud.state(),
              HUDState::error("Couldn't paste into the field, so the result was copied to the clipboard:\n\n there"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

TEST_F(CycleTest, EscCancelsTheAgentAndTimeoutsShowAnError) {
    setAgentAnswer(answer(R"({"action":"insert","text":"late"})"), 30);
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    desktop.loop().runPending();
    // Wait until the agent runs (the panel shows the working counter).
    desktop.loop().runUntil([&] { return controller->hud.state().kind == K::thinking; });
    desktop.keyboard().sendKeyDown(platform::KEY_ESCAPE);
    EXPECT_EQ(controller->hud.state(), HUDState::note("Cancelled"));
    controller->waitForIdle();
    EXPECT_EQ(field->text(), "Hello");

    settingsStore->update([](Settings& s) { s.claude.timeout = 0.3; });
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    controller->waitForIdle();
    EXPECT_EQ(controller->hud.state().kind, K::error);
    EXPECT_NE(controller->hud.state().text.find("timed out"), std::string::npos) << controller->hud.state().text;
}

// A URL command's capture replaces the stored one also while a recording runs: the release then
// types where the command was captured.
TEST_F(CycleTest, URLRunDuringARecordingGivesItsCaptureToTheRelease) {
    desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
    audio.playTone(1.0, 0.3f);
    desktop.activate(OTHER);
    auto otherWindow = other->addWindow("other");
    auto otherField = std::make_shared<platform::headless::TextField>("Other");
    otherWindow->addChild(otherField);
    other->focus(otherField);
    controller->run(Mode::dictate, "typed");
    controller->waitForIdle();
    EXPECT_EQ(otherField->text(), "Other typed");
    desktop.loop().advance(platform::seconds(1.0));
    desktop.keyboard().sendFlags(0);
    controller->waitForIdle();
    EXPECT_EQ(otherField->text(), "Other typed world") << "the release uses the command's capture";
    EXPECT_EQ(field->text(), "Hello");
}

TEST_F(CycleTest, ReleaseDuringAURLCommandReplacesAndCancelsIt) {
    LogTail log;
    setAgentAnswer(answer(R"({"action":"insert","text":" late"})"), 30);
    desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
    audio.playTone(1.0, 0.3f);
    controller->run(Mode::agent, "take your time");
    desktop.loop().runUntil([&] { return controller->hud.state().kind == K::thinking; });
    desktop.loop().advance(platform::seconds(1.0));
    desktop.keyboard().sendFlags(0);
    auto start = std::chrono::steady_clock::now();
    controller->waitForIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the agent was stopped";
    EXPECT_EQ(field->text(), "Hello world") << "only the recording's text arrives";
    EXPECT_EQ(controller->hud.state().kind, K::hidden);
    EXPECT_EQ(log.count("url: running command cancelled, replaced by the released recording"), 1) << log.text();
}

TEST_F(CycleTest, ForgetReportsWhatHappened) {
    hold({ModKey::rightOption}, 1.0);
    settle();
    auto cap = ContextReader::capture();
    ASSERT_TRUE(cap);
    auto r = controller->forget(*cap);
    EXPECT_EQ(r.kind, ForgetResult::Kind::cleared);
    EXPECT_EQ(r.subject, "window:notes.txt");
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(controller->forget(*cap).kind, ForgetResult::Kind::nothing);
}

TEST_F(CycleTest, UpgradeTakesOneScreenshotAndDictationOffStillAllowsTheAgent) {
    settingsStore->update([](Settings& s) {
        s.captureScreenshot = true;
        s.dictationEnabled = false;
    });
    auto pngs = [] {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Paths::screenshots(), ec)) n += e.path().extension() == ".png";
        return n;
    };
    std::size_t before = pngs();
    platform::headless::HeadlessScreen::Window w;
    w.info = {EDITOR, 0, 7, {0, 0, 40, 30}};
    desktop.screen().setWindows({w});

    hold({ModKey::rightOption}, 1.0);  // dictation is off: recorded, both cues, then dropped
    settle();
    EXPECT_EQ(transcriber->calls, 0);
    EXPECT_EQ(sounds.played, (std::vector<std::string>{"begin_record", "Bottle"}));

    desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
    desktop.keyboard().sendFlags(flags({ModKey::rightOption, ModKey::rightCommand}));
    desktop.keyboard().sendFlags(flags({ModKey::rightOption}));
    desktop.keyboard().sendFlags(flags({ModKey::rightOption, ModKey::rightCommand}));
    audio.playTone(1.0, 0.3f);
    desktop.loop().advance(platform::seconds(1.0));
    desktop.keyboard().sendFlags(0);
    controller->waitForIdle();
    EXPECT_EQ(field->text(), "Hellohi") << "the upgraded recording is processed";
    std::ifstream args(tmp / "args.txt");
    std::string all((std::istreambuf_iterator<char>(args)), {});
    EXPECT_NE(all.find("--add-dir"), std::string::npos) << "the screenshot's folder is given to the agent";
    EXPECT_EQ(pngs() - before, 1u) << "one screenshot per recording";
}

TEST_F(CycleTest, AgentRequestCarriesHistoryStandingInstructionsAndSelection) {
    settingsStore->update([](Settings& s) {
        s.historyLimit = 1;
        s.agentInstructions = "Answer in French.";
    });
    transcriber->text = "first";
    hold({ModKey::rightOption}, 1.0);
    settle();
    transcriber->text = "second";
    hold({ModKey::rightOption}, 1.0);
    settle();
    ASSERT_EQ(history().size(), 2u);

    field->setText("one two three");
    field->setSelection({4, 3});
    setAgentAnswer(answer(R"({"action":"reply","message":"ok"})"));
    transcriber->text = "shorten it";
    desktop.keyboard().sendFlags(flags({ModKey::rightOption, ModKey::rightCommand}));
    EXPECT_EQ(controller->hud.state(), HUDState::listening(Mode::agent, true)) << "a selection scopes the request";
    audio.playTone(1.0, 0.3f);
    desktop.loop().advance(platform::seconds(1.0));
    desktop.keyboard().sendFlags(0);
    settle();
    auto readArgs = [&] {
        std::ifstream in(tmp / "args.txt");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    std::string args = readArgs();
    EXPECT_NE(args.find("Answer in French."), std::string::npos);
    fs::path dir = controller->store.calcDir({desktop.userName, "com.example.editor", "window:notes.txt"});
    EXPECT_NE(args.find("(git repo with full history: " + dir.string() + "):"), std::string::npos) << args;
    EXPECT_NE(args.find("\"second\""), std::string::npos) << "the newest entry is within the limit";
    EXPECT_EQ(args.find("\"first\""), std::string::npos) << "older entries are beyond the limit";
    auto h = history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[2].replaced, "two");
    EXPECT_EQ(h[2].message, "ok");
    EXPECT_FALSE(h[2].applied) << "a reply does not reach the field";

    // An app whose history is not kept: the agent is told so and nothing is recorded.
    settingsStore->update([](Settings& s) { s.noHistoryApps.push_back("com.example.editor"); });
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_NE(readArgs().find("History: not kept for this context."), std::string::npos);
    hold({ModKey::rightOption}, 1.0);
    settle();
    EXPECT_EQ(history().size(), 3u);
}

namespace {
// A screen whose window captures wait until the test lets them through.
class GatedScreen : public platform::headless::HeadlessScreen {
public:
    std::optional<platform::Image> captureWindow(std::uint32_t number) override {
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return open_; });
        }
        return HeadlessScreen::captureWindow(number);
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};
}  // namespace

TEST_F(CycleTest, TheAgentsLoggedTimeIncludesTheScreenshotWait) {
    GatedScreen screen;
    desktop.platform().screen = &screen;
    platform::headless::HeadlessScreen::Window w;
    w.info = {EDITOR, 0, 7, {0, 0, 40, 30}};
    screen.setWindows({w});
    settingsStore->update([](Settings& s) { s.captureScreenshot = true; });
    LogTail log;
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    desktop.loop().runUntil([&] { return controller->hud.state().kind == K::thinking; });
    desktop.loop().advance(platform::seconds(4.0));  // the screenshot is still being taken
    screen.open();
    controller->waitForIdle();
    desktop.platform().screen = &desktop.screen();
    EXPECT_EQ(field->text(), "Hellohi");
    EXPECT_TRUE(log.contains("agent: insert in 4.0s")) << log.text();
}

TEST_F(CycleTest, AnAppliedInsertWithExternalWorkEndsOnTheDonePanel) {
    LogTail log;
    setAgentAnswer(answer(R"({"action":"insert","text":" there","external":["Sent mail","Booked a room"]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_EQ(field->text(), "Hello there");
    EXPECT_EQ(controller->hud.state(), HUDState::reply("Done outside this field:\n• Sent mail\n• Booked a room"));
    EXPECT_TRUE(log.contains("agent external: Sent mail | Booked a room"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].applied);
    EXPECT_EQ(h[0].external, (std::vector<std::string>{"Sent mail", "Booked a room"}));
}

// However long, the agent's error and the work it reports outside the field reach the log whole.
TEST_F(CycleTest, AgentErrorsAndExternalWorkAreLoggedWhole) {
    LogTail log;
    const std::string external(6000, 'e');
    setAgentAnswer(answer(R"({"action":"insert","text":" there","external":["Sent mail",")" + external + R"("]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_TRUE(log.contains("agent external: Sent mail | " + external + "\n")) << log.text().size();

    const std::string failure = "quota reached: " + std::string(6000, 'q');
    setAgentAnswer(R"({"type":"result","is_error":true,"result":")" + failure + R"("})");
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_EQ(controller->hud.state().kind, K::error);
    EXPECT_TRUE(log.contains("agent error: Agent failed: " + failure + "\n")) << log.count("agent error: ");
}

TEST_F(CycleTest, AReplaceAfterTheAppLostTheFrontFailsEveryEdit) {
    field->setText("one two");
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}]})"));
    transcriber->open = false;
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    desktop.loop().runPending();
    desktop.activate(OTHER);
    transcriber->release();
    settle();
    EXPECT_EQ(field->text(), "one two");
    EXPECT_EQ(desktop.pasteboard().plainText(), "1\n\n2");
    EXPECT_EQ(controller->hud.state(), HUDState::error("Couldn't apply 2 of 2 edits in this field. The replacement text was "
                                                       "copied to the clipboard:\n\n1\n\n2"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

// An app whose class, name and title are megabytes long (any X client sets them, and they become
// the app id when no desktop entry matches) still gets its agent run and its history, and leaves
// bounded lines in the log.
TEST_F(CycleTest, AnAppWithMegabyteNamesStillRunsTheAgentAndKeepsItsHistory) {
    const std::string id(4 << 20, 'k'), title(4 << 20, 't');
    // Megabytes through the whole cycle take a sanitizer's build tens of seconds, the more on a
    // loaded machine: the cycle is waited for as long as it runs.
    desktop.loop().setRunUntilLimit(std::chrono::minutes(3));
    auto big = desktop.addApp(300, id, std::string(4 << 20, 'n'));
    auto window = big->addWindow(title);
    auto bigField = std::make_shared<platform::headless::TextField>("Hello");
    window->addChild(bigField);
    big->focus(bigField);
    desktop.activate(300);
    LogTail log;
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_EQ(bigField->text(), "Hellohi");
    EXPECT_EQ(controller->hud.state(), HUDState::hidden());
    std::ifstream args(tmp / "args.txt");
    const std::string all((std::istreambuf_iterator<char>(args)), {});
    EXPECT_LT(all.size(), MAX_PROMPT_ARGUMENT_BYTES);
    EXPECT_NE(all.find("- Window: " + std::string(MAX_NAME_CHARS, 't') + "[\u2026truncated]\n"), std::string::npos);
    EXPECT_EQ(history(id, "window:" + title).size(), 1u);
    const std::string logged = log.text();
    EXPECT_NE(logged.find("agent: Claude Code app=kkkk"), std::string::npos);
    std::size_t longest = 0;
    for (std::size_t at = 0, end; at < logged.size(); at = end + 1) {
        end = logged.find('\n', at);
        if (end == std::string::npos) end = logged.size();
        longest = std::max(longest, end - at);
    }
    EXPECT_LT(longest, Log::MAX_TEXT_BYTES + 100);
}

// An insert that also did work outside the field ends on the done panel; a paste that went wrong
// after its keystroke is told there as a further paragraph, unless a newer panel shows by then.
TEST_F(CycleTest, AnInsertWithExternalWorkTellsALaterPasteProblemOnTheDonePanel) {
    const std::string text(platform::PASTEBOARD_PLAIN_TEXT);
    const std::string done = "Done outside this field:\n• Sent mail";
    const struct {
        const char* name;
        bool takenOver;  // another app takes the clipboard before the field read the result
        bool read;       // the field reads the result
        bool savesWhole;
        std::optional<HUDState> newer;  // a panel shown after the request ended
        HUDState after;
    } cases[] = {
        {"taken before read", true, false, true, std::nullopt,
         HUDState::reply(done + "\n\nAnother app took the clipboard before the field read the result, so it wasn't pasted:\n\n there")},
        {"never read by the field", false, false, true, std::nullopt,
         HUDState::reply(done + "\n\nThe field didn't read the result from the clipboard, so it wasn't pasted:\n\n there")},
        {"not kept", false, true, false, std::nullopt,
         HUDState::reply(done + "\n\nThe clipboard could not be kept, so it now holds the pasted result.")},
        {"a newer panel", true, false, true, HUDState::error("newer"), HUDState::error("newer")},
    };
    setAgentAnswer(answer(R"({"action":"insert","text":" there","external":["Sent mail"]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.pasteboard().setItems({{{text, std::string("mine")}}});
        desktop.pasteboard().reportsFetched = c.read;
        desktop.pasteboard().savesWhole = c.savesWhole;
        hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
        controller->waitForIdle();
        EXPECT_EQ(controller->hud.state(), HUDState::reply(done));
        if (c.newer) controller->hud.show(*c.newer);
        if (c.takenOver) desktop.pasteboard().takeOver({{{text, std::string("theirs")}}});
        settle();
        desktop.loop().advance(platform::seconds(2));  // past the restore's wait for the field to read
        EXPECT_EQ(controller->hud.state(), c.after);
        controller->hud.hide(0);
    }
}

// An insert with work outside the field whose text another app took off the clipboard before the
// keystroke: the result is in neither the field nor the clipboard, so the done panel carries it.
TEST_F(CycleTest, AnInsertWithExternalWorkWhoseTextWasTakenBeforeTheKeystrokeShowsItOnTheDonePanel) {
    const std::vector<platform::headless::HeadlessPasteboard::Item> theirs = {{{std::string(platform::PASTEBOARD_PLAIN_TEXT), std::string("theirs")}}};
    desktop.pasteboard().takenOnWrite = theirs;
    const std::string before = field->text();
    setAgentAnswer(answer(R"({"action":"insert","text":" there","external":["Sent mail"]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    settle();
    EXPECT_EQ(field->text(), before);
    EXPECT_EQ(desktop.pasteboard().items(), theirs);
    EXPECT_EQ(controller->hud.state(),
              HUDState::reply("Done outside this field:\n• Sent mail\n\nAnother app took the clipboard before the field read the "
                              "result, so it wasn't pasted:\n\n there"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

// Esc while a replace waits for its last edit's outcome ends only that wait: every edit has been
// tried, and the replace reports (and records) as it would have, not "Cancelled".
TEST_F(CycleTest, EscWhileAReplaceWaitsForItsLastOutcomeChangesNothingItReports) {
    field->setText("one two");
    desktop.pasteboard().reportsFetched = false;  // the restore waits for the field to read
    bool pressed = false;
    field->onRead = [&](std::string_view) {
        if (pressed || field->text() != "1 two") return;
        pressed = true;
        desktop.loop().addTimer(platform::seconds(0.8), [&] { desktop.keyboard().sendKeyDown(platform::KEY_ESCAPE); });
    };
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"zzz","replace":"9"}]})"));
    hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
    controller->waitForIdle();
    field->onRead = nullptr;
    EXPECT_TRUE(pressed);
    EXPECT_EQ(field->text(), "1 two");
    EXPECT_EQ(controller->hud.state(),
              HUDState::error("Couldn't apply 1 of 2 edits in this field. The replacement text was copied to the clipboard:\n\n9"));
    settle();
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].applied);
}

// The end without the main loop (the X server gone, the toolkit ending the process): a running
// agent is ended with its whole process tree, and a dictation's record still waiting for its field
// read is written without it.
TEST_F(CycleTest, TheEndWithoutTheMainLoopEndsTheAgentAndWritesTheWaitingRecord) {
    controller->run(Mode::dictate, "typed");
    ASSERT_TRUE(desktop.loop().runUntil([&] { return !controller->isBusy(); }));
    ASSERT_EQ(field->text(), "Hello typed");
    const fs::path pids = tmp / "agent.pids";
    const fs::path agent = tmp / "long-agent";
    std::ofstream(agent) << "#!/bin/sh\nsleep 30 &\necho $$ $! > '" << pids.string() << ".new'\nmv '" << pids.string() << ".new' '"
                         << pids.string() << "'\nwait\n";
    fs::permissions(agent, fs::perms::owner_all);
    settingsStore->update([&](Settings& s) { s.claude.path = agent.string(); });
    controller->run(Mode::agent, "take your time");
    ASSERT_TRUE(desktop.loop().runUntil([&] { return fs::exists(pids); }));
    pid_t shell = 0, child = 0;
    std::ifstream(pids) >> shell >> child;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);

    controller->end({}, false, std::chrono::seconds(20));
    const auto ended = [](pid_t pid) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string skip, state;
        std::getline(stat, skip, ')');
        stat >> state;
        return state.empty() || state == "Z";
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(ended(shell) && ended(child)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended(shell)) << "the agent's shell still runs";
    EXPECT_TRUE(ended(child)) << "the agent's child still runs";
    for (const pid_t pid : {shell, child})
        if (!ended(pid)) ::kill(pid, SIGKILL);
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].instruction, "typed");
    const fs::path dir = controller->store.calcDir({desktop.userName, "com.example.editor", "window:notes.txt"});
    std::ifstream stored(dir / "text.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), "Hello") << "the field was read";
}

// The end with the main loop lets a dictation's record read the field first; a second quit (one
// that comes while the end waits) waits no longer, and the record is written without the read.
TEST_F(CycleTest, TheEndWithTheMainLoopReadsTheFieldUnlessASecondQuitCame) {
    for (const bool quitAgain : {false, true}) {
        SCOPED_TRACE(quitAgain ? "a second quit" : "one quit");
        newController();
        field->setText("Hello");
        controller->run(Mode::dictate, "typed");
        ASSERT_TRUE(desktop.loop().runUntil([&] { return !controller->isBusy(); }));
        ASSERT_EQ(field->text(), "Hello typed");
        const std::size_t before = history().size();
        if (quitAgain) desktop.loop().quit();
        controller->end({}, true, std::chrono::seconds(20));
        if (quitAgain) desktop.loop().run();  // returns at once: the quit is the main loop's
        controller->waitForIdle();
        auto h = history();
        ASSERT_EQ(h.size(), before + 1);
        EXPECT_EQ(h.back().instruction, "typed");
        const fs::path dir = controller->store.calcDir({desktop.userName, "com.example.editor", "window:notes.txt"});
        std::ifstream stored(dir / "text.txt");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), quitAgain ? "Hello" : "Hello typed");
    }
}

// Esc or a quit once the first edit of a replace is in the field: the later edits are not tried
// and nothing is copied, so the user's clipboard comes back as it was; the edit made is recorded.
TEST_F(CycleTest, EscOrAQuitAfterTheFirstEditOfAReplaceLeavesTheUsersClipboard) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "Esc");
        desktop.pasteboard().setItems({{{std::string(platform::PASTEBOARD_PLAIN_TEXT), std::string("mine")}}});
        field->setText("one two");
        bool stopped = false;
        field->onRead = [&](std::string_view) {
            if (stopped || field->text() != "1 two") return;
            stopped = true;
            if (quit) desktop.loop().quit();
            else desktop.keyboard().sendKeyDown(platform::KEY_ESCAPE);
        };
        setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}]})"));
        const std::size_t before = history().size();
        hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
        controller->waitForIdle();
        if (quit) desktop.loop().run();  // returns at once: the quit is the main loop's
        settle();
        field->onRead = nullptr;
        EXPECT_TRUE(stopped);
        EXPECT_EQ(field->text(), "1 two");
        EXPECT_EQ(desktop.pasteboard().plainText(), "mine");
        EXPECT_NE(controller->hud.state().kind, K::error) << controller->hud.state().text;
        EXPECT_EQ(history().size(), before + 1);
    }
}

// A replace counts an edit whose text another app took off the clipboard before the field read it
// as not applied (told when the next edit is pasted, or by the last edit's restore), and its
// text goes to the clipboard with the others that failed.
TEST_F(CycleTest, AReplaceEditWhoseTextWasTakenBeforeItWasReadIsNotApplied) {
    const std::string text(platform::PASTEBOARD_PLAIN_TEXT);
    const struct {
        const char* name;
        const char* edits;
        const char* takenAfter;  // the field's text once the edit whose text is taken was pasted
        HUDState after;
    } cases[] = {
        {"the first of two", R"([{"find":"one","replace":"1"},{"find":"two","replace":"2"}])", "1 two",
         HUDState::error("Couldn't apply 1 of 2 edits in this field. The replacement text was copied to the clipboard:\n\n1")},
        {"the last", R"([{"find":"one","replace":"1"}])", "1 two",
         HUDState::error("Couldn't apply 1 of 1 edits in this field. The replacement text was copied to the clipboard:\n\n1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->setText("one two");
        desktop.pasteboard().reportsFetched = false;
        bool taken = false;
        field->onRead = [&](std::string_view) {
            if (!taken && field->text() == c.takenAfter) {
                taken = true;
                desktop.pasteboard().takeOver({{{text, std::string("theirs")}}});
            } else if (taken && field->text() != c.takenAfter) {
                desktop.pasteboard().reportsFetched = true;  // a later edit was read by the field
            }
        };
        setAgentAnswer(answer(std::string(R"({"action":"replace","edits":)") + c.edits + "}"));
        const std::size_t before = history().size();
        hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
        settle();
        field->onRead = nullptr;
        EXPECT_TRUE(taken);
        EXPECT_EQ(controller->hud.state(), c.after);
        EXPECT_EQ(desktop.pasteboard().plainText(), "1");
        auto h = history();
        ASSERT_EQ(h.size(), before + 1);
        EXPECT_FALSE(h.back().applied);
        controller->hud.hide(0);
    }
}

// A replace whose save could not hold the user's clipboard says so once, however many edits were
// pasted; the edits count as applied.
TEST_F(CycleTest, AReplaceWhoseClipboardCouldNotBeKeptSaysSoOnce) {
    const std::string notKept = "The clipboard could not be kept, so it now holds the pasted replacement text.";
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "with external work" : "alone");
        field->setText("one two");
        desktop.pasteboard().savesWhole = false;
        setAgentAnswer(answer(std::string(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}])") +
                              (external ? R"(,"external":["Sent mail"]})" : "}")));
        const std::size_t before = history().size();
        hold({ModKey::rightOption, ModKey::rightCommand}, 1.0);
        settle();
        EXPECT_EQ(field->text(), "1 2");
        EXPECT_EQ(controller->hud.state(), external ? HUDState::reply("Done outside this field:\n• Sent mail\n\n" + notKept)
                                                    : HUDState::error(notKept));
        auto h = history();
        ASSERT_EQ(h.size(), before + 1);
        EXPECT_TRUE(h.back().applied);
        controller->hud.hide(0);
    }
}

// Into a terminal every paste keystroke carries Shift: a dictation, an agent's insert and each of
// its replace edits.
TEST_F(CycleTest, PastesIntoATerminalCarryShift) {
    editor->terminal = true;
    field->setText("one two");
    controller->run(Mode::dictate, "typed");
    controller->waitForIdle();
    setAgentAnswer(answer(R"({"action":"insert","text":" more"})"));
    controller->run(Mode::agent, "add more");
    controller->waitForIdle();
    setAgentAnswer(answer(R"({"action":"replace","edits":[{"find":"one","replace":"1"}]})"));
    controller->run(Mode::agent, "number it");
    controller->waitForIdle();
    EXPECT_EQ(field->text(), "1 two typed more");
    const auto& posted = desktop.keyboard().posted;
    EXPECT_EQ(posted.size(), 6u);
    for (const platform::KeyStroke& k : posted) EXPECT_EQ(k.flags, platform::FLAG_COMMAND | platform::FLAG_SHIFT);
}

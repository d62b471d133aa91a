// The program's end as the controller sees it: nothing new starts once it has begun, the entry
// owed for text already in the field, and a replace cut part way.
#include "CycleFixture.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include "Platform/Headless/URLCommand.hpp"
#include "Talkweft/ProgramEnd.hpp"

using namespace talkweft;
using namespace talkweft::cycletest;

namespace {

const char* REPLACE_TWO = R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}]})";

std::string agentAnswer(const std::string& structured) {
    return R"({"type":"result","is_error":false,"structured_output":)" + structured + "}";
}

}  // namespace

// The end without the main loop can come from inside a paste once its keystroke is posted (the
// toolkit's exit() runs it in the paste's waits, and the process ends there): the entry owed for
// the text in the field is written then, without its field read; a replace's as a replace cut
// there: every edit of the result, not applied. Where the paste goes on after such an end, its own
// record does not add a second entry.
TEST_F(CycleTest, TheEndFromInsideAPasteWritesTheEntryItsKeystrokeOwes) {
    const struct {
        const char* name;
        Mode mode;
        const char* answer;  // the agent's structured output
        const char* shown;   // the field once the first paste has landed
        std::vector<TextEdit> owed;
        bool applied;
    } cases[] = {
        {"dictation", Mode::dictate, nullptr, "one two typed", {}, true},
        {"insert", Mode::agent, R"({"action":"insert","text":" hi"})", "one two hi", {}, true},
        {"replace", Mode::agent, REPLACE_TWO, "1 two", {{"one", "1"}, {"two", "2"}}, false},
    };
    const fs::path dir = controller->store.calcDir({desktop.userName, "com.example.editor", "window:notes.txt"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newController();
        fs::remove_all(controller->store.root);
        field->setText("one two");
        if (c.answer) setAgentAnswer(agentAnswer(c.answer));
        // The paste lands 0.05 s after its keystroke; the end comes 0.01 s later, inside the settle.
        const auto land = desktop.keyboard().onPasteChord;
        bool ended = false;
        std::vector<HistoryEntry> atTheEnd;
        std::string fieldAtTheEnd;
        desktop.keyboard().onPasteChord = [&] {
            land();
            if (ended) return;
            ended = true;
            desktop.loop().addTimer(platform::seconds(0.06), [&] {
                fieldAtTheEnd = field->text();
                controller->end({}, false, std::chrono::seconds(20));
                atTheEnd = history();
            });
        };
        controller->run(c.mode, "typed");
        settle();
        desktop.keyboard().onPasteChord = land;
        ASSERT_TRUE(ended);
        EXPECT_EQ(fieldAtTheEnd, c.shown);
        ASSERT_EQ(atTheEnd.size(), 1u) << "the end wrote no entry for the text in the field";
        EXPECT_EQ(atTheEnd[0].mode, c.mode);
        EXPECT_EQ(atTheEnd[0].instruction, "typed");
        EXPECT_EQ(atTheEnd[0].applied, c.applied);
        EXPECT_EQ(atTheEnd[0].edits, c.owed);
        // Written without the field read: the stored text is the one captured before.
        std::ifstream stored(dir / "text.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "one two");
        EXPECT_EQ(history().size(), 1u) << "the paste recorded a second entry after the end";
    }
}

// A quit that comes right after a paste's keystroke (the signal thread stops the work while the
// paste waits for its settle) is no Esc: the text is in the field, and its entry is written. Esc
// at the same moment still drops it.
TEST_F(CycleTest, TheEndRightAfterAKeystrokeKeepsTheEntryWhereEscDropsIt) {
    for (const Mode mode : {Mode::dictate, Mode::agent}) {
        for (const bool esc : {true, false}) {
            SCOPED_TRACE(std::string(mode == Mode::dictate ? "dictation, " : "insert, ") + (esc ? "Esc" : "the end"));
            newController();
            fs::remove_all(controller->store.root);
            field->setText("one two");
            setAgentAnswer(agentAnswer(R"({"action":"insert","text":" hi"})"));
            const auto land = desktop.keyboard().onPasteChord;
            desktop.keyboard().onPasteChord = [&] {
                land();
                if (esc) desktop.keyboard().sendKeyDown(platform::KEY_ESCAPE);
                else std::thread([&] { controller->beginEnd(); }).join();
            };
            controller->run(mode, "typed");
            settle();
            desktop.keyboard().onPasteChord = land;
            EXPECT_EQ(field->text(), mode == Mode::dictate ? "one two typed" : "one two hi");
            const auto h = history();
            if (esc) {
                EXPECT_TRUE(h.empty()) << "Esc after the keystroke recorded the text";
                continue;
            }
            ASSERT_EQ(h.size(), 1u) << "the end dropped the entry of the text in the field";
            EXPECT_EQ(h[0].instruction, "typed");
            EXPECT_TRUE(h[0].applied);
        }
    }
}

// A replace cut once its first edit is in the field, by Esc, by a quit (the signal thread's stop)
// or by the end without the main loop (the X server's end), is recorded alike: every edit of the
// result, not applied.
TEST_F(CycleTest, AReplaceCutAfterItsFirstEditIsRecordedAlikeByEveryEnd) {
    enum class Cut { esc, quit, withoutTheLoop };
    for (const Cut cut : {Cut::esc, Cut::quit, Cut::withoutTheLoop}) {
        SCOPED_TRACE(cut == Cut::esc ? "Esc" : cut == Cut::quit ? "a quit" : "the end without the main loop");
        newController();
        fs::remove_all(controller->store.root);
        field->setText("one two");
        setAgentAnswer(agentAnswer(REPLACE_TWO));
        const auto land = desktop.keyboard().onPasteChord;
        bool cutDone = false;
        std::vector<HistoryEntry> atTheEnd;
        desktop.keyboard().onPasteChord = [&] {
            land();
            if (cutDone) return;
            cutDone = true;
            if (cut == Cut::esc) desktop.keyboard().sendKeyDown(platform::KEY_ESCAPE);
            if (cut == Cut::quit) std::thread([&] { controller->beginEnd(); }).join();
            if (cut == Cut::withoutTheLoop)
                desktop.loop().addTimer(platform::seconds(0.06), [&] {
                    controller->end({}, false, std::chrono::seconds(20));
                    atTheEnd = history();
                });
        };
        controller->run(Mode::agent, "number them");
        settle();
        desktop.keyboard().onPasteChord = land;
        ASSERT_TRUE(cutDone);
        EXPECT_EQ(field->text(), "1 two");
        const auto h = cut == Cut::withoutTheLoop ? atTheEnd : history();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].action, AgentAction::replace);
        EXPECT_EQ(h[0].edits, (std::vector<TextEdit>{{"one", "1"}, {"two", "2"}}));
        EXPECT_FALSE(h[0].applied);
        EXPECT_EQ(history().size(), 1u);
    }
}

// Once the end has begun (the first quit, on the thread that hears it), nothing new starts: a URL
// command is refused for the quit (its client is told), a chord records nothing, a URL command
// that was accepted before runs nothing, and a change of the speech model prepares nothing.
TEST_F(CycleTest, NothingNewStartsOnceTheEndHasBegun) {
    // The application's own transcriber: a change of its model prepares it again.
    controller.reset();
    controller = std::make_unique<Controller>(*settingsStore);
    controller->store.root = tmp / "History";
    controller->hotkeys.start();
    const std::string model = controller->transcriber()->model();
    platform::headless::URLCommandSource urls;
    std::vector<std::string> delivered, refused;
    urls.start([&](const std::string& url) { delivered.push_back(url); }, [&](const std::string& why) { refused.push_back(why); });
    std::vector<std::string> statuses;
    controller->onStatus = [&](const std::string& s) { statuses.push_back(s); };
    ProgramEnd end;
    {
        const ProgramEnd::Attached attached(end, desktop.loop(), *controller, &urls, &desktop.pasteboard());
        std::thread([&] { end.quit(); }).join();
        EXPECT_TRUE(end.begun());
        EXPECT_TRUE(desktop.loop().quitRequested()) << "the main loop was not told to return";
        desktop.loop().run();  // returns at once: the quit is the main loop's

        EXPECT_TRUE(urls.deliver("talkweft://run?mode=dictate&text=late"));
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(refused, std::vector<std::string>{"talkweft is quitting"});

        const std::size_t cues = sounds.played.size();
        hold({ModKey::rightOption}, 1.0);
        EXPECT_FALSE(controller->isRecording());
        EXPECT_EQ(sounds.played.size(), cues) << "the chord played a cue";

        controller->run(Mode::agent, "late");
        EXPECT_FALSE(controller->isBusy());

        // A name the preparation refuses at once, without the hub: one that started would say so.
        settingsStore->update([](Settings& s) { s.whisperModel = "../tiny"; });
        controller->waitForIdle();
        EXPECT_TRUE(statuses.empty()) << statuses.front();
        EXPECT_EQ(controller->transcriber()->model(), model);

        end.run();
    }
    desktop.loop().advance(platform::seconds(2));
    EXPECT_FALSE(fs::exists(tmp / "args.txt")) << "an agent ran";
    EXPECT_EQ(field->text(), "Hello");
}

// The end of the program from inside a paste: the history entry owed for the text in the field.
#include "CycleFixture.hpp"

#include <fstream>
#include <iterator>

using namespace talkweft;
using namespace talkweft::cycletest;

// The end without the main loop can come from inside a paste once its keystroke is posted (the
// toolkit's exit() runs it in the paste's waits, and the process ends there): the entry owed for
// the text in the field is written then, without its field read. Where the paste goes on after
// such an end, its own record does not add a second entry.
TEST_F(CycleTest, TheEndFromInsideAPasteWritesTheEntryItsKeystrokeOwes) {
    const struct {
        const char* name;
        Mode mode;
        const char* answer;  // the agent's structured output
        const char* shown;   // the field once the first paste has landed
        std::vector<TextEdit> owed;
    } cases[] = {
        {"dictation", Mode::dictate, nullptr, "one two typed", {}},
        {"insert", Mode::agent, R"({"action":"insert","text":" hi"})", "one two hi", {}},
        {"replace", Mode::agent, R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}]})",
         "1 two", {{"one", "1"}}},
    };
    const fs::path dir = controller->store.calcDir({desktop.userName, "com.example.editor", "window:notes.txt"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(controller->store.root);
        field->setText("one two");
        if (c.answer)
            setAgentAnswer(R"({"type":"result","is_error":false,"structured_output":)" + std::string(c.answer) + "}");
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
        EXPECT_TRUE(atTheEnd[0].applied);
        EXPECT_EQ(atTheEnd[0].edits, c.owed);
        // Written without the field read: the stored text is the one captured before.
        std::ifstream stored(dir / "text.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "one two");
        EXPECT_EQ(history().size(), 1u) << "the paste recorded a second entry after the end";
    }
}

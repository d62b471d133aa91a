// Dictation into a terminal on the real desktop: a VTE terminal (apps/vte_terminal.py) runs a
// command that writes what reaches its input to a file. Terminals paste with Ctrl+Shift+V; Ctrl+V
// would reach the shell as "insert the next key literally" and the text would be lost.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "AgentAppSuite.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "Talkweft/ContextReader.hpp"
#include "Talkweft/Controller.hpp"
#include "Talkweft/Paths.hpp"
#include "TalkweftCore/TextOps.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace talkweft;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TerminalPasteTest : public AgentAppSuite {};

// The window's class names no terminal: the terminal is known by its accessible role alone.
TEST_F(TerminalPasteTest, DictationIntoAVteTerminalArrivesWhole) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    const fs::path out = session()->runFolder() / "terminal-input.txt";
    FieldApp term(*session(), "vte_terminal.py", {"--title", "Terminal dictation", "--out", out.string()}, "vte-terminal");
    ASSERT_TRUE(term.waitReady()) << "the terminal did not start; see " << session()->runFolder() / "logs/vte-terminal.log";
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, term.pid()));
    ASSERT_TRUE(term.waitInFront());

    auto cap = ContextReader::capture();
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->ctx.role, "AXTerminal");
    EXPECT_TRUE(cap->terminal);

    const std::string said = "git commit -m \"Fix the parser\" && ls";
    const std::string expected = calcDictationText(said, calcTextBeforeCaret(cap->ctx));
    controller->run(Mode::dictate, said);
    controller->waitForIdle();
    EXPECT_TRUE(DesktopSession::waitFor([&] { return readFile(out) == expected; })) << "the command read \"" << readFile(out)
                                                                                     << "\"; panel: " << controller->hud.state().text;
    EXPECT_EQ(controller->hud.state().kind, HUDState::Kind::hidden) << controller->hud.state().text;
}

}  // namespace
}  // namespace desktoptest

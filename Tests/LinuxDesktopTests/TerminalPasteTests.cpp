// Dictation into a terminal on the real desktop: a VTE terminal (apps/vte_terminal.py) runs a
// command that writes what reaches its input to a file. Terminals paste with Ctrl+Shift+V; Ctrl+V
// would reach the shell as "insert the next key literally" and the text would be lost.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentAppSuite.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "SlowClipboardOwner.hpp"
#include "Talkweft/Clipboard.hpp"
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

// GNOME Terminal running `cat` into a file. Its window belongs to gnome-terminal-server, which the
// session bus starts: not our child, so it is found among the session's processes and ended by its
// pid.
class GnomeTerminal {
public:
    GnomeTerminal(DesktopSession& session, const std::string& title, const fs::path& out) : session_(session), title_(title) {
        session_.run({"gnome-terminal", "--title", title, "--", "sh", "-c", "stty -icanon -echo; exec cat >> '" + out.string() + "'"}, {},
                     HANG_BOUND);
        DesktopSession::waitFor([&] { return (server_ = findServer()) > 0 && !session_.run({"xdotool", "search", "--name", title_}).out.empty(); });
    }
    ~GnomeTerminal() {
        if (server_ <= 0) return;
        kill(server_, SIGTERM);
        if (!DesktopSession::waitFor([&] { return !fs::exists("/proc/" + std::to_string(server_)); }, 10s)) kill(server_, SIGKILL);
    }
    pid_t server() const { return server_; }
    bool waitInFront() const {
        return DesktopSession::waitFor([&] {
            const auto r = session_.run({"xdotool", "getactivewindow", "getwindowpid"});
            return r.status == 0 && r.out.substr(0, r.out.find('\n')) == std::to_string(server_);
        });
    }

private:
    pid_t findServer() const {
        for (const pid_t pid : session_.markedProcesses()) {
            const std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string argv0 = cmd.substr(0, cmd.find('\0'));
            if (argv0.size() >= 21 && argv0.compare(argv0.size() - 21, 21, "gnome-terminal-server") == 0) return pid;
        }
        return -1;
    }

    DesktopSession& session_;
    std::string title_;
    pid_t server_ = -1;
};

// A process stopped (SIGSTOP) for `hold` once `when` holds (looked at every millisecond, for 20 s
// at most) and then continued: an app busy for a moment. The end of the object waits for it to be
// continued.
class BusyMoment {
public:
    BusyMoment(pid_t pid, std::function<bool()> when, std::chrono::milliseconds hold)
        : thread_([this, pid, when = std::move(when), hold] {
              const auto end = std::chrono::steady_clock::now() + 20s;
              while (!when()) {
                  if (std::chrono::steady_clock::now() > end) return;
                  std::this_thread::sleep_for(1ms);
              }
              kill(pid, SIGSTOP);
              happened_ = true;
              std::this_thread::sleep_for(hold);
              kill(pid, SIGCONT);
          }) {}
    ~BusyMoment() { thread_.join(); }
    bool happened() const { return happened_; }

private:
    std::atomic<bool> happened_{false};
    std::thread thread_;
};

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

// GNOME Terminal asks for the clipboard's targets at each change of owner and pastes nothing while
// that request is under way: every one of 16 dictations in a row (short ones, long ones, with the
// user's clipboard put back between them) arrives all the same.
TEST_F(TerminalPasteTest, SixteenDictationsIntoGnomeTerminalAllArrive) {
    TALKWEFT_NEED_DESKTOP();
    if (session()->run({"sh", "-c", "command -v gnome-terminal"}).status != 0) GTEST_SKIP() << "gnome-terminal is not installed";
    startApp(R"({"action":"reply","message":"unused"})");
    ASSERT_EQ(session()->run({"xclip", "-selection", "clipboard", "-i"}, "the user's text").status, 0);
    // xclip's child takes the clipboard after xclip has returned.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return session()->run({"xclip", "-selection", "clipboard", "-o"}).out == "the user's text"; }));
    const fs::path out = session()->runFolder() / "gnome-terminal-input.txt";
    GnomeTerminal term(*session(), "GNOME Terminal dictation", out);
    ASSERT_GT(term.server(), 0) << "GNOME Terminal did not start; see " << session()->runFolder() / "logs";
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, term.server()));
    ASSERT_TRUE(term.waitInFront());

    std::vector<int> lost;
    for (int i = 1; i <= 16; ++i) {
        std::string said = "dictation number " + std::to_string(i);
        if (i % 4 == 0)
            while (said.size() < 2000) said += " and a long sentence";
        const std::size_t before = readFile(out).size();
        controller->run(Mode::dictate, said);
        controller->waitForIdle();
        // The user's clipboard comes back between the dictations (the restore waits for the text to
        // be read, and tells when it was not); then the text is in the file, or it never comes.
        Clipboard::waitForRestore();
        linux->loop().setRunUntilLimit(60s);
        linux->loop().runUntil([&] { return readFile(out).find(said, before) != std::string::npos; });
        if (readFile(out).find(said, before) == std::string::npos) lost.push_back(i);
        controller->hud.hide(0);
    }
    std::string which;
    for (const int i : lost) which += " " + std::to_string(i);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of 16 dictations did not arrive:" << which;
}

// GNOME Terminal busy for 0.7 s during a dictation (its server stopped, as a loaded machine or a
// busy app does) gets the text all the same, every time: once, the moment the user's clipboard is
// read before our change of owner, so that the terminal hears of the change only after its pause
// (it pastes nothing while its request for our targets, made on that change, is open); once,
// 50 ms after the dictation's start. A first dictation into the idle terminal shows that it
// answers pings. The user's clipboard comes back each time.
TEST_F(TerminalPasteTest, GnomeTerminalBusyForAMomentDuringADictationGetsTheText) {
    TALKWEFT_NEED_DESKTOP();
    if (session()->run({"sh", "-c", "command -v gnome-terminal"}).status != 0) GTEST_SKIP() << "gnome-terminal is not installed";
    startApp(R"({"action":"reply","message":"unused"})");
    const fs::path out = session()->runFolder() / "gnome-terminal-input.txt";
    GnomeTerminal term(*session(), "GNOME Terminal busy", out);
    ASSERT_GT(term.server(), 0) << "GNOME Terminal did not start; see " << session()->runFolder() / "logs";
    ASSERT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, term.server()));
    ASSERT_TRUE(term.waitInFront());
    linux->loop().setRunUntilLimit(60s);
    const auto arrives = [&](const std::string& said, std::size_t from) {
        linux->loop().runUntil([&] { return readFile(out).find(said, from) != std::string::npos; });
        return readFile(out).find(said, from) != std::string::npos;
    };
    controller->run(Mode::dictate, "into the idle terminal");
    controller->waitForIdle();
    ASSERT_TRUE(arrives("into the idle terminal", 0)) << "panel: " << controller->hud.state().text;
    Clipboard::waitForRestore();

    enum class When { userClipboardRead, afterTheStart };
    for (const When when : {When::userClipboardRead, When::afterTheStart}) {
        SCOPED_TRACE(when == When::userClipboardRead ? "busy from the read of the user's clipboard" : "busy from 50 ms after the start");
        for (int i = 1; i <= 3; ++i) {
            const std::string users = "the user's text " + std::to_string(i);
            const std::string said = "busy terminal number " + std::to_string(i);
            // The user's clipboard. Where the terminal is stopped as its text is asked for, the
            // text comes 0.1 s later: the terminal is stopped by then.
            const auto answerAfter = when == When::userClipboardRead ? 100ms : 0ms;
            SlowClipboardOwner user(session()->display(),
                                    {.targets = {{.name = "UTF8_STRING", .bytes = std::make_shared<const std::string>(users), .delay = answerAfter}}});
            ASSERT_TRUE(user.owned());
            const std::size_t before = readFile(out).size();
            const auto start = std::chrono::steady_clock::now();
            controller->run(Mode::dictate, said);
            {
                BusyMoment busy(term.server(), [&] {
                    return when == When::userClipboardRead ? user.asked("UTF8_STRING") > 0 : std::chrono::steady_clock::now() - start >= 50ms;
                }, 700ms);
                controller->waitForIdle();
                Clipboard::waitForRestore();
                ASSERT_TRUE(DesktopSession::waitFor([&] { return busy.happened(); })) << "dictation " << i << ": the terminal was not stopped";
            }
            EXPECT_TRUE(arrives(said, before)) << "dictation " << i << " did not arrive; the command read \"" << readFile(out).substr(before)
                                                << "\"; panel: " << controller->hud.state().text;
            EXPECT_EQ(session()->run({"xclip", "-selection", "clipboard", "-o"}).out, users) << "dictation " << i;
            controller->hud.hide(0);
        }
    }
}

}  // namespace
}  // namespace desktoptest

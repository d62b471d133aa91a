// A paste is one sequence from the save of the user's clipboard to its restore, while the main loop
// serves whatever comes meanwhile: Esc, a second dictation, the quit, a slow owner of the
// clipboard. And a text that the field never reads is told, not lost.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "AgentAppSuite.hpp"
#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "LateReaderWindow.hpp"
#include "OwnerChangeWatcher.hpp"
#include "PatientPasteboard.hpp"
#include "Platform/Linux/ClipboardTargets.hpp"
#include "Platform/Linux/X11Pasteboard.hpp"
#include "Platform/Linux/XConnection.hpp"
#include "SlowClipboardOwner.hpp"
#include "Talkweft/Clipboard.hpp"
#include "Talkweft/Controller.hpp"

namespace desktoptest {
namespace {

using namespace std::chrono_literals;
namespace pf = talkweft::platform;
namespace lx = talkweft::platform::linuxdesktop;
using Clock = std::chrono::steady_clock;
using talkweft::Mode;

class PasteSequence : public AgentAppSuite {
protected:
    void TearDown() override {
        AgentAppSuite::TearDown();
        if (display_) XCloseDisplay(display_);
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
        linux->loop().setRunUntilLimit(limit);
        return linux->loop().runUntil(done);
    }
    std::string clip(const std::string& target) {
        return session()->run({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, 20s).out;
    }
    // The user copies `text` (xclip serves it); true once the clipboard reads it.
    bool copyAsTheUser(const std::string& text) {
        return session()->run({"xclip", "-selection", "clipboard", "-i", "-t", "UTF8_STRING"}, text).status == 0 &&
               DesktopSession::waitFor([&] { return clip("UTF8_STRING") == text; });
    }
    // Whether our pasted text is still served (with its password-manager hint).
    bool pastedTextServed() { return clip("TARGETS").find(std::string(lx::PASSWORD_MANAGER_HINT)) != std::string::npos; }
    // The clipboard's owner, as the server says.
    Window clipboardOwner() {
        if (!display_) display_ = XOpenDisplay(session()->display().c_str());
        return XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False));
    }
    // A GTK field in front, as the user's target.
    std::unique_ptr<FieldApp> startField(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--title", "Paste sequence " + name, "--focus", "entry"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto app = std::make_unique<FieldApp>(*session(), "gtk_fields.py", args, name);
        EXPECT_TRUE(app->waitReady());
        EXPECT_TRUE(waitForDesktopFocus(*linux->platform().accessibility, app->pid()));
        EXPECT_TRUE(app->waitInFront());
        return app;
    }
    std::string logOf(const std::string& name) {
        std::ifstream in(session()->runFolder() / "logs" / (name + ".log"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Returns right after the polling manager whose log is `name` has polled: a paste made now has
    // its keystroke long before the next poll, whose time then never falls on the keystroke's.
    bool rightAfterAPoll(const std::string& name) {
        const auto polls = [&] {
            std::size_t n = 0;
            const std::string log = logOf(name);
            for (std::size_t at = 0; (at = log.find("polled: ", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        const std::size_t before = polls();
        return DesktopSession::waitFor([&] { return polls() > before; });
    }

    Display* display_ = nullptr;
};

// Esc while the user's large clipboard is saved, then a new dictation as soon as one is taken:
// the first paste ends before the second starts (never inside its waits), the second text is
// pasted, and the user's 16 MiB come back whole.
TEST_F(PasteSequence, EscThenANewDictationDuringASlowSavePastesTheNewTextAndKeepsTheClipboardWhole) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    // The order of the pastes is what counts here, not how long an owner may pause.
    const PatientPasteboard patient(linux->platform(), session()->display());

    const auto text = bytes(numberedText(std::size_t{16} << 20));
    SlowClipboardOwner owner(session()->display(), {{textInPieces(text, std::size_t{256} << 10, 90ms)}});  // about 6 s
    ASSERT_TRUE(owner.owned());
    const auto app = startField("second-dictation");

    bool escaped = false, second = false;
    const auto timer = linux->loop().addRepeatingTimer(10ms, [&] {
        if (!escaped) {
            if (owner.asked("UTF8_STRING") == 0) return;
            escaped = true;
            controller->cancel();
        } else if (!second && !controller->isBusy()) {
            second = true;
            controller->run(Mode::dictate, "second words");
        }
    });
    controller->run(Mode::dictate, "first words");
    const bool done = runUntil([&] { return second && !controller->isBusy(); }, 90s);
    linux->loop().cancelTimer(timer);
    ASSERT_TRUE(done);
    EXPECT_TRUE(app->waitForText("entry", "second words")) << app->lastText("entry").value_or("(no change)");
    ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); }));
    const std::string back = clip("UTF8_STRING");
    EXPECT_EQ(back.size(), text->size());
    EXPECT_TRUE(back == *text) << "the user's clipboard was not kept";
}

// Esc while an owner drips its text (a save that would end, 30 s later, not whole): the save is
// abandoned at once, nothing is pasted, and the clipboard stays its owner's, for a dictation and
// for an agent's insert alike.
TEST_F(PasteSequence, EscDuringASaveThatWouldNotEndWholeLeavesTheClipboardToItsOwner) {
    TALKWEFT_NEED_DESKTOP();
    for (const Mode mode : {Mode::dictate, Mode::agent}) {
        const std::string name = mode == Mode::dictate ? "dictation" : "agent";
        SCOPED_TRACE(name);
        startApp(R"({"action":"insert","text":"hello there"})");
        SlowClipboardOwner owner(session()->display(), {{textInPieces(bytes(std::string(40, 'u')), 1, 500ms),
                                                         {"text/html", bytes("<b>the user's</b>")}}});
        ASSERT_TRUE(owner.owned());
        const auto app = startField("dripping-" + name);
        bool pressed = false;
        const auto timer = linux->loop().addRepeatingTimer(10ms, [&] {
            if (pressed || owner.asked("UTF8_STRING") == 0) return;
            pressed = true;
            controller->cancel();
        });
        controller->run(mode, "hello there");
        controller->waitForIdle();
        linux->loop().cancelTimer(timer);
        EXPECT_TRUE(pressed);
        EXPECT_EQ(clipboardOwner(), owner.window()) << "the owner lost the clipboard";
        EXPECT_EQ(app->lastText("entry"), std::nullopt) << "the cancelled paste reached the field";
        const auto state = controller->hud.state();
        EXPECT_TRUE(state == talkweft::HUDState::note("Cancelled") || state.kind == talkweft::HUDState::Kind::hidden) << state.text;
    }
}

// A quit while a replace's first edit saves an owner's dripping text is a cancel: no edit is
// pasted, none is copied, and the clipboard stays its owner's through the end of the program.
TEST_F(PasteSequence, AQuitDuringAReplacesSaveCopiesNothingAndLeavesTheClipboardToItsOwner) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"replace","edits":[{"find":"one","replace":"1"},{"find":"two","replace":"2"}]})");
    SlowClipboardOwner owner(session()->display(), {{textInPieces(bytes(std::string(40, 'u')), 1, 500ms)}});
    ASSERT_TRUE(owner.owned());
    const auto app = startField("quit-replace", {"--entry", "one two"});
    bool quit = false;
    const auto timer = linux->loop().addRepeatingTimer(10ms, [&] {
        if (quit || owner.asked("UTF8_STRING") == 0) return;
        quit = true;
        linux->loop().quit();
    });
    controller->run(Mode::agent, "number them");
    // The program's main loop, then its end.
    linux->loop().run();
    linux->loop().cancelTimer(timer);
    talkweft::Clipboard::quit();
    controller->end({}, true, 20s);
    EXPECT_TRUE(quit);
    EXPECT_EQ(clipboardOwner(), owner.window()) << "the owner lost the clipboard";
    EXPECT_EQ(app->lastText("entry"), std::nullopt) << "an edit reached the field";
    EXPECT_NE(controller->hud.state().kind, talkweft::HUDState::Kind::error) << controller->hud.state().text;
}

// SIGTERM while the program saves an owner's dripping text: it ends without waiting for the rest of
// the text (which would take 20 s), pastes nothing, and leaves the clipboard to its owner.
TEST_F(PasteSequence, SigtermDuringASaveEndsTheProgramAtOnceAndPastesNothing) {
    TALKWEFT_NEED_DESKTOP();
    // The owner writes pieces into the program's window, which goes with the program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    constexpr auto drip = 40 * 500ms;  // the whole text
    SlowClipboardOwner owner(session()->display(), {{textInPieces(bytes(std::string(40, 'u')), 1, 500ms)}});
    ASSERT_TRUE(owner.owned());
    FieldApp app(*session(), "gtk_fields.py", {"--title", "Quit during save", "--focus", "entry"}, "quit-target");
    ASSERT_TRUE(app.waitReady());
    const std::string binary = TALKWEFT_BINARY_DIR "/Sources/Talkweft/talkweft";
    const pid_t talkweft = session()->spawn({binary}, "talkweft-quit");
    ASSERT_GT(talkweft, 0);
    ASSERT_TRUE(DesktopSession::waitFor([&] { return logOf("talkweft-quit").find("listening for URL commands") != std::string::npos; }))
        << logOf("talkweft-quit");
    ASSERT_TRUE(app.waitInFront());
    ASSERT_EQ(session()->run({binary, "talkweft://run?mode=dictate&text=hello"}).status, 0);
    ASSERT_TRUE(DesktopSession::waitFor([&] { return owner.asked("UTF8_STRING") > 0; })) << logOf("talkweft-quit");

    const auto start = Clock::now();
    ASSERT_EQ(kill(talkweft, SIGTERM), 0);
    int status = 0;
    const bool ended = DesktopSession::waitFor([&] { return waitpid(talkweft, &status, WNOHANG) == talkweft; }, 30s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(ended) << "still running 30 s after SIGTERM\n" << logOf("talkweft-quit");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << logOf("talkweft-quit");
    // Well before the text could have come whole; the rest of the end is the machine's speed.
    EXPECT_LT(took, drip / 2) << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after SIGTERM";
    EXPECT_EQ(app.lastText("entry"), std::nullopt) << "a keystroke came after the quit";
    EXPECT_EQ(clipboardOwner(), owner.window()) << "the owner lost the clipboard";
}

// Another app takes the clipboard after our keystroke and drips its text: learning at the restore
// that it is not our text holds the main loop no longer than one wait for its answer.
TEST_F(PasteSequence, ANewOwnerDrippingItsTextAfterThePasteHoldsTheLoopLittle) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    ASSERT_TRUE(copyAsTheUser("the user's text"));
    ASSERT_TRUE(talkweft::Clipboard::paste("a dictated text of some length"));
    SlowClipboardOwner taker(session()->display(), {{textInPieces(bytes(std::string(64, 't')), 1, 500ms)}});
    ASSERT_TRUE(taker.owned());

    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    const auto timer = linux->loop().addRepeatingTimer(10ms, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    const auto end = Clock::now() + 6s;  // past the restore and its wait for the field
    ASSERT_TRUE(runUntil([&] { return Clock::now() > end; }));
    linux->loop().cancelTimer(timer);
    longest = std::max(longest, Clock::now() - last);  // a hold that ended the wait is one too
    EXPECT_LT(longest, 3s) << "the loop was held " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_EQ(clipboardOwner(), taker.window()) << "the new owner's clipboard was taken back";
}

// A field that never reads the clipboard (a terminal whose paste key is another): the panel says
// the text was not pasted and shows it, and the user's clipboard comes back, also while a clipboard
// manager polls the clipboard (as parcellite does) and reads the text after the keystroke. A
// clipboard manager's copy of our text, read by the field, is a paste like any other: nothing is said.
TEST_F(PasteSequence, AFieldThatNeverReadsTheTextIsToldButAManagersCopyReadByTheFieldIsNot) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    ASSERT_TRUE(copyAsTheUser("the user's text"));
    {
        const pid_t poller = session()->spawn({TEST_CLIPBOARD_MANAGER, "--poll"}, "never-reads-poller");
        ASSERT_TRUE(DesktopSession::waitFor([&] { return logOf("never-reads-poller").find("ready\n") != std::string::npos; }));
        const auto deaf = startField("never-reads", {"--no-paste"});
        ASSERT_TRUE(rightAfterAPoll("never-reads-poller"));
        controller->run(Mode::dictate, "hello there");
        controller->waitForIdle();
        ASSERT_TRUE(runUntil([&] { return controller->hud.state().kind == talkweft::HUDState::Kind::error; }, 20s))
            << controller->hud.state().text;
        EXPECT_EQ(controller->hud.state(),
                  talkweft::HUDState::error("The field didn't read the text from the clipboard, so it wasn't pasted:\n\nhello there"));
        EXPECT_NE(logOf("never-reads-poller").find("polled: hello there\n"), std::string::npos) << "the poller did not read the text";
        EXPECT_EQ(deaf->lastText("entry"), std::nullopt);
        EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
        controller->hud.hide(0);
        session()->stop(poller);
    }
    {
        const auto field = startField("reads-the-managers-copy");
        // Right before the keystroke a manager reads our text and owns the clipboard with its copy.
        std::unique_ptr<SlowClipboardOwner> manager;
        int checks = 0;
        std::vector<talkweft::Clipboard::PasteProblem> problems;
        const auto outcome = talkweft::Clipboard::paste(
            "from the manager",
            [&] {
                if (++checks == 2) {
                    const std::string read = clip("UTF8_STRING");
                    manager = std::make_unique<SlowClipboardOwner>(session()->display(),
                                                                   SlowClipboardOwner::Options{{{"UTF8_STRING", bytes(read)}}});
                }
                return true;
            },
            [&](talkweft::Clipboard::PasteProblem p) { problems.push_back(p); });
        ASSERT_EQ(outcome, talkweft::Clipboard::PasteOutcome::posted);
        ASSERT_TRUE(manager && manager->owned());
        EXPECT_TRUE(field->waitForText("entry", "from the manager")) << field->lastText("entry").value_or("(no change)");
        talkweft::Clipboard::waitForRestore();
        EXPECT_TRUE(problems.empty());
        EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
    }
}

// A clipboard manager reads our text the moment we take the clipboard (or at its next poll, stamped
// with the server's time then, as parcellite does), long before a busy field reads it: only the
// field's read settles the paste, so the field gets the dictation and the user's clipboard comes
// back once it has read, also when the field's app reads through another connection of its process
// or in another process of its own (Wine's clipboard, an editor's mapping that runs xclip, a plug
// the key went to). Nothing is told: the text arrived.
TEST_F(PasteSequence, AManagersReadDoesNotSettleABusyFieldsPasteThatItsAppReadsInAnyOfItsProcesses) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    using Reader = LateReaderWindow::Reader;
    struct Row {
        const char* name;
        Reader reader;
    };
    const Row rows[] = {{"its window's connection", Reader::window},
                        {"another connection", Reader::otherConnection},
                        {"a helper process, with CurrentTime", Reader::helperProcess},
                        {"a helper process, with the keystroke's time", Reader::helperProcessAtKeystroke}};
    int n = 0;
    for (const std::string mode : {"--read-at-each-change", "--poll"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(mode + ", the field's app reads through " + row.name);
            const std::string name = "manager-" + std::to_string(++n);
            // A new manager for each paste: one that has read the program's contents before is known.
            const pid_t manager = session()->spawn({TEST_CLIPBOARD_MANAGER, mode}, name);
            ASSERT_TRUE(DesktopSession::waitFor([&] { return logOf(name).find("ready\n") != std::string::npos; }));
            // The manager's reads of our pasted text (the only contents with the password-manager hint
            // for one that reads at each change; the dictation's text for one that polls).
            const auto managerReadsOfOurText = [&] {
                int reads = 0;
                std::istringstream lines(logOf(name));
                for (std::string line; std::getline(lines, line);)
                    reads += line.rfind("changed:", 0) == 0 ? line.find(std::string(lx::PASSWORD_MANAGER_HINT)) != std::string::npos
                                                            : line == "polled: dictated words";
                return reads;
            };
            ASSERT_TRUE(copyAsTheUser("the user's text"));
            LateReaderWindow field(*session(), "busy-" + std::to_string(n), 1500ms, row.reader);
            ASSERT_TRUE(field.waitInFront()) << field.output();
            std::vector<talkweft::Clipboard::PasteProblem> problems;
            if (mode == "--poll") {
                ASSERT_TRUE(rightAfterAPoll(name)) << logOf(name);
            }
            ASSERT_TRUE(talkweft::Clipboard::paste("dictated words", [&](talkweft::Clipboard::PasteProblem p) { problems.push_back(p); }));
            ASSERT_TRUE(runUntil([&] { return field.pasted().has_value(); }, 30s)) << field.output();
            EXPECT_GT(managerReadsOfOurText(), 0) << "the manager did not read our text\n" << logOf(name);
            talkweft::Clipboard::waitForRestore();
            EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
            if (field.pasted() == "dictated words") {
                EXPECT_TRUE(problems.empty()) << "told a problem: " << static_cast<int>(problems.front());
            } else {
                // A loaded machine may hold the field past the restore's bound: the user's items are
                // then back before it reads, and the paste is told that the field did not read. A
                // manager's read taken for the field's would have put them back as early, untold.
                EXPECT_EQ(field.pasted(), "the user's text") << field.output();
                EXPECT_EQ(problems, std::vector{talkweft::Clipboard::PasteProblem::targetDidNotRead})
                    << "the busy field pasted the user's clipboard, put back before the restore's bound";
            }
            session()->stop(manager);
        }
    }
}

// A field whose app reads the paste in a helper process that stays (Wine's clipboard process): that
// read is the field's, not a clipboard watcher's, so a quit with no clipboard manager does not wait
// for the helper to read the user's items put back, and does not say it failed to.
TEST_F(PasteSequence, AFieldsHelperProcessIsNoClipboardWatcherAtQuit) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    ASSERT_TRUE(copyAsTheUser("the user's text"));
    LateReaderWindow field(*session(), "helper-at-quit", 100ms, LateReaderWindow::Reader::helperProcess);
    ASSERT_TRUE(field.waitInFront()) << field.output();
    std::vector<talkweft::Clipboard::PasteProblem> problems;
    ASSERT_TRUE(talkweft::Clipboard::paste("dictated words", [&](talkweft::Clipboard::PasteProblem p) { problems.push_back(p); }));
    ASSERT_TRUE(runUntil([&] { return field.pasted().has_value(); }, 30s)) << field.output();
    EXPECT_EQ(field.pasted(), "dictated words");
    talkweft::Clipboard::waitForRestore();
    EXPECT_TRUE(problems.empty()) << "told a problem: " << static_cast<int>(problems.front());
    const auto handover = linux->platform().pasteboard->handOverToManager();
    EXPECT_FALSE(handover.taken);
    EXPECT_EQ(handover.note, "clipboard: no clipboard manager runs; the clipboard ends with the program");
}

// A clipboard watcher that polls (parcellite: each read stamped with the server's time, learned
// then) polls once the field is ready for the paste and before the keystroke is posted, its first
// read of anything of ours. Its read is its own, not the field's app's: a busy field still gets the
// dictation (the user's clipboard waits for the field's read), and at a quit right after the paste
// the watcher is waited for to read the user's items put back, or it takes the clipboard with the
// pasted text once the program has gone.
TEST_F(PasteSequence, AWatchersPollJustBeforeTheKeystrokeIsStillAWatchersRead) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    int n = 0;
    for (const bool quitRightAfter : {false, true}) {
        SCOPED_TRACE(quitRightAfter ? "a quit right after the paste" : "a busy field");
        // A new watcher, which has read nothing of ours yet: one that has is known.
        ASSERT_TRUE(copyAsTheUser("the user's text"));
        const std::string name = "keystroke-poller-" + std::to_string(++n);
        const pid_t poller = session()->spawn({TEST_CLIPBOARD_MANAGER, "--poll"}, name);
        ASSERT_TRUE(DesktopSession::waitFor([&] { return logOf(name).find("ready\n") != std::string::npos; }));
        LateReaderWindow field(*session(), name + "-field", quitRightAfter ? 400ms : 1500ms);
        ASSERT_TRUE(field.waitInFront()) << field.output();
        ASSERT_TRUE(rightAfterAPoll(name)) << logOf(name);
        // Right before the keystroke, once the field is ready for it, the watcher polls.
        int checks = 0;
        bool polled = false;
        std::vector<talkweft::Clipboard::PasteProblem> problems;
        const auto outcome = talkweft::Clipboard::paste(
            "dictated words",
            [&] {
                if (++checks == 2 && ::kill(poller, SIGUSR1) == 0)
                    polled = DesktopSession::waitFor([&] { return logOf(name).find("polled: dictated words\n") != std::string::npos; });
                return true;
            },
            [&](talkweft::Clipboard::PasteProblem p) { problems.push_back(p); });
        ASSERT_EQ(outcome, talkweft::Clipboard::PasteOutcome::posted);
        ASSERT_TRUE(polled) << logOf(name);
        if (quitRightAfter) {
            talkweft::Clipboard::quit();
            const auto handover = linux->platform().pasteboard->handOverToManager();
            EXPECT_EQ(handover.note, "clipboard: no clipboard manager runs; the programs that watch the clipboard read it before the end")
                << logOf(name);
        } else {
            talkweft::Clipboard::waitForRestore();
            EXPECT_TRUE(problems.empty()) << "told a problem: " << static_cast<int>(problems.front());
        }
        ASSERT_TRUE(runUntil([&] { return field.pasted().has_value(); }, 30s)) << field.output();
        EXPECT_EQ(field.pasted(), "dictated words") << "the busy field pasted the user's clipboard";
        EXPECT_EQ(clip("UTF8_STRING"), "the user's text");
        session()->stop(poller);
    }
}

// A client that reads the clipboard's targets at each change of owner (a clipboard manager, a GTK
// app) finds the pasted text's at every paste and the user's at every restore: never an empty
// clipboard, so a manager sees the password-manager hint and has nothing of its own to put back.
TEST_F(PasteSequence, EveryChangeOfOwnerShowsThePastedTextOrTheUsersItems) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    ASSERT_TRUE(copyAsTheUser("the user's text"));
    const auto app = startField("owner-changes");
    OwnerChangeWatcher watcher(session()->display());
    ASSERT_TRUE(watcher.ready());
    for (int i = 0; i < 3; ++i) {
        controller->run(Mode::dictate, "words " + std::to_string(i));
        controller->waitForIdle();
        ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); })) << "dictation " << i << ": the user's clipboard did not come back";
    }
    ASSERT_TRUE(runUntil([&] { return watcher.answers().size() == static_cast<std::size_t>(watcher.notices()); }, 20s))
        << "a change of owner was not answered";
    const auto has = [](const OwnerChangeWatcher::Answer& a, std::string_view name) { return std::find(a.begin(), a.end(), name) != a.end(); };
    int pastes = 0, restores = 0;
    std::string seen;
    for (const auto& answer : watcher.answers()) {
        for (const auto& name : answer) seen += name + " ";
        seen += "\n";
        if (!has(answer, "UTF8_STRING")) continue;
        ++(has(answer, lx::PASSWORD_MANAGER_HINT) ? pastes : restores);
    }
    EXPECT_EQ(watcher.notices(), 6) << seen;
    EXPECT_EQ(pastes, 3) << seen;
    EXPECT_EQ(restores, 3) << seen;
}

// The user copies something new while the paste still saves the old clipboard (its owner is slow
// to send its other types): after the paste the clipboard holds the new copy, not the older items.
TEST_F(PasteSequence, ACopyMadeWhileTheClipboardIsSavedIsWhatComesBack) {
    TALKWEFT_NEED_DESKTOP();
    startApp(R"({"action":"reply","message":"unused"})");
    SlowClipboardOwner owner(session()->display(), {{{"UTF8_STRING", bytes("the old text")},
                                                     {"text/html", bytes("<b>old</b>"), 300ms},
                                                     {"text/rtf", bytes("{\\rtf old}"), 300ms},
                                                     {"application/x-old", bytes("old"), 300ms}}});
    ASSERT_TRUE(owner.owned());
    const auto app = startField("copy-during-save");
    bool copied = false;
    // The user's copy: another client takes the clipboard, its ownership at the X server before the
    // timer returns (xclip's child would take it some time after xclip itself has returned).
    std::unique_ptr<SlowClipboardOwner> copy;
    const auto timer = linux->loop().addRepeatingTimer(10ms, [&] {
        if (copied || owner.asked("text/html") == 0) return;
        copied = true;
        copy = std::make_unique<SlowClipboardOwner>(session()->display(), SlowClipboardOwner::Options{{{"UTF8_STRING", bytes("NEW")}}});
    });
    controller->run(Mode::dictate, "hello there");
    controller->waitForIdle();
    linux->loop().cancelTimer(timer);
    ASSERT_TRUE(copied) << "the save never asked for the slow types";
    EXPECT_TRUE(app->waitForText("entry", "hello there")) << app->lastText("entry").value_or("(no change)") << "; panel: "
                                                          << controller->hud.state().text;
    ASSERT_TRUE(runUntil([&] { return !pastedTextServed(); })) << "our text stayed on the clipboard";
    EXPECT_EQ(clip("UTF8_STRING"), "NEW") << "the copy made during the save was lost";
}

}  // namespace
}  // namespace desktoptest

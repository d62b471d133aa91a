// The end of the real talkweft program on a desktop: the X server ending under it, and a quit that
// hands the user's clipboard to the desktop's clipboard manager (Tests/DesktopTestSupport). Each test starts desktop sessions
// of its own (one of them loses its X server), the program in them, and a GTK field to paste into.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "LateReaderWindow.hpp"
#include "ProcessStatus.hpp"

namespace desktoptest::programend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string PROGRAM = TALKWEFT_BINARY_DIR "/Sources/Talkweft/talkweft";

// No sanitizer report in what the program printed (its output holds its standard error).
void expectNoSanitizerReport(const std::string& printed) { EXPECT_EQ(sanitizerReport(printed), "") << printed; }

// The program in a session, with a GTK entry in front that one dictation (a URL command with the
// text) has pasted into.
struct ProgramWithAPaste {
    DesktopSession& session;
    std::unique_ptr<FieldApp> field;
    pid_t program = -1;
    bool pasted = false;

    ProgramWithAPaste(DesktopSession& s, const std::string& text) : session(s) {
        field = std::make_unique<FieldApp>(session, "gtk_fields.py", std::vector<std::string>{"--title", "Paste here"}, "field");
        if (!field->waitReady() || !field->waitInFront()) {
            ADD_FAILURE() << "the field app did not come up";
            return;
        }
        program = session.spawn({PROGRAM}, "talkweft");
        if (!DesktopSession::waitFor([&] { return readWholeFile(session.runFolder() / "logs/talkweft.log").find("listening for URL commands") != std::string::npos; })) {
            ADD_FAILURE() << "the program did not start: " << readWholeFile(session.runFolder() / "logs/talkweft.log");
            return;
        }
        const auto sent = session.run({PROGRAM, "talkweft://run?mode=dictate&text=" + text});
        EXPECT_EQ(sent.status, 0) << sent.out;
        pasted = DesktopSession::waitFor([&] { return field->lastText("entry") == text; }, 60s);
        EXPECT_TRUE(pasted) << field->lastText("entry").value_or("(no text)");
    }
    std::string appLog() const { return readWholeFile(fs::path(session.environment().at("XDG_STATE_HOME")) / "talkweft/talkweft.log"); }
};

// The X server ends under the running program (a logout, a display manager's restart, the server
// killed): the program ends by itself, by its own exit rather than a signal, with its log written,
// round after round. (Qt ends the process when its own connection breaks, on the main thread while
// our threads run; our event thread may notice first.)
TEST(ProgramEnd, TheProgramEndsByItselfWhenTheXServerEnds) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const int signals[] = {SIGTERM, SIGKILL, SIGTERM, SIGKILL};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        SessionOptions options;
        options.environment = false;
        options.trayHost = true;
        DesktopSession session(options);
        ProgramWithAPaste run(session, "before-the-end");
        ASSERT_TRUE(run.pasted);

        ASSERT_EQ(kill(session.xServer(), signals[round]), 0);
        const auto status = session.waitForExit(run.program, PROGRAM_END_WAIT);
        ASSERT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after the X server ended";
        EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
        // Its last words reached the log file.
        EXPECT_NE(run.appLog().find(" quit: "), std::string::npos) << run.appLog();
        expectNoSanitizerReport(readWholeFile(session.runFolder() / "logs/talkweft.log"));
    }
}

// A clipboard manager (started with `managerArgs`) and the user's text on the clipboard; then one
// dictation's paste, after which the program serves the user's text again. The manager's pid is
// put in `manager`.
std::unique_ptr<ProgramWithAPaste> pasteBesideAManager(DesktopSession& session, const std::vector<std::string>& managerArgs, pid_t& manager) {
    const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    std::vector<std::string> argv{TEST_CLIPBOARD_MANAGER};
    argv.insert(argv.end(), managerArgs.begin(), managerArgs.end());
    manager = session.spawn(argv, "manager");
    if (!DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) {
        ADD_FAILURE() << "the clipboard manager did not come up\n" << managerLog();
        return nullptr;
    }
    if (session.run({"xclip", "-selection", "clipboard"}, "USER-CLIPBOARD-TEXT").status != 0 ||
        !DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; })) {
        ADD_FAILURE() << "the user's text did not reach the clipboard: " << clip();
        return nullptr;
    }
    auto run = std::make_unique<ProgramWithAPaste>(session, "dictated-words");
    if (!run->pasted) {
        ADD_FAILURE() << "the dictation was not pasted";
        return nullptr;
    }
    // The paste took the clipboard from xclip (which has ended): the user's text comes back from us.
    if (!DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; }, 30s)) {
        ADD_FAILURE() << "the user's text did not come back: " << clip();
        return nullptr;
    }
    return run;
}

// What is wrong with a quit's handover of the user's clipboard (`userText`) to a clipboard manager
// that takes it when asked, judged by what the manager printed, what the program logged and what
// the clipboard holds after the program: empty when the manager saved the user's text and holds
// it; or when the handover's wait for the manager's answer ran out first (its own bound: on a
// loaded machine the manager, the X server and the program can wait that long for their turns) and
// the log says so, the clipboard then holding the user's text or nothing. The manager never holds
// another text.
std::string handoverProblem(const std::string& managerLog, const std::string& appLog, const std::string& clipboard,
                            const std::string& userText) {
    std::istringstream lines(managerLog);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("saved: ", 0) == 0 && line != "saved: " + userText) return "the manager saved another text: " + line;
    const bool saved = managerLog.find("saved: " + userText + "\n") != std::string::npos;
    const bool late = appLog.find("clipboard: the clipboard manager did not answer in time") != std::string::npos ||
                      appLog.find("clipboard: the clipboard manager read part of the clipboard and did not answer in time") != std::string::npos;
    if (!saved && !late) return "the manager did not save the user's text, and the log does not say that it did not answer in time";
    if (clipboard != userText && (saved || !clipboard.empty())) return "after the program the clipboard holds \"" + clipboard + "\"";
    return "";
}

// A quit after a paste leaves the user's clipboard with the desktop's clipboard manager (a test
// program that owns CLIPBOARD_MANAGER and takes the clipboard when asked to SAVE_TARGETS): the
// program owns the clipboard since it put the user's text back, and the user never copied from it.
// (Where the manager does not answer within the handover's wait, the log says so.)
TEST(ProgramEnd, AQuitHandsTheUsersClipboardToTheClipboardManager) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    SessionOptions options;
    options.environment = false;
    DesktopSession session(options);
    const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    pid_t manager = -1;
    const auto run = pasteBesideAManager(session, {}, manager);
    ASSERT_TRUE(run);

    ASSERT_EQ(kill(run->program, SIGTERM), 0);
    const auto status = session.waitForExit(run->program, 30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status);
    const std::string managerLog = readWholeFile(session.runFolder() / "logs/manager.log");
    EXPECT_EQ(handoverProblem(managerLog, run->appLog(), clip(), "USER-CLIPBOARD-TEXT"), "") << managerLog << run->appLog();
    expectNoSanitizerReport(readWholeFile(session.runFolder() / "logs/talkweft.log"));
    session.stop(manager);
}

// The X server ends while the program, told to quit, hands the user's clipboard to a clipboard
// manager that keeps reading the clipboard and never answers: the handover ends with the server and
// says so in the log, no more than it knows (it would otherwise wait for the manager 10 s, and say
// it did not answer), and the program ends by itself.
TEST(ProgramEnd, TheXServerEndingDuringAStalledHandoverEndsTheProgram) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    SessionOptions options;
    options.environment = false;
    DesktopSession session(options);
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    [[maybe_unused]] pid_t manager = -1;  // ends with the session
    const auto run = pasteBesideAManager(session, {"--never-answer"}, manager);
    ASSERT_TRUE(run);
    // The user's text is ours to serve again: the quit hands it over.
    ASSERT_EQ(kill(run->program, SIGTERM), 0);
    // The manager has asked for the targets a few times: the handover is well under way.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("asked 5\n") != std::string::npos; }, 30s)) << managerLog();

    ASSERT_EQ(kill(session.xServer(), SIGKILL), 0);
    const auto status = session.waitForExit(run->program, PROGRAM_END_WAIT);
    ASSERT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after the X server ended\n"
                                    << run->appLog();
    const std::string printed = readWholeFile(session.runFolder() / "logs/talkweft.log");
    // Its own ends: 0 (our quit) or 1 (the toolkit's exit() when it sees the end first).
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) <= 1) << describeStatus(*status) << "\n" << printed;
    expectNoSanitizerReport(printed);
    // Asked and not answered: whether the manager took the clipboard is not known, and not guessed.
    EXPECT_NE(run->appLog().find("clipboard: the X server ended before the clipboard manager answered; whether it keeps the clipboard is not "
                                 "known\n"),
              std::string::npos)
        << run->appLog();
}

// The X server ends at a moment of a dictation's paste (the user's clipboard saved, our text
// written, the keystroke's settle, the restore of the user's clipboard), with a clipboard manager
// running: round after round the program ends by itself, with an exit status of its own (never a
// signal, nor a sanitizer's report).
void endAtMomentsAfterADictation(std::chrono::milliseconds from, std::chrono::milliseconds to, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const auto after = from + (to - from) * round / std::max(rounds - 1, 1);
        SCOPED_TRACE("the X server killed " + std::to_string(after.count()) + " ms after the dictation command");
        SessionOptions options;
        options.environment = false;
        DesktopSession session(options);
        const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
        session.spawn({TEST_CLIPBOARD_MANAGER}, "manager");
        ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) << managerLog();
        ASSERT_EQ(session.run({"xclip", "-selection", "clipboard"}, "USER-CLIPBOARD-TEXT").status, 0);
        // xclip's child takes the clipboard after xclip has returned.
        ASSERT_TRUE(DesktopSession::waitFor([&] {
            return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out == "USER-CLIPBOARD-TEXT";
        }));
        FieldApp field(session, "gtk_fields.py", {"--title", "Paste here"}, "field");
        ASSERT_TRUE(field.waitReady() && field.waitInFront()) << "the field app did not come up";
        const std::string output = (session.runFolder() / "logs/talkweft.log").string();
        // When the toolkit sees the end first, it may be inside a paste's wait on the main thread
        // for a helper thread of that paste (the clipboard's save), which has finished but is not
        // joined yet: the program then ends at once (_exit) with that thread as it is, by design.
        // Under ThreadSanitizer that thread-leak report alone is left out; every other one counts.
        std::vector<std::string> argv{PROGRAM};
        if (const char* tsan = std::getenv("TSAN_OPTIONS"))
            argv = {"/usr/bin/env", std::string("TSAN_OPTIONS=") + tsan + ":report_thread_leaks=0", PROGRAM};
        const pid_t program = session.spawn(argv, "talkweft");
        ASSERT_TRUE(DesktopSession::waitFor([&] { return readWholeFile(output).find("listening for URL commands") != std::string::npos; }))
            << readWholeFile(output);

        const auto sent = session.run({PROGRAM, "talkweft://run?mode=dictate&text=before-the-end"});
        ASSERT_EQ(sent.status, 0) << sent.out;
        // The moment is what this round tests.
        std::this_thread::sleep_for(after);
        ASSERT_EQ(kill(session.xServer(), SIGKILL), 0);

        const auto status = session.waitForExit(program, PROGRAM_END_WAIT);
        const std::string appLog = readWholeFile(fs::path(session.environment().at("XDG_STATE_HOME")) / "talkweft/talkweft.log");
        ASSERT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after the X server ended\n"
                                        << readWholeFile(output) << appLog;
        const std::string printed = readWholeFile(output);
        // Its own ends: 0 (our quit) or 1 (the toolkit's exit() when it sees the end first).
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) <= 1) << describeStatus(*status) << "\n" << printed << appLog;
        expectNoSanitizerReport(printed);
        // No other app takes the clipboard here: a lost connection is never read as one.
        EXPECT_EQ(appLog.find("another app took the clipboard"), std::string::npos) << appLog;
        if (::testing::Test::HasFailure()) return;
    }
}

// The moments, 100 ms to 970 ms after the command, 30 ms apart: a test each for a few of them, so
// that each stays short on a loaded machine.
struct Moments {
    const char* name;
    std::chrono::milliseconds from, to;
};

void PrintTo(const Moments& moments, std::ostream* out) { *out << moments.name; }

class ProgramEndNearAPaste : public ::testing::TestWithParam<Moments> {};

TEST_P(ProgramEndNearAPaste, TheProgramEndsByItselfWhenTheXServerEnds) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    endAtMomentsAfterADictation(GetParam().from, GetParam().to, 6);
}

INSTANTIATE_TEST_SUITE_P(ProgramEnd, ProgramEndNearAPaste,
                         ::testing::Values(Moments{"DuringTheSave", 100ms, 250ms}, Moments{"DuringTheWriteAndTheKeystroke", 280ms, 430ms},
                                           Moments{"DuringTheSettle", 460ms, 610ms}, Moments{"BeforeTheRestore", 640ms, 790ms},
                                           Moments{"DuringTheRestore", 820ms, 970ms}),
                         [](const ::testing::TestParamInfo<Moments>& info) { return std::string(info.param.name); });

// The program beside a clipboard manager (started with `managerArgs`), the user's text on the
// clipboard, and a window in front whose app is busy: it reads the clipboard `delay` after its
// paste keystroke, and answers no ping, so the keystroke is not held for it. Then one dictation,
// up to its keystroke.
struct BusyWindowBesideAManager {
    DesktopSession& session;
    pid_t manager = -1, program = -1;
    std::unique_ptr<LateReaderWindow> reader;
    bool ready = false;

    BusyWindowBesideAManager(DesktopSession& s, const std::vector<std::string>& managerArgs, std::chrono::milliseconds delay) : session(s) {
        std::vector<std::string> argv{TEST_CLIPBOARD_MANAGER};
        argv.insert(argv.end(), managerArgs.begin(), managerArgs.end());
        manager = session.spawn(argv, "manager");
        if (!DesktopSession::waitFor([&] { return log("manager").find("ready\n") != std::string::npos; })) {
            ADD_FAILURE() << "the clipboard manager did not come up\n" << log("manager");
            return;
        }
        if (session.run({"xclip", "-selection", "clipboard"}, "USEROLD").status != 0 || !DesktopSession::waitFor([&] { return clip() == "USEROLD"; })) {
            ADD_FAILURE() << "the user's text did not reach the clipboard: " << clip();
            return;
        }
        reader = std::make_unique<LateReaderWindow>(session, "reader", delay);
        if (!reader->waitInFront()) {
            ADD_FAILURE() << "the window did not come to the front\n" << reader->output();
            return;
        }
        program = session.spawn({PROGRAM}, "talkweft");
        if (!DesktopSession::waitFor([&] { return log("talkweft").find("listening for URL commands") != std::string::npos; })) {
            ADD_FAILURE() << "the program did not start: " << log("talkweft");
            return;
        }
        if (session.run({PROGRAM, "talkweft://run?mode=dictate&text=dictated-words"}).status != 0 || !reader->waitForKeystroke()) {
            ADD_FAILURE() << "no paste keystroke came\n" << appLog();
            return;
        }
        ready = true;
    }
    std::string log(const std::string& name) const { return readWholeFile(session.runFolder() / "logs" / (name + ".log")); }
    std::string appLog() const { return readWholeFile(fs::path(session.environment().at("XDG_STATE_HOME")) / "talkweft/talkweft.log"); }
    std::string clip() const { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; }
};

// A quit right after a paste into a busy window: the window gets the dictation, never the user's
// clipboard, which a clipboard manager keeps after the program: one that takes it when asked, and
// one that reads the clipboard at each change of owner (our text's too, long before the window
// reads it) and keeps what it read once the program has gone.
TEST(ProgramEnd, AQuitRightAfterAPasteLetsABusyWindowReadTheDictation) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const struct {
        std::vector<std::string> managerArgs;
        const char* kept;  // the manager's line once it holds the user's text, where it does not take it when asked
    } managers[] = {{{}, nullptr}, {{"--read-at-each-change"}, "kept: USEROLD\n"}};
    for (const auto& m : managers) {
        SCOPED_TRACE(m.kept ? "a manager that reads at each change" : "a manager that takes the clipboard when asked");
        SessionOptions options;
        options.environment = false;
        DesktopSession session(options);
        BusyWindowBesideAManager run(session, m.managerArgs, 1500ms);
        ASSERT_TRUE(run.ready);

        ASSERT_EQ(kill(run.program, SIGTERM), 0);
        ASSERT_TRUE(run.reader->waitForPaste()) << run.reader->output() << run.appLog();
        EXPECT_EQ(run.reader->pasted(), "dictated-words") << "the busy window did not paste the dictation\n" << run.appLog();

        const auto status = session.waitForExit(run.program, 30s);
        ASSERT_TRUE(status.has_value()) << "the program did not end\n" << run.appLog();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status) << "\n" << run.appLog();
        expectNoSanitizerReport(run.log("talkweft"));
        // The user's text came back, and the clipboard manager keeps it.
        if (m.kept) {
            EXPECT_TRUE(DesktopSession::waitFor([&] { return run.log("manager").find(m.kept) != std::string::npos; }))
                << run.log("manager") << run.appLog();
            EXPECT_EQ(run.clip(), "USEROLD");
        } else {
            EXPECT_EQ(handoverProblem(run.log("manager"), run.appLog(), run.clip(), "USEROLD"), "") << run.log("manager") << run.appLog();
        }
    }
}

// The busy window closes while the quit waits for it to read the dictation: the wait ends there,
// the user's text comes back at once and the clipboard manager takes it (or, where it does not
// answer within the handover's wait, the log says so).
TEST(ProgramEnd, TheTargetsWindowClosingEndsTheQuitsWaitForItsRead) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    SessionOptions options;
    options.environment = false;
    DesktopSession session(options);
    // It would read long after the quit's wait for it has run out.
    BusyWindowBesideAManager run(session, {}, 60s);
    ASSERT_TRUE(run.ready);

    const auto quit = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(run.program, SIGTERM), 0);
    run.reader->close();
    const auto status = session.waitForExit(run.program, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << run.appLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status) << "\n" << run.appLog();
    EXPECT_NE(run.appLog().find("clipboard: the target's window closed before it read the pasted text; the clipboard is put back\n"),
              std::string::npos)
        << "ended " << took.count() << " ms after the quit\n" << run.appLog();
    EXPECT_EQ(handoverProblem(run.log("manager"), run.appLog(), run.clip(), "USEROLD"), "") << run.log("manager") << run.appLog();
}

// A clipboard manager that reads every value of the clipboard without answering at the quit's
// handover, and takes the clipboard once the program's window has gone (as xfce4-clipman does),
// whether it reads during the handover or at the change of owner before it (the restore's): the
// program ends soon after asking it, the log says what is known, and the user's text stays on the
// clipboard.
TEST(ProgramEnd, AManagerThatReadsTheClipboardWithoutAnsweringIsLoggedForWhatItDid) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const struct {
        const char* managerArg;
        const char* reads;  // the manager's line for its reads
    } managers[] = {{"--keep-silently", "read: "}, {"--read-at-each-change", "changed: "}};
    for (const auto& m : managers) {
        SCOPED_TRACE(m.managerArg);
        SessionOptions options;
        options.environment = false;
        DesktopSession session(options);
        const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
        const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
        pid_t manager = -1;
        const auto run = pasteBesideAManager(session, {m.managerArg}, manager);
        ASSERT_TRUE(run);

        const auto quit = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(run->program, SIGTERM), 0);
        const auto status = session.waitForExit(run->program, 30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
        ASSERT_TRUE(status.has_value()) << "the program did not end\n" << run->appLog();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status);
        EXPECT_NE(run->appLog().find("clipboard: the clipboard manager read the clipboard and did not confirm that it keeps it\n"),
                  std::string::npos)
            << "ended " << took.count() << " ms after the quit\n" << run->appLog();
        EXPECT_EQ(run->appLog().find("the clipboard ends with the program"), std::string::npos) << run->appLog();
        EXPECT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("kept: USER-CLIPBOARD-TEXT\n") != std::string::npos; })) << managerLog();
        // Printed before "kept:" (a busy manager may print it after the program has ended).
        EXPECT_NE(managerLog().find(m.reads), std::string::npos) << managerLog();
        EXPECT_EQ(clip(), "USER-CLIPBOARD-TEXT");
        session.stop(manager);
    }
}

// A second quit while the clipboard manager reads the user's clipboard at the handover (slowly):
// it cuts the waits on others, not the user's data: the manager finishes and holds the user's text.
// The program ends by its own end, or by the watch's where a step ran past its cut (a loaded
// machine's teardown may), which its log says.
TEST(ProgramEnd, ASecondQuitLetsAManagerThatIsReadingTheUsersClipboardFinish) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    SessionOptions options;
    options.environment = false;
    DesktopSession session(options);
    const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    pid_t manager = -1;
    const auto run = pasteBesideAManager(session, {"--slowly"}, manager);
    ASSERT_TRUE(run);

    ASSERT_EQ(kill(run->program, SIGTERM), 0);
    // The manager has read the list of targets and a first value: it is reading.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("read: UTF8_STRING\n") != std::string::npos; }, 30s))
        << managerLog() << run->appLog();
    ASSERT_EQ(kill(run->program, SIGTERM), 0);
    const auto status = session.waitForExit(run->program, 30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << run->appLog();
    EXPECT_NE(managerLog().find("saved: USER-CLIPBOARD-TEXT\n"), std::string::npos) << managerLog() << run->appLog();
    EXPECT_EQ(clip(), "USER-CLIPBOARD-TEXT");
    EXPECT_EQ(run->appLog().find("cut short"), std::string::npos) << run->appLog();
    EXPECT_EQ(secondQuitEndProblem(*status, run->appLog()), "");
    session.stop(manager);
}

}  // namespace
}  // namespace desktoptest::programend

// What a quit of the real talkweft program keeps and refuses: commands sent during its end, the
// history entry of text that reached the field just before it, a replace cut part way by each kind
// of end, and a quit pressed twice beside a clipboard manager. Each test starts desktop sessions of
// its own (Tests/DesktopTestSupport) with the program in them.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "LateReaderWindow.hpp"
#include "ProcessStatus.hpp"
#include "ProgramInSession.hpp"

namespace desktoptest::programendquit {
namespace {

using namespace std::chrono_literals;
using namespace programrun;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The entries of every context's log below the history folder `root`, one JSON value a line.
std::vector<nlohmann::json> loggedEntries(const fs::path& root) {
    std::vector<nlohmann::json> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != "log.jsonl") continue;
        std::istringstream lines(readWholeFile(it->path()));
        for (std::string line; std::getline(lines, line);)
            if (auto entry = nlohmann::json::parse(line, nullptr, false); !entry.is_discarded()) entries.push_back(entry);
    }
    return entries;
}

// The commit subjects of the one context repository below `root`, newest first ("" when none).
std::string commitSubjects(DesktopSession& session, const fs::path& root) {
    const fs::path dir = contextFolder(root);
    return dir.empty() ? "" : session.run({"git", "-C", dir.string(), "log", "--format=%s"}, {}, 20s).out;
}

// Waits for the program's end after a quit: its wait status, or nothing (with the reason added) when
// it still runs after `bound` (then it is stopped).
std::optional<int> waitForTheEnd(ProgramInSession& run, std::chrono::milliseconds bound) {
    const auto status = run.session.waitForExit(run.program, bound);
    if (!status) {
        ADD_FAILURE() << "the program still runs " << bound.count() << " ms after its end began\n" << run.appLog();
        run.session.stop(run.program);
    }
    return status;
}

// After an end whose bound may have cut the commit of the request `subject`: unless it is
// committed, the next start commits what is on disk (the program is then ended again). Once the X
// server has ended, that start is on the simulated desktop (without DISPLAY: another session's X
// server may have taken the display's number). `earlierLog` is shown on failure beside the
// program's log.
void expectCommittedByTheNextStart(ProgramInSession& run, const std::string& subject, const std::string& earlierLog) {
    if (commitSubjects(run.session, run.history()).find(subject + "\n") != std::string::npos) return;
    if (run.session.running(run.session.xServer())) {
        ASSERT_TRUE(run.start());
    } else {
        run.program = run.session.spawn({"/usr/bin/env", "-u", "DISPLAY", PROGRAM}, "talkweft");
    }
    EXPECT_TRUE(DesktopSession::waitFor([&] { return commitSubjects(run.session, run.history()).find(subject + "\n") != std::string::npos; }, 30s))
        << commitSubjects(run.session, run.history()) << earlierLog << run.appLog();
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    waitForTheEnd(run, 30s);
}

// True while `signal`, sent to the process `pid`, waits for a thread of it to take it.
bool signalPending(pid_t pid, int signal) {
    // Read with read(2), as the process may go meanwhile.
    char buffer[4096] = {};
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    std::istringstream status(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// `launcher` (an env command) for a program that is sent quit signals during its launch. Under
// ThreadSanitizer a signal that a thread of the linear algebra library's pool takes (started before
// main, those threads block no signal) was seen to stay unhandled while the launch waited; without
// that pool the program's signal thread takes every quit.
std::vector<std::string> quitSignalsHeard(std::vector<std::string> launcher) {
    if (std::getenv("TSAN_OPTIONS") != nullptr) launcher.push_back("OPENBLAS_NUM_THREADS=1");
    return launcher;
}

// Sends SIGTERM and waits until the program has taken it (two signals pending at once are one);
// false (with the reason added) when it is still pending after seconds.
bool quitTaken(ProgramInSession& run) {
    if (::kill(run.program, SIGTERM) != 0) {
        ADD_FAILURE() << "SIGTERM could not be sent";
        return false;
    }
    if (DesktopSession::waitFor([&] { return !signalPending(run.program, SIGTERM); }, 10s)) return true;
    ADD_FAILURE() << "no thread of the program took SIGTERM within 10 s";
    return false;
}

// Once the end has begun, a URL command (a dictation's, an agent's) is answered that the program is
// quitting and starts nothing, also while the end runs the main loop in its waits (here the
// restore of the user's clipboard waits for a busy window's late read of the dictation). The end is
// held open while the commands come, whatever the machine's speed: after that restore by the
// handover to a clipboard manager that keeps asking and never answers (the handover waits for it
// within its own bound), which the test ends once the commands are answered.
TEST(ProgramEndQuit, CommandsDuringTheEndAreToldTheProgramIsQuittingAndStartNothing) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const fs::path pids = run.session.runFolder() / "agent.pids";
    placeSlowAgent(run, pids);
    const auto log = [&](const char* name) { return readWholeFile(run.session.runFolder() / "logs" / (std::string(name) + ".log")); };
    const pid_t manager = run.session.spawn({TEST_CLIPBOARD_MANAGER, "--never-answer"}, "manager");
    ASSERT_TRUE(DesktopSession::waitFor([&] { return log("manager").find("ready\n") != std::string::npos; })) << log("manager");
    // The user's text: what the program holds after the restore, and hands over at its end.
    ASSERT_EQ(run.session.run({"xclip", "-selection", "clipboard"}, "USER-CLIPBOARD-TEXT").status, 0);
    // xclip's child takes the clipboard after xclip has returned.
    ASSERT_TRUE(DesktopSession::waitFor([&] {
        return run.session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out == "USER-CLIPBOARD-TEXT";
    }));
    ASSERT_TRUE(run.start());
    const LateReaderWindow reader(run.session, "reader", 3000ms);
    ASSERT_TRUE(reader.waitInFront()) << "the busy window did not come to the front\n" << reader.output();
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=dictated"));
    ASSERT_TRUE(reader.waitForKeystroke()) << run.appLog();

    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    // Both at once: what the end must outlast is one command's start, not two in turn.
    std::vector<std::future<CommandResult>> sent;
    for (const std::string url : {"talkweft://run?mode=agent&text=take%20your%20time", "talkweft://run?mode=dictate&text=late"})
        sent.push_back(std::async(std::launch::async, [&run, url] { return run.session.run({PROGRAM, url}); }));
    for (auto& command : sent) EXPECT_EQ(command.get().status, 1);
    ASSERT_FALSE(run.session.waitForExit(run.program, 0ms).has_value())
        << "the end was not held by the busy window and the clipboard manager until the commands were answered\n" << run.appLog();
    // What `talkweft URL` printed (its standard error) for each.
    const std::string printed = log("commands");
    std::size_t told = 0;
    for (std::size_t at = 0; (at = printed.find("talkweft: refused: talkweft is quitting\n", at)) != std::string::npos; ++at) ++told;
    EXPECT_EQ(told, 2u) << printed;
    // The manager's end lets the handover, and the program's end, go on.
    run.session.stop(manager);
    const auto status = waitForTheEnd(run, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status);
    EXPECT_FALSE(fs::exists(pids)) << "an agent started during the end\n" << run.appLog();
    EXPECT_EQ(reader.output().find("pasted: late"), std::string::npos) << reader.output();
    EXPECT_EQ(run.appLog().find("agent: Claude Code"), std::string::npos) << run.appLog();
}

// The end at moments from 0 to 100 ms after a dictation's text showed in the field (right after its
// keystroke, while the paste waits for its settle): the text is in the field, and its history entry
// is written every time.
TEST(ProgramEndQuit, AQuitRightAfterADictationsKeystrokeKeepsItsEntry) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    for (const auto after : {0ms, 20ms, 40ms, 60ms, 80ms, 100ms}) {
        const std::string text = "quit-" + std::to_string(after.count());
        SCOPED_TRACE("SIGTERM " + std::to_string(after.count()) + " ms after " + text + " showed");
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
        ASSERT_TRUE(DesktopSession::waitFor([&] {
            const auto shown = run.field->lastText("entry").value_or("");
            return shown.size() >= text.size() && shown.compare(shown.size() - text.size(), text.size(), text) == 0;
        }, 60s)) << run.field->lastText("entry").value_or("(no text)");
        // The moment is what this round tests.
        std::this_thread::sleep_until(Clock::now() + after);
        ASSERT_EQ(::kill(run.program, SIGTERM), 0);
        const auto status = waitForTheEnd(run, 30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status);
        int found = 0;
        for (const auto& entry : loggedEntries(run.history())) found += entry.value("instruction", "") == text;
        EXPECT_EQ(found, 1) << "the history's log:\n" << run.appLog();
        EXPECT_NE(commitSubjects(run.session, run.history()).find("dictate: " + text + "\n"), std::string::npos) << run.appLog();
    }
}

// A replace whose first edit has shown in the field when the end comes, by SIGTERM, by Esc (then a
// quit) or by the X server's end: the same entry each time, every edit of the result and not
// applied; committed by the end, or by the next start where the end's bound cut its commit (a
// loaded machine). The field's app itself ends the replace as it shows the first edit, before it
// answers the program's calls for the next: at that moment however fast the machine runs.
TEST(ProgramEndQuit, AReplaceCutAfterItsFirstEditIsRecordedAlikeByEveryEnd) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const std::string cut : {"SIGTERM", "Esc", "the X server's end"}) {
        SCOPED_TRACE(cut);
        const std::string end = cut == "Esc" ? "escape" : cut == "SIGTERM" ? "TERM:~/end.pid" : "KILL:~/end.pid";
        ProgramInSession run({"--entry", "start one two", "--end-at", "finish ", end});
        installThreeEditAgent(run);
        ASSERT_TRUE(run.start());
        std::ofstream(run.home() / "end.pid") << (cut == "SIGTERM" ? run.program : run.session.xServer());
        ASSERT_TRUE(run.waitUntilItReadsTheField("start one two"));
        ASSERT_TRUE(run.command("talkweft://run?mode=agent&text=shout"));
        ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry").value_or("").rfind("finish ", 0) == 0; }, 60s))
            << run.field->lastText("entry").value_or("(no text)") << "\n" << run.appLog();
        if (cut == "Esc") {
            ASSERT_TRUE(DesktopSession::waitFor([&] { return !loggedEntries(run.history()).empty(); }, 30s)) << run.appLog();
            ASSERT_EQ(::kill(run.program, SIGTERM), 0);
        }
        const auto status = waitForTheEnd(run, 30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
        EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
        expectCommittedByTheNextStart(run, "agent: shout", run.appLog());
        const auto entries = loggedEntries(run.history());
        ASSERT_EQ(entries.size(), 1u) << "the field last read " << run.field->lastText("entry").value_or("(no text)") << "\n" << run.appLog();
        EXPECT_EQ(entries[0].value("action", ""), "replace");
        EXPECT_EQ(entries[0]["edits"], nlohmann::json::parse(R"([{"find":"start","replace":"finish"},{"find":"one","replace":"ONE"},)"
                                                              R"({"find":"two","replace":"TWO"}])"))
            << entries[0].dump();
        EXPECT_EQ(entries[0].value("applied", true), false) << entries[0].dump();
    }
}

// A quit pressed twice in quick succession right after a dictation, with a clipboard manager that
// takes the clipboard when asked: the second quit cuts the waits on others, not the user's data.
// The manager holds the user's text after the program, the entry is committed (after the next
// start at the latest: what the end's bound cut is on disk and committed then), the program ends
// by its own end (or by the watch's, which says which step ran past its cut: a loaded machine's
// teardown may) and its log says nothing untrue of the clipboard.
TEST(ProgramEndQuit, TwoQuickQuitsKeepTheUsersClipboardAndTheEntry) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const auto apart : {50ms, 200ms}) {
        SCOPED_TRACE("the quits " + std::to_string(apart.count()) + " ms apart");
        ProgramInSession run;
        DesktopSession& session = run.session;
        const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
        const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
        const pid_t manager = session.spawn({TEST_CLIPBOARD_MANAGER}, "manager");
        ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) << managerLog();
        ASSERT_EQ(session.run({"xclip", "-selection", "clipboard"}, "USER-CLIPBOARD-TEXT").status, 0);
        ASSERT_TRUE(DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; })) << clip();
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=twice"));
        ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == "twice"; }, 60s)) << run.appLog();

        ASSERT_EQ(::kill(run.program, SIGTERM), 0);
        std::this_thread::sleep_for(apart);  // the moment of the second quit is what this round tests
        ASSERT_EQ(::kill(run.program, SIGTERM), 0);
        const auto status = waitForTheEnd(run, 20s);
        ASSERT_TRUE(status.has_value());
        const std::string appLog = run.appLog();
        EXPECT_NE(managerLog().find("saved: USER-CLIPBOARD-TEXT\n"), std::string::npos) << managerLog() << appLog;
        EXPECT_EQ(clip(), "USER-CLIPBOARD-TEXT");
        EXPECT_EQ(appLog.find("handover to the clipboard manager was cut short"), std::string::npos) << appLog;
        EXPECT_EQ(secondQuitEndProblem(*status, appLog), "");
        EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();

        expectCommittedByTheNextStart(run, "dictate: twice", appLog);
        session.stop(manager);
    }
}

// A quit right after a dictation reached the field, beside a clipboard manager that knows no
// handover and reads the clipboard's text every half second, taking the clipboard with the last text
// it read once it has no owner (as parcellite and clipit do): the user's text is on the clipboard
// after the program, not the dictation. The quit comes once the manager has read the dictation (as
// it does in most quits within half a second of a paste); the restore then puts the user's text
// back, and a program that ends before the manager's next read leaves it the dictation to put back.
TEST(ProgramEndQuit, AQuitBesideAPollingClipboardManagerLeavesTheUsersTextOnTheClipboard) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    DesktopSession& session = run.session;
    const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    const pid_t manager = session.spawn({TEST_CLIPBOARD_MANAGER, "--poll"}, "manager");
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) << managerLog();
    // The manager's last read ended in `text` (the dictation's spacing may put a space before it).
    const auto polled = [&](const std::string& text) {
        std::istringstream lines(managerLog());
        std::string last;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("polled: ", 0) == 0) last = line;
        return last.size() >= text.size() && last.compare(last.size() - text.size(), text.size(), text) == 0;
    };
    for (int round = 0; round < 2; ++round) {
        const std::string user = "USER-CLIPBOARD-" + std::to_string(round);
        const std::string text = "polled-" + std::to_string(round);
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(session.run({"xclip", "-selection", "clipboard"}, user).status, 0);
        ASSERT_TRUE(DesktopSession::waitFor([&] { return polled(user); })) << managerLog();
        // The log goes on from the round before: this round's lines are those after it.
        const std::size_t logFrom = run.appLog().size();
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
        ASSERT_TRUE(DesktopSession::waitFor([&] {
            const auto shown = run.field->lastText("entry").value_or("");
            return shown.size() >= text.size() && shown.compare(shown.size() - text.size(), text.size(), text) == 0;
        }, 60s)) << run.field->lastText("entry").value_or("(no text)") << "\n" << run.appLog();
        ASSERT_TRUE(DesktopSession::waitFor([&] { return polled(text); }, 10s)) << managerLog();
        // The second round quits once the manager has read the user's text back as well: nothing
        // is left to wait for, and the log says the same.
        if (round == 1) {
            ASSERT_TRUE(DesktopSession::waitFor([&] { return polled(user); }, 10s)) << managerLog();
        }
        // The manager takes the clipboard at its next read once the program has gone (which may
        // come before the test sees the program's end).
        const std::size_t kept = managerLog().rfind("kept: ");
        ASSERT_EQ(::kill(run.program, SIGTERM), 0);
        const auto status = waitForTheEnd(run, 20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status);
        ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().rfind("kept: ") != kept; }, 10s)) << managerLog();
        EXPECT_EQ(clip(), user) << managerLog() << run.appLog();
        EXPECT_NE(run.appLog().find("clipboard: no clipboard manager runs; the programs that watch the clipboard read it before the end\n", logFrom),
                  std::string::npos)
            << run.appLog().substr(logFrom);
    }
    session.stop(manager);
}

// The same manager with an image as the user's clipboard: it reads the dictation, then finds no text
// in the image put back and asks again every half second to no avail. It has looked at what the
// program holds and there is nothing in it that it takes: a quit once the paste is done (nothing
// pending) is not held for a read that cannot come, and the log does not say the manager failed to
// read again. (With no text to read it keeps the dictation it read last: that much is its own.)
TEST(ProgramEndQuit, APollingClipboardManagerThatFindsNoTextInTheUsersImageIsNotWaitedForAtQuit) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    DesktopSession& session = run.session;
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    const pid_t manager = session.spawn({TEST_CLIPBOARD_MANAGER, "--poll"}, "manager");
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) << managerLog();
    const std::string image("\x89PNG\r\n\x1a\nnot-a-real-image", 24);
    // xclip serves its bytes whatever is asked; the program, once it holds the image, only as an image.
    ASSERT_EQ(session.run({"xclip", "-selection", "clipboard", "-t", "image/png"}, image).status, 0);
    // xclip's child takes the clipboard after xclip has returned.
    ASSERT_TRUE(DesktopSession::waitFor([&] {
        return session.run({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, {}, 5s).out == image;
    }));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=imaged"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry").value_or("").find("imaged") != std::string::npos; }, 60s))
        << run.appLog();
    // The manager read the dictation, then found no text in the image put back.
    ASSERT_TRUE(DesktopSession::waitFor([&] {
        const std::string log = managerLog();
        const std::size_t read = log.find("imaged\n");
        return read != std::string::npos && log.find("found no text\n", read) != std::string::npos;
    }, 10s)) << managerLog();
    ASSERT_EQ(session.run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, {}, 5s).out, image) << run.appLog();
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    const auto status = waitForTheEnd(run, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(run.appLog().find("clipboard: no clipboard manager runs"), std::string::npos) << run.appLog();
    EXPECT_EQ(run.appLog().find("did not read it again in time"), std::string::npos) << run.appLog() << managerLog();
    session.stop(manager);
}

// Reads the clipboard's text once through a connection of its own, as a one-time reader (xclip)
// does, and closes it: the window it read with, or None when the read failed.
Window readClipboardOnce(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return None;
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False), XInternAtom(d, "READ_ONCE", False),
                      window, CurrentTime);
    XFlush(d);
    bool read = false;
    DesktopSession::waitFor([&] {
        XEvent event;
        if (!XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) return false;
        read = event.xselection.property != None;
        return true;
    }, 10s);
    XCloseDisplay(d);
    return read ? window : None;
}

// With the user's text on the clipboard, starts the program and dictates `text` into the empty
// field: returns once the field shows it and the user's text is back on the clipboard (xclip reads
// it there, and ends).
void dictateWithTheUsersTextBackAfter(ProgramInSession& run, const std::string& text) {
    DesktopSession& session = run.session;
    ASSERT_EQ(session.run({"xclip", "-selection", "clipboard"}, "USER-TEXT").status, 0);
    // xclip's child takes the clipboard after xclip has returned.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out == "USER-TEXT"; }));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == text; }, 60s)) << run.appLog();
    ASSERT_TRUE(DesktopSession::waitFor([&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out == "USER-TEXT"; }))
        << run.appLog();
}

// Dictates `text`, quits once the field shows `fieldShows`, and expects the end to wait for no
// clipboard watcher: no clipboard manager runs, and the log says the clipboard ends with the program.
void quitAfterADictationAndExpectNoWatcher(ProgramInSession& run, const std::string& text, const std::string& fieldShows) {
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == fieldShows; }, 60s)) << run.appLog();
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    const auto status = waitForTheEnd(run, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(run.appLog().find("clipboard: no clipboard manager runs; the clipboard ends with the program\n"), std::string::npos)
        << run.appLog();
}

// A one-time reader that read the clipboard while the field was in front has ended, and a new
// client has its place on the X server (the server gives a closed connection's resource ids to the
// next client, so its first window has the id the reader's had). That client never read the
// clipboard: a quit after a later dictation does not wait for it, and does not log that a program
// that read the clipboard did not read it again.
TEST(ProgramEndQuit, ANewClientInTheFreedPlaceOfAOneTimeReaderIsNotWaitedForAtQuit) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    DesktopSession& session = run.session;
    ASSERT_NO_FATAL_FAILURE(dictateWithTheUsersTextBackAfter(run, "first"));
    // The reader reads with the field in front, and ends.
    const Window reader = readClipboardOnce(session.display());
    ASSERT_NE(reader, None);
    // A client that makes a window and stays, once the server has given it the reader's place.
    Display* newcomer = nullptr;
    ASSERT_TRUE(DesktopSession::waitFor([&] {
        if (newcomer != nullptr) XCloseDisplay(newcomer);
        newcomer = XOpenDisplay(session.display().c_str());
        if (newcomer == nullptr) return false;
        const Window window = XCreateSimpleWindow(newcomer, DefaultRootWindow(newcomer), 0, 0, 1, 1, 0, 0, 0);
        XSync(newcomer, False);
        return window == reader;
    }, 10s)) << "the reader's place was not given to a new client";
    quitAfterADictationAndExpectNoWatcher(run, "second", "first second");
    XCloseDisplay(newcomer);
}

// A program that reads the clipboard once and ends (xclip, here while the field is in front) is no
// watcher to wait for at a later quit: without a clipboard manager the program ends at once, and
// says so.
TEST(ProgramEndQuit, AOneTimeReaderOfTheClipboardIsNotWaitedForAtQuit) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    // The user's text is back once the field has read the dictation; xclip reads it and ends.
    ASSERT_NO_FATAL_FAILURE(dictateWithTheUsersTextBackAfter(run, "once"));
    // A second dictation, and the quit once the field shows it: what xclip read is not what the
    // program holds now.
    quitAfterADictationAndExpectNoWatcher(run, "twice", "once twice");
}

// A quit pressed twice right after a dictation while the X server is frozen (its socket open,
// nothing answered, as a remote display whose link dropped): the end is held on the server, and the
// watch ends the program within seconds; the entry of the text already in the field is written all
// the same (committed after the next start at the latest).
TEST(ProgramEndQuit, TwoQuitsOnAFrozenXServerRightAfterADictationKeepItsEntry) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    // The watch ends the process at once (_exit).
    ASSERT_TRUE(run.start(unjoinedThreadsAllowed()));
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=frozen"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == "frozen"; }, 60s)) << run.appLog();
    const FrozenXServer frozen(run.session);
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    // The second once the first was taken (a command is refused for it): two signals pending at
    // once are one. The end is held on the server meanwhile, however long the commands take.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.session.run({PROGRAM, "talkweft://probe"}).status != 0; }, 60s));
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    const auto status = waitForTheEnd(run, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    const std::string appLog = run.appLog();
    EXPECT_NE(appLog.find("quit: the end is held by "), std::string::npos) << appLog;
    frozen.thaw();
    // The watch's bound may have cut the commit.
    expectCommittedByTheNextStart(run, "dictate: frozen", appLog);
}

// A quit during the launch (the main thread held a moment at the X display's look-up, the end's
// object made): the launch finishes, and the program ends through the end's steps with status 0.
TEST(ProgramEndQuit, AQuitDuringTheLaunchLetsItFinishAndThenEndsTheProgram) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const ExitProbe probe(run.session);
    ASSERT_TRUE(run.launch(quitSignalsHeard(probe.launcher("XOpenDisplay:hold"))));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return probe.notes().find("at XOpenDisplay\n") != std::string::npos; }, 60s))
        << probe.notes() << run.output();
    ASSERT_TRUE(quitTaken(run));
    ASSERT_TRUE(probe.send("go"));

    const auto status = waitForTheEnd(run, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(*status) << "\n" << run.appLog();
    EXPECT_NE(run.output().find("listening for URL commands"), std::string::npos) << "the launch did not finish\n" << run.output();
    EXPECT_EQ(run.appLog().find("quit: the end is held"), std::string::npos) << run.appLog();
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
}

// The X server freezes once the X11 desktop is up (the main thread held there a moment by the exit
// probe, then let go: the tray's first request waits on the server), and a quit comes twice during
// the launch: the second ends the held launch as it ends a held end, and the log names the launch.
TEST(ProgramEndQuit, TwoQuitsEndALaunchHeldByAFrozenXServer) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const ExitProbe probe(run.session);
    // The watch ends the process at once (_exit).
    ASSERT_TRUE(run.launch(quitSignalsHeard(unjoinedThreadsAllowed(probe.launcher("pa_threaded_mainloop_new:hold")))));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return probe.notes().find("at pa_threaded_mainloop_new\n") != std::string::npos; }, 60s))
        << probe.notes() << run.output();
    const FrozenXServer frozen(run.session);
    ASSERT_TRUE(probe.send("go"));
    ASSERT_TRUE(quitTaken(run));
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);

    const auto status = waitForTheEnd(run, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
    EXPECT_EQ(run.output().find("listening for URL commands"), std::string::npos) << "the launch was not held\n" << run.output();
    EXPECT_NE(run.appLog().find("quit: the end is held by the launch: "), std::string::npos) << run.appLog();
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
}

}  // namespace
}  // namespace desktoptest::programendquit

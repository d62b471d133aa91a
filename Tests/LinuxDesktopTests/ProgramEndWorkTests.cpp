// What the real talkweft program's end does to the work under way: an agent's process tree, the
// history write of the last dictation, the handover to a clipboard manager while that write's
// commit runs, and a handover to a manager that never answers.
// Each test starts desktop sessions of its own (Tests/DesktopTestSupport), the program in them
// with a GTK field in front, and ends the program by killing the X server or by signals.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopSession.hpp"
#include "FieldApps.hpp"
#include "ProcessStatus.hpp"
#include "ProgramInSession.hpp"
#include "TalkweftCore/Context.hpp"
#include "TalkweftCore/History.hpp"

namespace desktoptest::programendwork {
namespace {

using namespace std::chrono_literals;
using namespace programrun;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A coding agent that is still at work when the X server ends (the session's end) is ended with
// its whole process tree, on whichever path the program learns of the end (its own connection, or
// the toolkit's exit()), before the program is gone.
TEST(ProgramEndWork, AnAgentRunningWhenTheXServerEndsIsEndedWithItsChildren) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(std::string("X server ended by ") + strsignal(signal));
        ProgramInSession run;
        const fs::path pids = run.session.runFolder() / "agent.pids";
        placeSlowAgent(run, pids);
        ASSERT_TRUE(run.start());
        const auto agentPids = startSlowAgent(run, pids);
        const pid_t shell = agentPids.first, child = agentPids.second;
        ASSERT_GT(shell, 0);
        ASSERT_GT(child, 0);

        ASSERT_EQ(::kill(run.session.xServer(), signal), 0);
        const auto status = run.session.waitForExit(run.program, PROGRAM_END_WAIT);
        // Ended with the program's end: only the kernel's delivery of a SIGKILL may still be due
        // (the agent's child alone would run 30 s).
        const bool gone = DesktopSession::waitFor([&] { return ended(shell) && ended(child); }, 10s);
        EXPECT_TRUE(gone) << "the agent's shell " << (ended(shell) ? "ended" : "still runs") << ", its child "
                          << (ended(child) ? "ended" : "still runs") << " after the program's end\n"
                          << run.appLog();
        ASSERT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after the X server ended";
        EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
        EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
        // Left to the session otherwise: ended here, so a failure leaves nothing behind.
        for (const pid_t pid : {shell, child})
            if (!ended(pid)) ::kill(pid, SIGKILL);
    }
}

// A library that calls exit() on a thread of its own while an agent runs (the exit probe): the
// program ends as a quit ends it, the agent with its whole process tree, and with the status the
// library asked for. No exit handler or static destructor runs while the main thread still runs:
// a crash, or a sanitizer's report of a race, fails the test.
TEST(ProgramEndWork, AnExitOffTheMainThreadEndsTheRunningAgentWithItsChildren) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const ExitProbe probe(run.session);
    const fs::path pids = run.session.runFolder() / "agent.pids";
    placeSlowAgent(run, pids);
    ASSERT_TRUE(run.start(probe.launcher()));
    const auto agentPids = startSlowAgent(run, pids);
    const pid_t shell = agentPids.first, child = agentPids.second;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);

    ASSERT_TRUE(probe.send("exit")) << "the exit probe is not in the program\n" << run.output();
    const auto status = run.session.waitForExit(run.program, PROGRAM_END_WAIT);
    ASSERT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after the exit()\n" << run.appLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << describeStatus(*status) << "\n" << run.output();
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    EXPECT_NE(run.appLog().find("quit: ended by exit() while running"), std::string::npos) << run.appLog();
    // The agent's end is part of the program's: only the kernel's delivery of a SIGKILL may still be due.
    EXPECT_TRUE(DesktopSession::waitFor([&] { return ended(shell) && ended(child); }, 10s))
        << "after the program's end, the agent's shell " << (ended(shell) ? "had ended" : "still ran") << " and its child "
        << (ended(child) ? "had ended" : "still ran") << "\n"
                                              << run.appLog();
    for (const pid_t pid : {shell, child})
        if (!ended(pid)) ::kill(pid, SIGKILL);
}

// The toolkit's own connection to the X server breaks (its client is killed; ours stay): it says
// so and calls exit(). The program's end is taken at that message, before any exit handler runs:
// one registered after the program's own (as a library does that makes its statics or its cleanup
// on first use) would run first and tear down what the end still uses. So it never runs.
TEST(ProgramEndWork, TheToolkitsBrokenConnectionEndsTheProgramBeforeAnyExitHandlerRuns) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const ExitProbe probe(run.session);
    ASSERT_TRUE(run.start(probe.launcher()));
    // A dictation: the main loop runs (the program's exit handler is in place) and the heads-up
    // panel, a window of the toolkit, has been shown.
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=dictated"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == "dictated"; }, 60s));
    ASSERT_TRUE(probe.send("atexit"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return probe.notes().find("registered\n") != std::string::npos; }, 10s)) << probe.notes();
    // The toolkit's windows carry the program's pid; killing the client of one ends that connection.
    const auto windows = run.session.run({"xdotool", "search", "--pid", std::to_string(run.program)}, {}, 10s);
    std::istringstream ids(windows.out);
    std::string window;
    ASSERT_TRUE(ids >> window) << "no window of the program: " << windows.out;
    ASSERT_EQ(run.session.run({"xkill", "-id", window}, {}, 10s).status, 0);

    const auto status = run.session.waitForExit(run.program, PROGRAM_END_WAIT);
    ASSERT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after its toolkit's connection broke\n"
                                    << run.appLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describeStatus(*status) << "\n" << run.output();
    EXPECT_NE(run.appLog().find("quit: ended by exit() while running (the toolkit's X connection broke)"), std::string::npos)
        << run.appLog();
    EXPECT_EQ(probe.notes().find("late exit handler ran"), std::string::npos) << probe.notes() << run.appLog();
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
}

// The entries stored below the history `root` and not yet committed (pending records).
std::size_t pendingEntries(const fs::path& root) {
    std::size_t found = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.parent_path().filename() == ".pending" && path.extension() == ".entry" &&
            path.filename().string().rfind("damaged-", 0) != 0)
            ++found;
    }
    return found;
}

// The program's next start once the one before has ended with the X server, on the simulated
// desktop (without DISPLAY: another session's X server may have taken the display's number): it
// commits the entries the end left pending. Waits until none is pending, then ends the program.
// False (with the reason added) when they were not all committed.
bool commitAtTheNextStart(ProgramInSession& run) {
    run.program = run.session.spawn({"/usr/bin/env", "-u", "DISPLAY", PROGRAM}, "talkweft");
    const bool committed = DesktopSession::waitFor([&] { return pendingEntries(run.history()) == 0; }, 60s);
    EXPECT_TRUE(committed) << pendingEntries(run.history()) << " entries still pending at the next start\n" << run.appLog();
    ::kill(run.program, SIGTERM);
    EXPECT_TRUE(run.session.waitForExit(run.program, PROGRAM_END_WAIT).has_value()) << run.appLog();
    return committed;
}

// What is wrong with the history under `root` after one request whose commit subject is
// `subject`: empty when there is exactly one context folder, a whole git repository whose last
// commit is that request, with its entry (holding `logged`) the one line of its log, and nothing
// else (no repository made only in part, no folder it was being made in, no entry still pending).
std::string historyProblem(DesktopSession& session, const fs::path& root, const std::string& subject, const std::string& logged) {
    std::vector<fs::path> repositories;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == ".git") {
            repositories.push_back(it->path().parent_path());
            it.disable_recursion_pending();
        } else if (name.rfind(".new-repository-", 0) == 0) {
            return "a repository was left half-made in " + it->path().string();
        } else if (name == ".pending") {
            return "the pending folder was left: " + it->path().string();
        }
    }
    if (repositories.size() != 1) return std::to_string(repositories.size()) + " context folders under " + root.string();
    const fs::path& dir = repositories.front();
    const auto commits = session.run({"git", "-C", dir.string(), "log", "--format=%s"}, {}, 20s);
    if (commits.status != 0) return "git cannot read " + dir.string() + " (a repository made only in part)";
    if (commits.out.rfind(subject + "\n", 0) != 0) return "the last commits are:\n" + commits.out;
    const std::string log = readWholeFile(dir / "log.jsonl");
    if (log.find(logged) == std::string::npos) return "the log lacks the entry: " + log;
    if (std::count(log.begin(), log.end(), '\n') != 1) return "the log holds more than the one entry:\n" + log;
    return "";
}

// Ends the X server under the running program, then waits for the program's end: false (with
// the reason added) when it did not end by itself.
bool killTheXServer(ProgramInSession& run) {
    if (::kill(run.session.xServer(), SIGKILL) != 0) {
        ADD_FAILURE() << "the X server could not be killed";
        return false;
    }
    const auto status = run.session.waitForExit(run.program, PROGRAM_END_WAIT);
    if (!status) {
        ADD_FAILURE() << "the program still runs " << PROGRAM_END_WAIT.count() << " s after the X server ended\n" << run.appLog();
        run.session.stop(run.program);  // what it wrote is looked at all the same
        return false;
    }
    EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status);
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    return true;
}

// Dictates, ends the X server `after` the text showed in the field, and looks at the history:
// the entry is written all the same, once, and the context's folder is never left with a
// repository made only in part. An entry whose commit the end's bound cut (a busy machine) is
// pending and is committed by the program's next start.
void dictateThenEndTheXServer(std::chrono::milliseconds after) {
    SCOPED_TRACE("X server killed " + std::to_string(after.count()) + " ms after the paste showed");
    ProgramInSession run;
    ASSERT_TRUE(run.start());
    const std::string text = "dictated-" + std::to_string(after.count());
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == text; }, 60s))
        << run.field->lastText("entry").value_or("(no text)");
    // The moment is what is tested here, counted from the paste seen in the field.
    std::this_thread::sleep_until(Clock::now() + after);
    killTheXServer(run);
    if (pendingEntries(run.history()) > 0) commitAtTheNextStart(run);
    const std::string problem = historyProblem(run.session, run.history(), "dictate: " + text, "\"" + text + "\"");
    EXPECT_EQ(problem, "") << run.appLog();
}

// The X server ends while the history of the last dictation is being written (its field read due,
// the store making the context's repository).
TEST(ProgramEndWork, ADictationIsInTheHistoryWhenTheXServerEndsRightAfterItsPaste) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const auto after : {400ms, 450ms, 500ms, 550ms, 600ms}) dictateThenEndTheXServer(after);
}

// The X server ends between a dictation's paste keystroke and its record: in the paste's settle,
// where the toolkit's exit() ends the process from inside the paste.
TEST(ProgramEndWork, ADictationIsInTheHistoryWhenTheXServerEndsBetweenItsKeystrokeAndItsRecord) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const auto after : {0ms, 40ms, 80ms}) dictateThenEndTheXServer(after);
}

// The X server ends while an agent's replace is being applied, once its first edit shows in the
// field (the later edits' selections and pastes, the toolkit's exit() ending the process from
// inside their waits): the replace is in the history, once, with the first edit among those it
// records (committed at the end, or by the next start when the end's bound cut its commit).
TEST(ProgramEndWork, AReplaceIsInTheHistoryWhenTheXServerEndsAfterItsFirstEditShows) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    for (const auto after : {0ms, 150ms, 300ms}) {
        SCOPED_TRACE("X server killed " + std::to_string(after.count()) + " ms after the first edit showed");
        ProgramInSession run({"--entry", "start one two"});
        installThreeEditAgent(run);
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.waitUntilItReadsTheField("start one two"));
        ASSERT_TRUE(run.command("talkweft://run?mode=agent&text=shout"));
        // Any text the field reported with the first edit in place (later edits may follow at once).
        const auto firstEditShown = [&] {
            for (const auto& line : run.field->lines())
                if (line.find(R"("text": "finish )") != std::string::npos) return true;
            return false;
        };
        ASSERT_TRUE(DesktopSession::waitFor(firstEditShown, 60s)) << run.field->lastText("entry").value_or("(no text)") << "\n"
                                                                 << run.appLog();
        std::this_thread::sleep_until(Clock::now() + after);
        killTheXServer(run);
        if (pendingEntries(run.history()) > 0) commitAtTheNextStart(run);
        const std::string problem =
            historyProblem(run.session, run.history(), "agent: shout", R"("edits":[{"find":"start","replace":"finish"})");
        EXPECT_EQ(problem, "") << "the field last read " << run.field->lastText("entry").value_or("(no text)") << "\n"
                               << run.appLog();
    }
}

// The context folder that the program's history gives the field in front: from the program's own
// probe of it (the context it captured, in its log) and the history's root of the run. Empty (with
// the reason added) when the program never probes it.
fs::path fieldContextFolder(ProgramInSession& run) {
    std::string json;
    const bool probed = DesktopSession::waitFor([&] {
        const std::size_t from = run.appLog().size();
        return run.command("talkweft://probe") && DesktopSession::waitFor([&] {
                   const std::string log = run.appLog();
                   const auto line = log.find("probe subject=", from);
                   const auto open = line == std::string::npos ? line : log.find("\n{", line);
                   const auto close = open == std::string::npos ? open : log.find("\n}", open);
                   if (close == std::string::npos) return false;
                   json = log.substr(open + 1, close + 2 - (open + 1));
                   return true;
               }, 5s);
    });
    if (!probed) {
        ADD_FAILURE() << "the program never probed the field\n" << run.appLog();
        return {};
    }
    const auto ctx = talkweft::AppContext::fromJSON(nlohmann::ordered_json::parse(json));
    return talkweft::HistoryStore(run.history()).calcDir(talkweft::calcContextKey(ctx));
}

// The history's git slowed in the repository of the context folder `dir` (made as the program makes
// one when missing), in its own configuration: a clean filter (every file) that, while `flag`
// exists, writes the pids of git, itself and its child to `pids` and sleeps far past the end's
// bound, with git add holding the index lock. The history's git reads no other configuration.
void slowHistoryGit(DesktopSession& session, const fs::path& dir, const fs::path& flag, const fs::path& pids) {
    const fs::path filter = session.runFolder() / "slow-filter";
    std::ofstream(filter) << "#!/bin/sh\nif [ -e '" << flag.string() << "' ]; then\n  sleep 100 &\n  echo $PPID $$ $! > '" << pids.string()
                          << ".new'\n  mv '" << pids.string() << ".new' '" << pids.string() << "'\n  wait\nfi\nexec cat\n";
    fs::permissions(filter, fs::perms::owner_all);
    const auto git = [&](const std::vector<std::string>& args) {
        std::vector<std::string> command = {"git", "-C", dir.string()};
        command.insert(command.end(), args.begin(), args.end());
        const auto r = session.run(command, {}, 20s);
        EXPECT_EQ(r.status, 0) << "git " << args.front() << ": " << r.out;
    };
    if (!fs::exists(dir / ".git")) {
        fs::create_directories(dir);
        git({"init", "-q"});
        git({"config", "user.name", "Talkweft"});
        git({"config", "user.email", "talkweft@localhost"});
        git({"config", "commit.gpgsign", "false"});
    }
    git({"config", "filter.slow.clean", filter.string()});
    fs::create_directories(dir / ".git/info");
    std::ofstream(dir / ".git/info/attributes") << "* filter=slow\n";
    std::ofstream(flag) << "slow\n";
}

// The lines of `log` that begin with `prefix`.
std::vector<std::string> linesWith(const std::string& log, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(prefix) != std::string::npos) lines.push_back(line);
    return lines;
}

// The history's commits, oldest first: each one's subject and how many lines its log.jsonl holds.
std::vector<std::pair<std::string, std::size_t>> historyCommits(DesktopSession& session, const fs::path& dir) {
    std::vector<std::pair<std::string, std::size_t>> commits;
    const auto ids = session.run({"git", "-C", dir.string(), "rev-list", "--reverse", "HEAD"}, {}, 20s);
    std::istringstream in(ids.out);
    for (std::string id; std::getline(in, id);) {
        const auto subject = session.run({"git", "-C", dir.string(), "log", "-1", "--format=%s", id}, {}, 20s).out;
        const auto log = session.run({"git", "-C", dir.string(), "show", id + ":log.jsonl"}, {}, 20s);
        commits.emplace_back(subject.substr(0, subject.find('\n')),
                             log.status == 0 ? static_cast<std::size_t>(std::count(log.out.begin(), log.out.end(), '\n')) : 0);
    }
    return commits;
}

// What is wrong with the history of `dir` once every entry of `dictated` (in order) should be
// committed: empty when each is one line of log.jsonl, in order, and each was committed under its
// own "dictate" commit adding its own line (observe commits add none), with nothing staged,
// modified or left over (no pending record, no temporary folder, no lock).
std::string committedProblem(DesktopSession& session, const fs::path& dir, const std::vector<std::string>& dictated) {
    std::vector<std::string> logged;
    std::istringstream log(readWholeFile(dir / "log.jsonl"));
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find("\"instruction\":\"");
        logged.push_back(at == std::string::npos ? line : line.substr(at + 15, line.find('"', at + 15) - at - 15));
    }
    if (logged != dictated) {
        std::string all;
        for (const auto& l : logged) all += "  " + l + "\n";
        return "log.jsonl holds:\n" + all;
    }
    std::size_t lines = 0, next = 0;
    std::string shown;
    for (const auto& [subject, count] : historyCommits(session, dir)) {
        shown += "  " + subject + " (" + std::to_string(count) + " lines)\n";
        if (subject.rfind("observe: ", 0) == 0) {
            if (count != lines) return "an observe commit holds an entry:\n" + shown;
        } else if (next >= dictated.size() || subject != "dictate: " + dictated[next] || count != ++lines) {
            return "the commits are not one per entry, in order:\n" + shown;
        } else {
            ++next;
        }
    }
    if (next != dictated.size()) return "entries are not committed:\n" + shown;
    const auto status = session.run({"git", "-C", dir.string(), "status", "--porcelain", "--ignored"}, {}, 20s);
    if (status.status != 0 || !status.out.empty()) return "left staged, modified or over:\n" + status.out;
    if (fs::exists(dir / ".git/index.lock")) return "git's index lock was left";
    return "";
}

// History writes whose git runs past the end's bound (a clean filter in the user's git
// configuration) are cut at the end, on a quit and when the X server ends, with a fresh history or
// an existing one, after one dictation or two: the program ends with no git of its history (nor
// what git started) running on, every entry whose text reached the field is kept pending, the log
// says so in one true line, and the next program (its start, and its first write when the X server
// is there) commits each once, in order, under its own action line, leaving nothing staged or over.
TEST(ProgramEndWork, HistoryWritesCutAtTheEndsBoundLeaveNoGitRunningAndEveryEntryIsCommittedLater) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const struct {
        bool existing;  // the context already has a history
        int dictations;
        bool xServerEnds;  // else SIGTERM
    } cases[] = {{false, 1, false}, {true, 2, false}, {false, 2, true}, {true, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.existing ? "an existing history, " : "a fresh history, ") + std::to_string(c.dictations) +
                     " dictation(s), " + (c.xServerEnds ? "the X server ends" : "SIGTERM"));
        ProgramInSession run;
        const fs::path flag = run.session.runFolder() / "slow-git";
        const fs::path pids = run.session.runFolder() / "filter.pids";
        std::vector<std::string> dictated;
        ASSERT_TRUE(run.start());
        const fs::path dir = fieldContextFolder(run);
        ASSERT_FALSE(dir.empty());
        slowHistoryGit(run.session, dir, flag, pids);
        if (c.existing) fs::remove(flag);
        const auto lastCommit = [&](const fs::path& dir) {
            return run.session.run({"git", "-C", dir.string(), "log", "-1", "--format=%s"}, {}, 20s).out;
        };
        if (c.existing) {
            ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=earlier-entry"));
            ASSERT_TRUE(DesktopSession::waitFor([&] { return lastCommit(dir) == "dictate: earlier-entry\n"; }, 60s))
                << run.appLog();
            dictated.push_back("earlier-entry");
            std::ofstream(flag) << "slow\n";
        }
        for (int i = 1; i <= c.dictations; ++i) {
            const std::string text = "cut-entry-" + std::to_string(i);
            ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
            ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry").value_or("").find(text) != std::string::npos; }, 60s))
                << run.field->lastText("entry").value_or("(no text)") << "\n" << run.appLog();
            dictated.push_back(text);
            if (i == 1) {
                ASSERT_TRUE(DesktopSession::waitFor([&] { return fs::exists(pids); }, 60s)) << "the history's git add never ran\n" << run.appLog();
            }
            // Its record has begun (the field read after the paste is done): the entry is stored,
            // its commit waits for the one before.
            ASSERT_TRUE(DesktopSession::waitFor([&] { return pendingEntries(run.history()) == static_cast<std::size_t>(i); }, 60s))
                << pendingEntries(run.history()) << " entries pending\n" << run.appLog();
        }
        long git = 0, filter = 0, sleeper = 0;
        std::ifstream(pids) >> git >> filter >> sleeper;
        ASSERT_GT(sleeper, 0) << readWholeFile(pids);

        // The end while the first entry's commit is held by git and the second waits for it.
        const auto endAt = Clock::now();
        ASSERT_EQ(::kill(c.xServerEnds ? run.session.xServer() : run.program, c.xServerEnds ? SIGKILL : SIGTERM), 0);
        const auto status = run.session.waitForExit(run.program, PROGRAM_END_WAIT);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - endAt);
        EXPECT_TRUE(status.has_value()) << "the program still runs " << PROGRAM_END_WAIT.count() << " s after its end began\n" << run.appLog();
        if (!status) run.session.stop(run.program);
        else EXPECT_TRUE(WIFEXITED(*status)) << describeStatus(*status) << " after " << took.count() << " ms";
        // Killed with the program's last steps: only the kernel's delivery of SIGKILL may still be due.
        const bool gone = DesktopSession::waitFor([&] { return ended(git) && ended(filter) && ended(sleeper); }, 10s);
        EXPECT_TRUE(gone) << "git " << (ended(git) ? "ended" : "runs") << ", its filter " << (ended(filter) ? "ended" : "runs")
                          << ", the filter's child " << (ended(sleeper) ? "ended" : "runs") << " after the program's end";
        for (const long pid : {git, filter, sleeper})
            if (!ended(static_cast<pid_t>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);

        ASSERT_EQ(contextFolder(run.history()), dir) << "not the one context folder under " << run.history();
        EXPECT_FALSE(fs::exists(dir / ".git/index.lock")) << "git's index lock was left";
        EXPECT_EQ(pendingEntries(run.history()), static_cast<std::size_t>(c.dictations)) << run.appLog();
        const auto told = linesWith(run.appLog(), "history:");
        EXPECT_EQ(told.size(), 1u) << run.appLog();
        const std::string cut = c.dictations == 1 ? "a history write short; its entry is kept and is"
                                                  : "2 history writes short; their entries are kept and are";
        if (!told.empty()) {
            EXPECT_NE(told[0].find("history: the end's bound cut " + cut + " committed at the context's next write or the next start"),
                      std::string::npos)
                << told[0];
        }

        // The next program, at once, with git back to its usual speed.
        fs::remove(flag);
        if (c.xServerEnds) {
            commitAtTheNextStart(run);  // on the simulated desktop: the X server is gone
        } else {
            ASSERT_TRUE(run.start());
            ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=next-entry"));
            dictated.push_back("next-entry");
            EXPECT_TRUE(DesktopSession::waitFor([&] { return lastCommit(dir) == "dictate: next-entry\n"; }, 60s))
                << "the last commit: " << lastCommit(dir) << run.appLog();
            ASSERT_EQ(::kill(run.program, SIGTERM), 0);
            EXPECT_TRUE(run.session.waitForExit(run.program, PROGRAM_END_WAIT).has_value()) << run.appLog();
        }
        EXPECT_EQ(committedProblem(run.session, dir, dictated), "") << run.appLog();
        EXPECT_EQ(linesWith(run.appLog(), "history:").size(), 1u) << "the next program's history failed\n" << run.appLog();
    }
}

// A quit while the history's commits are held by a slow git (the clean filter) beside a clipboard
// manager: the manager takes the user's clipboard while the commits still run (the program says it
// took it before the end's bound cuts them), so the X server's end then (a logout right after the
// quit) takes nothing of it; the entry, kept pending by the end's bound, is committed at the next
// start.
TEST(ProgramEndWork, TheClipboardManagerHasTheUsersClipboardBeforeTheHistorysSlowCommitsEnd) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    DesktopSession& session = run.session;
    const fs::path flag = session.runFolder() / "slow-git";
    const fs::path pids = session.runFolder() / "filter.pids";
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    session.spawn({TEST_CLIPBOARD_MANAGER}, "manager");  // ends with the X server
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) << managerLog();
    ASSERT_EQ(session.run({"xclip", "-selection", "clipboard"}, "USER-CLIPBOARD-TEXT").status, 0);
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; }));
    ASSERT_TRUE(run.start());
    const fs::path dir = fieldContextFolder(run);
    ASSERT_FALSE(dir.empty());
    slowHistoryGit(session, dir, flag, pids);
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=handed-entry"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == "handed-entry"; }, 60s)) << run.appLog();
    ASSERT_TRUE(DesktopSession::waitFor([&] { return fs::exists(pids); }, 60s)) << "the history's git add never ran\n" << run.appLog();
    ASSERT_TRUE(DesktopSession::waitFor([&] { return pendingEntries(run.history()) == 1; }, 60s)) << run.appLog();
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; }, 30s)) << clip();
    pid_t git = 0, filter = 0, sleeper = 0;
    std::ifstream(pids) >> git >> filter >> sleeper;
    ASSERT_GT(sleeper, 0) << readWholeFile(pids);

    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    // The program's own sign that the handover is settled: it heard the manager's answer.
    const std::string taken = "clipboard: the clipboard manager took the clipboard\n";
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.appLog().find(taken) != std::string::npos; }, 30s))
        << managerLog() << run.appLog();
    ASSERT_TRUE(killTheXServer(run));
    const std::string appLog = run.appLog();
    EXPECT_NE(managerLog().find("saved: USER-CLIPBOARD-TEXT\n"), std::string::npos) << managerLog();
    EXPECT_EQ(appLog.find("the clipboard ends with the program"), std::string::npos) << appLog;
    // The handover did not wait for the commits: they were cut by the end's bound after it.
    const auto cut = appLog.find("history: the end's bound cut a history write short");
    EXPECT_NE(cut, std::string::npos) << appLog;
    EXPECT_LT(appLog.find(taken), cut) << "the handover waited for the history's commits\n" << appLog;
    // Killed with the program's last steps: only the kernel's delivery of SIGKILL may still be due.
    EXPECT_TRUE(DesktopSession::waitFor([&] { return ended(git) && ended(filter) && ended(sleeper); }, 10s));
    for (const pid_t pid : {git, filter, sleeper})
        if (!ended(pid)) ::kill(pid, SIGKILL);

    EXPECT_EQ(pendingEntries(run.history()), 1u) << run.appLog();
    fs::remove(flag);
    commitAtTheNextStart(run);
    ASSERT_EQ(contextFolder(run.history()), dir) << "not the one context folder under " << run.history();
    EXPECT_EQ(committedProblem(session, dir, {"handed-entry"}), "") << run.appLog();
}

// A quit hands the user's clipboard to a clipboard manager that keeps asking for its targets and
// never answers: a second SIGTERM cuts the handover at once, and the program ends.
TEST(ProgramEndWork, ASecondSigtermEndsAStalledHandoverAtOnce) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    DesktopSession& session = run.session;
    const auto managerLog = [&] { return readWholeFile(session.runFolder() / "logs/manager.log"); };
    const auto clip = [&] { return session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    const pid_t manager = session.spawn({TEST_CLIPBOARD_MANAGER, "--never-answer"}, "manager");
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("ready\n") != std::string::npos; })) << managerLog();
    ASSERT_EQ(session.run({"xclip", "-selection", "clipboard"}, "USER-CLIPBOARD-TEXT").status, 0);
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; }));
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=dictated"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry") == "dictated"; }, 60s));
    // The program serves the user's text again: it is what the quit hands over.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip() == "USER-CLIPBOARD-TEXT"; }, 30s)) << clip();

    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    // The manager has asked for the targets twice: the handover is under way.
    ASSERT_TRUE(DesktopSession::waitFor([&] { return managerLog().find("asked 2\n") != std::string::npos; }, 30s))
        << "the handover did not begin\n" << managerLog() << run.appLog();
    ASSERT_FALSE(session.waitForExit(run.program, 0ms).has_value()) << "the handover did not wait for the manager";
    const auto second = Clock::now();
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    // The second quit cuts the handover at once, which its log line says below (without the cut the
    // handover waits 10 s for this manager and says it did not answer in time); the end's watch ends
    // a step still running past its cut. How long the rest of the end takes is the machine's and the
    // build's: the bound only stops a hung program.
    const auto bound = 30s;
    const auto status = session.waitForExit(run.program, bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second);
    ASSERT_TRUE(status.has_value()) << "still running " << bound.count() << " s after the second SIGTERM\n" << run.appLog();
    EXPECT_EQ(secondQuitEndProblem(*status, run.appLog()), "") << "after " << took.count() << " ms";
    // The clipboard is left with no owner: the log says why.
    EXPECT_NE(run.appLog().find("clipboard: the handover to the clipboard manager was cut short"), std::string::npos) << run.appLog();
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    session.stop(manager);
}

// The X server freezes (its socket open, nothing answered, as a remote display whose link dropped)
// while an agent works and the restore of the user's clipboard is pending: the first SIGTERM ends
// the agent's process tree before anything waits on the server, and a second ends the program
// within seconds (the end's watch ends the step held on the server).
TEST(ProgramEndWork, AFrozenXServerHoldsNeitherTheAgentNorASecondSigterm) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    // A field that never reads the clipboard: the restore after the dictation stays pending.
    ProgramInSession run({"--no-paste"});
    const fs::path pids = run.session.runFolder() / "agent.pids";
    placeSlowAgent(run, pids);
    // The second quit's end is immediate (_exit).
    ASSERT_TRUE(run.start(unjoinedThreadsAllowed()));
    const auto clip = [&] { return run.session.run({"xclip", "-selection", "clipboard", "-o"}, {}, 5s).out; };
    ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=dictated"));
    ASSERT_TRUE(DesktopSession::waitFor([&] { return clip() == "dictated"; }, 60s)) << run.appLog();
    // The agent's command is ignored while the dictation's work runs: sent again until it starts.
    ASSERT_TRUE(DesktopSession::waitFor([&] {
        if (fs::exists(pids)) return true;
        run.command("talkweft://run?mode=agent&text=take%20your%20time");
        return DesktopSession::waitFor([&] { return fs::exists(pids); }, 500ms);
    }, 30s)) << run.appLog();
    pid_t shell = 0, child = 0;
    std::ifstream(pids) >> shell >> child;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);

    const FrozenXServer frozen(run.session);
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    const bool agentEnded = DesktopSession::waitFor([&] { return ended(shell) && ended(child); }, 10s);
    EXPECT_TRUE(agentEnded) << "the agent's shell " << (ended(shell) ? "ended" : "still runs") << ", its child "
                            << (ended(child) ? "ended" : "still runs") << " 10 s after the first SIGTERM\n" << run.appLog();
    const auto second = Clock::now();
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    // The end's watch ends the step held on the server HELD_AFTER after its cut by the second quit
    // (without it the end waits on the frozen server for good); how long its last steps take (the
    // log, the children) is the machine's and the build's: the bound only stops a hung program.
    const auto bound = 30s;
    const auto status = run.session.waitForExit(run.program, bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second);
    EXPECT_TRUE(status.has_value()) << "still running " << bound.count() << " s after the second SIGTERM\n" << run.appLog();
    if (status) {
        EXPECT_EQ(secondQuitEndProblem(*status, run.appLog()), "") << "after " << took.count() << " ms";
    }
    EXPECT_EQ(sanitizerReport(run.output()), "") << run.output();
    for (const pid_t pid : {shell, child})
        if (!ended(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace desktoptest::programendwork

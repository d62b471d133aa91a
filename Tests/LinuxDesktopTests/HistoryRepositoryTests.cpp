// The history's repositories in the user's setting, with the real talkweft program on a private
// desktop (Tests/DesktopTestSupport) and a GTK field in front.
// GoogleTest first: Xlib's macros (None, Bool ...) would break its headers when this file opens a
// unity batch.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopSession.hpp"
#include "ProgramInSession.hpp"

namespace desktoptest::historyrepository {
namespace {

using namespace std::chrono_literals;
using namespace programrun;
namespace fs = std::filesystem;

// The user's home is a git repository with an edit of their own not committed, and the history of
// the field's context has a repository whose HEAD is empty (as a power cut can leave it). The next
// dictation stages and commits nothing in the user's repository: the context's repository is set
// aside in its folder and made anew, the log says so in one line, and every entry is kept.
TEST(HistoryRepository, AContextRepositoryWithAnEmptiedHeadLeavesTheUsersHomeRepositoryAlone) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    ProgramInSession run;
    const fs::path home = run.home();
    const auto git = [&](const fs::path& at, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", at.string()});
        const auto r = run.session.run(args, {}, 20s);
        std::string command;
        for (const auto& arg : args) command += arg + " ";
        EXPECT_EQ(r.status, 0) << command << ": " << r.out;
        return r.out;
    };
    std::ofstream(home / ".gitconfig") << "[user]\n\tname = User\n\temail = user@example.org\n";
    git(home, {"init", "-q"});
    std::ofstream(home / "notes.txt") << "committed\n";
    git(home, {"add", "notes.txt"});
    git(home, {"commit", "-q", "-m", "my notes"});
    std::ofstream(home / "notes.txt") << "edited, not committed\n";

    ASSERT_TRUE(run.start());
    const auto dictate = [&](const std::string& text) {
        ASSERT_TRUE(run.command("talkweft://run?mode=dictate&text=" + text));
        ASSERT_TRUE(DesktopSession::waitFor([&] { return run.field->lastText("entry").value_or("").find(text) != std::string::npos; }, 60s))
            << run.field->lastText("entry").value_or("(no text)") << "\n" << run.appLog();
    };
    // The context's own repository, named: git must not look above the context's folder here either.
    const auto contextGit = [&](const fs::path& dir, std::vector<std::string> args) {
        args.insert(args.begin(), {"--git-dir=" + (dir / ".git").string(), "--work-tree=" + dir.string()});
        return git(dir, args);
    };
    dictate("first-entry");
    fs::path dir;
    ASSERT_TRUE(DesktopSession::waitFor([&] { return !(dir = contextFolder(run.history())).empty() && fs::exists(dir / "log.jsonl"); }, 60s))
        << run.appLog();
    const auto lastCommit = [&] {
        return run.session.run({"git", "--git-dir=" + (dir / ".git").string(), "log", "-1", "--format=%s"}, {}, 20s).out;
    };
    ASSERT_TRUE(DesktopSession::waitFor([&] { return lastCommit() == "dictate: first-entry\n"; }, 60s)) << lastCommit() << run.appLog();
    std::ofstream(dir / ".git/HEAD", std::ios::trunc).flush();

    dictate("second-entry");
    // The write has ended once its entry is in the log and no longer pending.
    const auto written = [&] {
        return readWholeFile(dir / "log.jsonl").find("second-entry") != std::string::npos && !fs::exists(dir / ".pending");
    };
    EXPECT_TRUE(DesktopSession::waitFor(written, 60s)) << run.appLog();
    ASSERT_EQ(::kill(run.program, SIGTERM), 0);
    EXPECT_TRUE(run.session.waitForExit(run.program, 20s).has_value()) << run.appLog();

    EXPECT_EQ(git(home, {"diff", "--cached", "--name-only"}), "") << "staged in the user's repository";
    EXPECT_EQ(git(home, {"log", "--format=%s"}), "my notes\n") << "committed in the user's repository";
    EXPECT_EQ(git(home, {"diff", "--name-only"}), "notes.txt\n");
    EXPECT_EQ(readWholeFile(home / "notes.txt"), "edited, not committed\n");

    EXPECT_EQ(contextGit(dir, {"log", "--format=%s"}), "dictate: second-entry\n");
    const std::string log = readWholeFile(dir / "log.jsonl");
    EXPECT_TRUE(log.find("first-entry") < log.find("second-entry") && log.find("second-entry") != std::string::npos) << log;
    EXPECT_EQ(contextGit(dir, {"status", "--porcelain"}), "");
    std::size_t setAside = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".unusable-repository-", 0) == 0 && fs::exists(entry.path() / ".git/objects")) ++setAside;
    EXPECT_EQ(setAside, 1u) << "the unusable repository was not kept in the context's folder";
    std::vector<std::string> told;
    std::istringstream appLog(run.appLog());
    for (std::string line; std::getline(appLog, line);)
        if (line.find("history:") != std::string::npos) told.push_back(line);
    ASSERT_EQ(told.size(), 1u) << run.appLog();
    EXPECT_NE(told[0].find("set aside"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace desktoptest::historyrepository

// What the history store's tests share: a context and entries to record, a fresh history root
// with git run under a temporary HOME, and a pid no process has.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"
#include "TalkweftCore/History.hpp"
#include "TalkweftCore/Shell.hpp"

namespace talkweft {
namespace {

namespace fs = std::filesystem;

Date at(std::int64_t secondsSinceEpoch) { return Date(std::chrono::seconds(secondsSinceEpoch)); }

AppContext makeContext(std::string title = "Notes — Draft") {
    AppContext ctx;
    ctx.user = "mira";
    ctx.appName = "Notes";
    ctx.bundleID = "org.example.notes";
    ctx.pid = 42;
    ctx.windowTitle = std::move(title);
    ctx.capturedAt = at(1'700'000'000);
    return ctx;
}

HistoryEntry makeEntry(Mode mode, std::string instruction, bool applied = true) {
    HistoryEntry e;
    e.date = at(1'700'000'100);
    e.mode = mode;
    e.instruction = std::move(instruction);
    e.action = AgentAction::insert;
    e.text = "inserted";
    e.applied = applied;
    return e;
}

// A fresh history root, with git run under a temporary HOME and no system config for its life.
class HistoryPlace {
public:
    HistoryPlace() {
        (void)SHELL_PATH();  // fixed at first use: let it take the real home folder
        savedHome_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", home_.str().c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    ~HistoryPlace() {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    HistoryPlace(const HistoryPlace&) = delete;
    HistoryPlace& operator=(const HistoryPlace&) = delete;

    std::string gitLog(const fs::path& dir, const char* format = "%s") {
        auto r = runShell(GIT, {"log", std::string("--format=") + format}, dir.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::string git(const fs::path& dir, const std::vector<std::string>& args) {
        auto r = runShell(GIT, args, dir.string());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // Runs `write` with the git commands named in `commands` (separated by blanks) failing at once,
    // before they touch any repository ("fatal: ..."), as git does on a fault of the machine.
    void withFailingGit(const char* commands, const std::function<void()>& write) {
        testing::ScopedEnv preload("LD_PRELOAD", GIT_FAIL_PROBE);
        testing::ScopedEnv failing("TALKWEFT_FAIL_GIT", commands);
        write();
    }

    testing::TempDir home_;
    testing::TempDir base_;
    HistoryStore store_{base_.path() / "history"};
    std::optional<std::string> savedHome_;
};

// Every test gets a fresh history root, and git runs with a temporary HOME and no system config.
class HistoryFixture : public ::testing::Test, public HistoryPlace {};

// A pid no process has: a child that has ended and been reaped.
pid_t endedPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace
}  // namespace talkweft

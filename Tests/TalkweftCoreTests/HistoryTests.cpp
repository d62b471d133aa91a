#include "TalkweftCore/History.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HistoryTestSupport.hpp"
#include "TalkweftCore/HistoryPending.hpp"
#include "ProcessTestSupport.hpp"
#include "TalkweftCore/AgentResult.hpp"
#include "TalkweftCore/ChildProcess.hpp"
#include "TalkweftCore/Shell.hpp"
#include "TalkweftCore/Task.hpp"

namespace fs = std::filesystem;

namespace talkweft {
namespace {

using testing::ProcessWatch;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using testing::writeScript;

using History = HistoryFixture;

TEST_F(History, CommitChainObservesOutsideChangesBeforeEachEdit) {
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));

    store_.record(ctx, makeEntry(Mode::dictate, "first"), "draft", "draft caf\u00e9");
    // Later captures of the same context keep the first capture time as firstSeen.
    AppContext later = ctx;
    later.capturedAt = at(1'700'000'900);
    // Same text, decomposed: canonically equal, so no observe commit.
    store_.record(later, makeEntry(Mode::agent, "second"), "draft cafe\u0301", "draft café!");
    // The user typed meanwhile; no text read back after the edit.
    store_.record(later, makeEntry(Mode::agent, "third", false), "typed by hand", std::nullopt);
    store_.record(later, makeEntry(Mode::dictate, "fourth"), std::nullopt, std::nullopt);

    EXPECT_EQ(gitLog(dir),
              "dictate: fourth\n"
              "agent: third\n"
              "observe: field changed outside Talkweft\n"
              "agent: second\n"
              "dictate: first\n"
              "observe: initial field text\n");
    EXPECT_EQ(readFile(dir / "text.txt"), "typed by hand");

    auto record = ContextRecord::fromJSON(jsoncoding::parse(readFile(dir / "context.json")));
    EXPECT_EQ(record.editCount, 4);
    EXPECT_EQ(record.firstSeen, ctx.capturedAt);
    EXPECT_EQ(record.key, calcContextKey(ctx));
    EXPECT_EQ(record.windowTitle, ctx.windowTitle);
    EXPECT_GE(record.lastSeen, record.firstSeen);

    auto entries = store_.recent(calcContextKey(ctx), 10);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].instruction, "first");
    EXPECT_EQ(entries[2], makeEntry(Mode::agent, "third", false));
    // The commit body arrives whole through git's standard input.
    auto body = runShell(GIT, {"log", "-1", "--format=%B"}, dir.string()).out;
    EXPECT_EQ(body, calcCommitMessage(ctx, makeEntry(Mode::dictate, "fourth")) + "\n");
}

TEST_F(History, FirstRecordWithoutBeforeMakesOnlyTheEditCommit) {
    const AppContext ctx = makeContext();
    store_.record(ctx, makeEntry(Mode::dictate, "hello"), std::nullopt, "hello");
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    EXPECT_EQ(gitLog(dir), "dictate: hello\n");
    EXPECT_EQ(gitLog(dir, "%an <%ae>"), "Talkweft <talkweft@localhost>\n");
}

// Every folder and file of the history is the user's alone, whatever the umask; a file an earlier
// version left open is closed when it is next written, and so is an open root by makeRootPrivate.
TEST_F(History, FilesAndFoldersAreForTheUserAlone) {
    auto modeOf = [](const fs::path& file) {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    EXPECT_TRUE(store_.makeRootPrivate()) << "a missing root is nothing to do";
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    const mode_t previous = ::umask(022);
    store_.record(ctx, makeEntry(Mode::dictate, "private"), "before", "private text");
    for (fs::path at = dir; at != store_.root.parent_path(); at = at.parent_path()) EXPECT_EQ(modeOf(at), 0700u) << at;
    for (const char* name : {"text.txt", "context.json", "log.jsonl"}) {
        EXPECT_EQ(modeOf(dir / name), 0600u) << name;
        ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
    }
    store_.record(ctx, makeEntry(Mode::dictate, "again"), std::nullopt, "more text");
    ::umask(previous);
    for (const char* name : {"text.txt", "context.json", "log.jsonl"}) EXPECT_EQ(modeOf(dir / name), 0600u) << name;
    EXPECT_EQ(readFile(dir / "text.txt"), "more text");

    ASSERT_EQ(::chmod(store_.root.c_str(), 0755), 0);
    EXPECT_TRUE(store_.makeRootPrivate());
    EXPECT_EQ(modeOf(store_.root), 0700u);
}

TEST_F(History, CommitMessages) {
    AppContext full = makeContext("Inbox");
    full.url = "https://Mail.example.com/inbox?x=1";
    full.documentPath = "/home/mira/reply.txt";
    HistoryEntry agent = makeEntry(Mode::agent, "answer\nthe mail", false);
    agent.action = AgentAction::reply;
    agent.message = "Sent.\nDone";
    agent.external = {"Sent email to Vorn", "Created event"};

    AppContext bare = makeContext();
    bare.windowTitle = "";
    HistoryEntry longOne = makeEntry(Mode::dictate, std::string(200, 'x'));

    const struct {
        AppContext ctx;
        HistoryEntry entry;
        std::string expected;
    } cases[] = {
        {full, agent,
         "agent: answer the mail\n\nAction: reply (not applied)\nApp: Notes (org.example.notes)\nUser: mira\n"
         "Window: Inbox\nURL: https://Mail.example.com/inbox?x=1\nDocument: /home/mira/reply.txt\n"
         "Message: Sent. Done\nExternal: Sent email to Vorn\nExternal: Created event\n"},
        {bare, longOne,
         "dictate: " + std::string(111, 'x') + "\n\nAction: insert\nApp: Notes (org.example.notes)\nUser: mira\nWindow: \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(calcCommitMessage(c.ctx, c.entry), c.expected);
    // A commit keeps its message exactly (git would strip the blank that ends an empty title's
    // line): a record cut short knows its own commits by it.
    for (const auto& c : cases) {
        store_.record(c.ctx, c.entry, std::nullopt, std::nullopt);
        EXPECT_EQ(gitLog(store_.calcDir(calcContextKey(c.ctx)), "%B"), c.expected + "\n");
    }
}

TEST_F(History, RecentTakesTheLastLinesAndSkipsDamagedOnes) {
    const ContextKey key = calcContextKey(makeContext());
    EXPECT_TRUE(store_.recent(key, 5).empty());  // never recorded

    std::string log;
    for (int i = 1; i <= 4; ++i) log += makeEntry(Mode::dictate, "e" + std::to_string(i)).toJSON().dump() + "\n";
    log += "{\"date\": \"broken\n";
    writeFile(store_.calcDir(key) / "log.jsonl", log);

    const struct {
        std::int64_t limit;
        std::vector<std::string> instructions;
    } cases[] = {
        {3, {"e3", "e4"}},  // the damaged last line is not made up for
        {10, {"e1", "e2", "e3", "e4"}},
        {0, {}},
        {-2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::vector<std::string> got;
        for (const auto& e : store_.recent(key, c.limit)) got.push_back(e.instruction);
        EXPECT_EQ(got, c.instructions);
    }

    // A date with fractional seconds does not decode.
    auto j = makeEntry(Mode::dictate, "fraction").toJSON();
    j["date"] = "2023-11-14T22:13:20.5Z";
    writeFile(store_.calcDir(key) / "log.jsonl", j.dump() + "\n");
    EXPECT_TRUE(store_.recent(key, 5).empty());
}

// Stored files are UTF-8 text: a log or a stored field text with a broken byte reads as absent.
TEST_F(History, StoredFilesThatAreNotUTF8ReadAsAbsent) {
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = store_.calcDir(key);
    store_.record(ctx, makeEntry(Mode::dictate, "one"), std::nullopt, "caf\xE9");
    ASSERT_EQ(store_.recent(key, 5).size(), 1u);

    writeFile(dir / "log.jsonl", makeEntry(Mode::dictate, "kept?").toJSON().dump() + "\n\"\xFF\"\n");
    EXPECT_TRUE(store_.recent(key, 5).empty()) << "a log that is not UTF-8 reads as no entries";

    // "text.txt" holds the broken byte written above: no stored text, so the first observe message.
    store_.record(ctx, makeEntry(Mode::dictate, "two"), "caf\xE9", "cafe");
    EXPECT_EQ(gitLog(dir), "dictate: two\nobserve: initial field text\ndictate: one\n");
}

TEST_F(History, AnEntryAfterACutShortLineIsKept) {
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    writeFile(store_.calcDir(key) / "log.jsonl", makeEntry(Mode::dictate, "old").toJSON().dump() + "\n{\"date\":\"20");
    store_.record(ctx, makeEntry(Mode::agent, "new"), std::nullopt, "x");
    auto entries = store_.recent(key, 2);
    ASSERT_EQ(entries.size(), 1u);  // the damaged line is skipped, the new one is whole
    EXPECT_EQ(entries[0].instruction, "new");
    EXPECT_EQ(store_.recent(key, 3).size(), 2u);
}

// Any X client sets its class at any length: an app id longer than a folder name still gets its
// history, and two such ids that share their first bytes keep theirs apart.
TEST_F(History, AppIdsLongerThanAFolderNameKeepTheirOwnHistories) {
    AppContext first = makeContext();
    first.bundleID = std::string(300, 'k') + ".first";
    AppContext second = makeContext();
    second.bundleID = std::string(300, 'k') + ".second";
    store_.record(first, makeEntry(Mode::dictate, "one"), std::nullopt, "x");
    store_.record(second, makeEntry(Mode::dictate, "two"), std::nullopt, "y");
    store_.record(first, makeEntry(Mode::dictate, "three"), "x", "xz");

    const fs::path a = store_.calcDir(calcContextKey(first)), b = store_.calcDir(calcContextKey(second));
    EXPECT_NE(a.parent_path(), b.parent_path());
    EXPECT_EQ(gitLog(a), "dictate: three\ndictate: one\n");
    EXPECT_EQ(gitLog(b), "dictate: two\n");
    const auto recent = store_.recent(calcContextKey(first), 10);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[1].instruction, "three");
}

TEST_F(History, ListReturnsReadableRecordsNewestFirst) {
    EXPECT_TRUE(store_.list().empty());  // no root yet

    auto writeRecord = [&](const std::string& rel, const std::string& subject, std::int64_t lastSeen) {
        ContextRecord r{ContextKey{"mira", "org.example.notes", subject}, "Notes", std::nullopt, std::nullopt,
                        std::nullopt, at(1'600'000'000), at(lastSeen), 1};
        writeFile(store_.root / rel / "context.json", r.toJSON().dump(2));
        return r;
    };
    auto older = writeRecord("mira/org.example.notes/a", "window:a", 1'700'000'000);
    auto newer = writeRecord("mira/org.example.notes/b", "window:b", 1'700'000'500);
    writeFile(store_.root / "mira/org.example.notes/c/context.json", "{\"key\": 1}");

    auto contexts = store_.list();
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0], (StoredContext{newer, store_.root / "mira/org.example.notes/b"}));
    EXPECT_EQ(contexts[1], (StoredContext{older, store_.root / "mira/org.example.notes/a"}));
}

TEST_F(History, ClearRemovesTheContextAndEmptyParentsOnly) {
    const AppContext ctx = makeContext();
    store_.record(ctx, makeEntry(Mode::dictate, "one"), "a", "b");
    AppContext other = makeContext("Other window");
    store_.record(other, makeEntry(Mode::dictate, "two"), std::nullopt, "c");

    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    // An entry not yet committed goes with its context.
    storePendingRecord(dir, PendingRecord{calcContextKey(ctx), ctx, makeEntry(Mode::dictate, "pending"), "b", "d", std::nullopt});
    store_.clear(dir);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(dir.parent_path()));  // still holds the other context

    const fs::path otherDir = store_.calcDir(calcContextKey(other));
    writeFile(otherDir.parent_path() / ".DS_Store", "x");
    store_.clear(otherDir);
    EXPECT_FALSE(fs::exists(store_.root / "mira"));  // bundle and user folders went too
    EXPECT_TRUE(fs::exists(store_.root));

    // Re-recording after a clear starts a fresh repository.
    store_.record(ctx, makeEntry(Mode::dictate, "again"), std::nullopt, "d");
    EXPECT_EQ(gitLog(dir), "dictate: again\n");
}

TEST_F(History, ClearRefusesFoldersOutsideTheRoot) {
    store_.record(makeContext(), makeEntry(Mode::dictate, "one"), std::nullopt, "x");
    const fs::path outside = base_.path() / "outside";
    writeFile(outside / "keep.txt", "keep");
    fs::create_symlink(outside, store_.root / "link");

    for (const fs::path& dir : {store_.root, store_.root / "mira" / "..", outside, store_.root / "link",
                                fs::path(store_.root.string() + "-sibling")}) {
        SCOPED_TRACE(dir.string());
        EXPECT_THROW(store_.clear(dir), HistoryError);
    }
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(store_.list().size(), 1u);
}

TEST_F(History, ClearAllRemovesTheRoot) {
    store_.clearAll();  // nothing there yet
    store_.record(makeContext(), makeEntry(Mode::dictate, "one"), std::nullopt, "x");
    store_.clearAll();
    EXPECT_FALSE(fs::exists(store_.root));
    EXPECT_TRUE(store_.list().empty());
}

TEST_F(History, ConcurrentRecordsOnOneContextAllCommitUnderTheirOwnMessages) {
    const AppContext ctx = makeContext();
    constexpr int N = 6;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(N);
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            try {
                // A second store value with the same root is interchangeable.
                HistoryStore(store_.root).record(ctx, makeEntry(Mode::agent, "edit " + std::to_string(i)),
                                                 "text " + std::to_string(i), "after " + std::to_string(i));
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");

    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    // Each edit commit holds exactly its own log line: the diff of log.jsonl adds one line whose
    // instruction matches the subject.
    for (int i = 0; i < N; ++i) {
        auto r = runShell(GIT, {"log", "--format=", "-p", "--grep=^agent: edit " + std::to_string(i) + "$", "--", "log.jsonl"},
                          dir.string());
        SCOPED_TRACE(i);
        ASSERT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("+{\"date\":\"2023-11-14T22:15:00Z\",\"mode\":\"agent\",\"instruction\":\"edit " +
                             std::to_string(i) + "\""),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(store_.recent(calcContextKey(ctx), 100).size(), static_cast<std::size_t>(N));
    auto record = ContextRecord::fromJSON(jsoncoding::parse(readFile(dir / "context.json")));
    EXPECT_EQ(record.editCount, N);
    auto subjects = gitLog(dir);
    EXPECT_EQ(std::count(subjects.begin(), subjects.end(), '\n'), 2 * N);  // an observe commit before each edit
}

// Git exports GIT_DIR, GIT_INDEX_FILE and the like to its hooks; a Talkweft started from a hook of
// another repository must still record into its own and leave that repository alone.
TEST_F(History, GitVariablesOfACallingRepositoryAreIgnored) {
    const fs::path other = base_.path() / "other";
    fs::create_directories(other);
    ASSERT_EQ(runShell(GIT, {"init", "-q"}, other.string()).status, 0);
    writeFile(other / "tracked.txt", "mine");
    const AppContext ctx = makeContext();
    {
        testing::ScopedEnv gitDir("GIT_DIR", (other / ".git").c_str());
        testing::ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").c_str());
        testing::ScopedEnv workTree("GIT_WORK_TREE", other.c_str());
        testing::ScopedEnv config("GIT_CONFIG_PARAMETERS", "'user.name=Intruder'");
        testing::ScopedEnv author("GIT_AUTHOR_NAME", "Intruder");
        store_.record(ctx, makeEntry(Mode::dictate, "hello"), "before", "after");
    }
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    EXPECT_EQ(gitLog(dir, "%an %s"), "Talkweft dictate: hello\nTalkweft observe: initial field text\n");
    EXPECT_EQ(runShell(GIT, {"ls-files"}, dir.string()).out, "context.json\nlog.jsonl\ntext.txt\n");
    EXPECT_NE(runShell(GIT, {"rev-parse", "--verify", "-q", "HEAD"}, other.string()).status, 0);  // no commit there
    EXPECT_FALSE(fs::exists(other / ".git" / "index"));
}

// The user's git configuration changes nothing of what the history's git stores or runs: hooks
// (named by core.hooksPath, or copied from a template folder into each new repository) that refuse
// the program's messages, or would send the texts away as a secret scanner may, do not run; an
// excludes file (core.excludesFile, or the default one in the user's configuration folder) that
// names the history's files leaves no commit without them. Every entry is committed once, with the
// program's own message and its files.
TEST_F(History, TheUsersGitConfigurationChangesNothingTheHistoryStoresOrRuns) {
    const fs::path home = home_.path();
    const fs::path ran = home / "a-hook-ran";
    // A Conventional Commits checker: refuses every message not in its form.
    const std::string checker = "touch '" + ran.string() +
                                "'\ngrep -qE '^(feat|fix)(\\(.+\\))?: ' \"$1\" || { echo 'not a conventional commit' >&2; exit 1; }\n";
    writeScript(home / "hooks/commit-msg", checker);
    writeScript(home / "hooks/pre-commit", "touch '" + ran.string() + "'\n");
    writeScript(home / "template/hooks/commit-msg", checker);
    const std::string historyFiles = "*.txt\n*.json\n*.jsonl\n";
    writeFile(home / "ignore", historyFiles);
    const struct {
        const char* what;
        std::string gitconfig;
        bool defaultExcludes;  // the user's configuration folder holds git/ignore
    } cases[] = {
        {"hooks named by core.hooksPath", "[core]\n\thooksPath = " + (home / "hooks").string() + "\n", false},
        {"hooks in the template folder", "[init]\n\ttemplateDir = " + (home / "template").string() + "\n", false},
        {"an excludes file naming the history's files", "[core]\n\texcludesFile = " + (home / "ignore").string() + "\n", false},
        {"the default excludes file naming them", "", true},
    };
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = store_.calcDir(key);
    testing::ScopedEnv configFolder("XDG_CONFIG_HOME", (home / ".config").c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store_.clearAll();
        fs::remove(ran);
        writeFile(home / ".gitconfig", c.gitconfig);
        fs::remove_all(home / ".config");
        if (c.defaultExcludes) writeFile(home / ".config/git/ignore", historyFiles);

        store_.record(ctx, makeEntry(Mode::dictate, "first"), "typed", "one");
        store_.record(ctx, makeEntry(Mode::dictate, "second"), "one", "two");
        EXPECT_EQ(gitLog(dir, "%B"), calcCommitMessage(ctx, makeEntry(Mode::dictate, "second")) + "\n" +
                                         calcCommitMessage(ctx, makeEntry(Mode::dictate, "first")) + "\n" +
                                         "observe: initial field text\n\n");
        EXPECT_EQ(git(dir, {"ls-tree", "-r", "--name-only", "HEAD"}), "context.json\nlog.jsonl\ntext.txt\n");
        EXPECT_EQ(git(dir, {"show", "HEAD:text.txt"}), "two");
        EXPECT_EQ(git(dir, {"show", "HEAD~1:text.txt"}), "one");
        EXPECT_EQ(git(dir, {"show", "HEAD~2:text.txt"}), "typed");
        const std::string log = git(dir, {"show", "HEAD:log.jsonl"});
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
        EXPECT_FALSE(fs::exists(ran)) << "a hook of the user's ran";
        EXPECT_FALSE(fs::exists(dir / PENDING_FOLDER)) << "an entry is still pending";
    }
    writeFile(home / ".gitconfig", "");
}

TEST_F(History, AnUnreadableOrExtremeRecordDoesNotBreakTheCount) {
    const AppContext ctx = makeContext();
    const fs::path file = store_.calcDir(calcContextKey(ctx)) / "context.json";
    ContextRecord extreme{calcContextKey(ctx), "Notes", std::nullopt, std::nullopt, std::nullopt,
                          at(1'600'000'000), at(1'600'000'000), std::numeric_limits<std::int64_t>::max()};
    const struct {
        const char* name;
        std::string stored;
        std::int64_t count;
        Date firstSeen;
    } cases[] = {
        {"undecodable: a fresh record", "{\"editCount\": ", 1, ctx.capturedAt},
        {"largest count: kept, not wrapped", extreme.toJSON().dump(2), extreme.editCount, extreme.firstSeen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, c.stored);
        store_.record(ctx, makeEntry(Mode::dictate, "one"), std::nullopt, "x");
        auto record = ContextRecord::fromJSON(jsoncoding::parse(readFile(file)));
        EXPECT_EQ(record.editCount, c.count);
        EXPECT_EQ(record.firstSeen, c.firstSeen);
    }
}

// Window titles and app ids come from other programs and need not be valid UTF-8.
TEST_F(History, BrokenBytesInTheContextAreRecordedRepaired) {
    const AppContext ctx = makeContext("Caf\xE9 menu");
    store_.record(ctx, makeEntry(Mode::dictate, "order \xFF"), "before", "after");
    auto contexts = store_.list();
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0].record.key.subject, "window:Caf\uFFFD menu");
    auto entries = store_.recent(calcContextKey(ctx), 5);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].instruction, "order \uFFFD");
}

// A context's repository is made whole or not at all: one that git cannot make leaves no
// repository behind, only the entry, pending (the next record makes the repository and commits
// both); and a context folder that holds files but no repository gets one and keeps them.
TEST_F(History, TheRepositoryIsMadeWholeOrNotAtAll) {
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    withFailingGit("init", [&] { EXPECT_THROW(store_.record(ctx, makeEntry(Mode::dictate, "kept pending"), std::nullopt, "x"), AgentError); });
    EXPECT_FALSE(fs::exists(dir / ".git"));
    std::error_code ec;
    for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path() != dir) ADD_FAILURE() << "left behind: " << it->path();
    store_.record(ctx, makeEntry(Mode::dictate, "kept"), std::nullopt, "x");
    EXPECT_EQ(gitLog(dir), "dictate: kept\ndictate: kept pending\n");

    const AppContext other = makeContext("Other");
    const fs::path otherDir = store_.calcDir(calcContextKey(other));
    writeFile(otherDir / "text.txt", "earlier");
    store_.record(other, makeEntry(Mode::dictate, "more"), "earlier", "earlier more");
    EXPECT_EQ(gitLog(otherDir), "dictate: more\n");
    EXPECT_EQ(readFile(otherDir / "text.txt"), "earlier more");
    for (const auto& entry : fs::directory_iterator(dir.parent_path()))
        EXPECT_TRUE(fs::exists(entry.path() / ".git")) << "not a context folder: " << entry.path();
}

// A git failure is the record's error, named by the command with what git said; the entry stays
// pending, and once git works again the next write commits it before its own. A failure that is
// not the repository's being unusable (here a hook of the repository's own that refuses, or git
// failing on the machine) leaves the repository as it is.
TEST_F(History, GitFailureIsReportedWithTheCommandAndItsError) {
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    store_.record(ctx, makeEntry(Mode::dictate, "zero"), std::nullopt, "w");
    const auto failing = [&](const std::string& instruction, const std::string& said) {
        try {
            store_.record(ctx, makeEntry(Mode::dictate, instruction), std::nullopt, instruction);
            ADD_FAILURE() << "expected a git failure";
        } catch (const AgentError& e) {
            EXPECT_EQ(e.kind(), AgentError::Kind::failed);
            EXPECT_EQ(e.message().rfind(said, 0), 0u) << e.message();
        }
    };
    writeScript(dir / ".git/hooks/pre-commit", "echo 'refused by the repository' >&2\nexit 1\n");
    failing("one", "git commit: refused by the repository\n");
    fs::remove(dir / ".git/hooks/pre-commit");
    withFailingGit("add", [&] { failing("two", "git add: fatal: "); });
    store_.record(ctx, makeEntry(Mode::dictate, "three"), std::nullopt, "y");
    EXPECT_EQ(gitLog(dir), "dictate: three\ndictate: two\ndictate: one\ndictate: zero\n");
    EXPECT_EQ(store_.recent(calcContextKey(ctx), 5).size(), 4u);
}

// A context's repository that git cannot use (its HEAD emptied, as a power cut can leave it; a
// ".git" that is a file or a link naming another repository), in a folder inside a repository of
// the user's: git never takes the user's repository for the context's. The context's repository is
// set aside in its folder and made anew, which is told once (in one line: the record's error, or a
// line of the pass at the start); every entry is kept, and the user's repository keeps its own edit
// with nothing staged or committed.
TEST_F(History, AnUnusableRepositoryIsSetAsideAndTheUsersRepositoryAboveIsLeftAlone) {
    const fs::path mine = base_.path();  // holds the history's root
    writeFile(home_.path() / ".gitconfig", "[user]\n\tname = User\n\temail = user@example.org\n");
    git(mine, {"init", "-q"});
    writeFile(mine / "notes.txt", "committed");
    git(mine, {"add", "notes.txt"});
    git(mine, {"commit", "-q", "-m", "my notes"});
    writeFile(mine / "notes.txt", "edited, not committed");

    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = store_.calcDir(key);
    const auto replaceRepository = [&](const std::function<void()>& make) {
        fs::remove_all(dir / ".git");
        make();
    };
    const struct {
        const char* what;
        std::function<void()> spoil;
        bool byStart;  // committed by the pass at the start rather than a record
    } cases[] = {
        {"its HEAD emptied", [&] { writeFile(dir / ".git/HEAD", ""); }, false},
        {"its HEAD emptied", [&] { writeFile(dir / ".git/HEAD", ""); }, true},
        {"a file naming the user's repository",
         [&] { replaceRepository([&] { writeFile(dir / ".git", "gitdir: " + (mine / ".git").string() + "\n"); }); }, false},
        {"a link to the user's repository", [&] { replaceRepository([&] { fs::create_directory_symlink(mine / ".git", dir / ".git"); }); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.byStart ? ", at the start" : ", by a record"));
        store_.clearAll();
        store_.record(ctx, makeEntry(Mode::dictate, "earlier"), std::nullopt, "one");
        c.spoil();
        std::string told;
        if (c.byStart) {
            storePendingRecord(dir, PendingRecord{key, ctx, makeEntry(Mode::dictate, "cut"), std::nullopt, "two", std::nullopt});
            const auto problems = store_.commitPendingRecords();
            EXPECT_EQ(problems.size(), 1u);
            for (const auto& line : problems) told += line;
        } else {
            try {
                store_.record(ctx, makeEntry(Mode::dictate, "cut"), std::nullopt, "two");
                ADD_FAILURE() << "the repository set aside was not told";
            } catch (const HistoryError& e) {
                told = e.what();
            }
        }
        EXPECT_NE(told.find("set aside"), std::string::npos) << told;
        EXPECT_EQ(told.find('\n'), std::string::npos) << told;
        store_.record(ctx, makeEntry(Mode::dictate, "next"), std::nullopt, "three");  // nothing more to tell

        EXPECT_EQ(git(mine, {"diff", "--cached", "--name-only"}), "") << "staged in the user's repository";
        EXPECT_EQ(git(mine, {"log", "--format=%s"}), "my notes\n");
        EXPECT_EQ(git(mine, {"diff", "--name-only"}), "notes.txt\n");
        EXPECT_EQ(readFile(mine / "notes.txt"), "edited, not committed");

        std::vector<std::string> logged;
        for (const auto& entry : store_.recent(key, 10)) logged.push_back(entry.instruction);
        EXPECT_EQ(logged, (std::vector<std::string>{"earlier", "cut", "next"}));
        const std::string gitDir = "--git-dir=" + (dir / ".git").string();
        EXPECT_EQ(git(dir, {gitDir, "log", "--format=%s"}), "dictate: next\ndictate: cut\n");
        EXPECT_EQ(git(dir, {gitDir, "--work-tree=" + dir.string(), "status", "--porcelain"}), "");
        std::vector<fs::path> setAside;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind(".unusable-repository-", 0) == 0) setAside.push_back(entry.path());
        ASSERT_EQ(setAside.size(), 1u) << "the unusable repository was not kept";
        std::error_code ec;
        EXPECT_NE(fs::symlink_status(setAside[0] / ".git", ec).type(), fs::file_type::not_found);
    }

    // A write that sets the repository aside and then fails (here git fails on the machine, so no
    // repository can be made) tells both; the next write makes it and commits the entry.
    store_.clearAll();
    store_.record(ctx, makeEntry(Mode::dictate, "earlier"), std::nullopt, "one");
    writeFile(dir / ".git/HEAD", "");
    withFailingGit("init", [&] {
        try {
            store_.record(ctx, makeEntry(Mode::dictate, "cut"), std::nullopt, "two");
            ADD_FAILURE() << "the failure was not told";
        } catch (const HistoryError& e) {
            const std::string told = e.what();
            EXPECT_NE(told.find("set aside"), std::string::npos) << told;
            EXPECT_NE(told.find("; git init: "), std::string::npos) << told;
        }
    });
    store_.record(ctx, makeEntry(Mode::dictate, "next"), std::nullopt, "three");
    EXPECT_EQ(gitLog(dir), "dictate: next\ndictate: cut\n");
    EXPECT_EQ(store_.recent(key, 10).size(), 3u);
}

// What a write cut short leaves is cleared by the next write of its context: the file writer's
// temporary folders whose maker has ended (never committed, also in a repository of an earlier
// version that committed one; another live program's is kept), repositories left half-made beside
// the context folder (not one another live process is making), and git's index lock once no
// process works in the folder. A write that met a lock that may be held keeps its entry pending.
TEST_F(History, LeftoversOfACutWriteAreClearedByTheNextWrite) {
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");

    // A repository as an earlier version left it: git's own exclude file, a temporary folder committed.
    writeFile(dir / ".git/info/exclude", "# git ls-files --others --exclude-from=.git/info/exclude\n");
    writeFile(dir / ".tmp-Old12345/file", "committed by mistake");
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", "earlier version"});
    writeFile(dir / ".tmp-New12345/file", "cut short");
    // Made by the file writer of a program that has ended, and of one that still runs (the one
    // that started this test) whose write is under way.
    const std::string deadMaker = ".tmp-" + std::to_string(endedPid()) + "-Ab12Cd34";
    const std::string liveMaker = ".tmp-" + std::to_string(::getppid()) + "-Ef56Gh78";
    writeFile(dir / deadMaker / "file", "cut short");
    writeFile(dir / ".pending" / deadMaker / "file", "cut short");
    writeFile(dir / liveMaker / "file", "filling");
    const fs::path bundle = dir.parent_path();
    const std::vector<std::string> left = {".new-repository-Ab12Cd", ".new-repository-" + std::to_string(endedPid()) + "-Xy34Zw"};
    const std::string living = ".new-repository-" + std::to_string(::getppid()) + "-Qw56Er";
    for (const auto& name : left) fs::create_directories(bundle / name / ".git");
    fs::create_directories(bundle / living / ".git");
    writeFile(dir / ".git/index.lock", "");

    {
        // A process at work in the folder may be a git that holds the lock: it stays.
        ChildOptions sleeper;
        sleeper.path = "/bin/sleep";
        sleeper.args = {"60"};
        sleeper.env = currentEnvironment();
        sleeper.cwd = dir.string();
        auto child = ChildProcess::start(sleeper);
        try {
            store_.record(ctx, makeEntry(Mode::dictate, "blocked"), std::nullopt, "two");
            ADD_FAILURE() << "a write went on under a lock that may be held";
        } catch (const AgentError& e) {
            EXPECT_NE(e.message().find("index.lock"), std::string::npos) << e.message();
        }
        EXPECT_TRUE(fs::exists(dir / ".git/index.lock"));
        child->terminate();
        child->collect(std::nullopt, TERMINATE_GRACE_SECONDS);
    }

    store_.record(ctx, makeEntry(Mode::dictate, "second"), std::nullopt, "three");
    EXPECT_EQ(gitLog(dir), "dictate: second\ndictate: blocked\nearlier version\ndictate: first\n");
    EXPECT_FALSE(fs::exists(dir / ".git/index.lock"));
    EXPECT_FALSE(fs::exists(dir / ".tmp-New12345"));
    EXPECT_FALSE(fs::exists(dir / ".tmp-Old12345"));
    EXPECT_FALSE(fs::exists(dir / deadMaker));
    EXPECT_FALSE(fs::exists(dir / ".pending")) << "its dead maker's folder kept the pending folder";
    EXPECT_EQ(readFile(dir / liveMaker / "file"), "filling") << "a live program's write lost its temporary folder";
    fs::remove_all(dir / liveMaker);
    for (const auto& name : left) EXPECT_FALSE(fs::exists(bundle / name)) << name;
    EXPECT_TRUE(fs::exists(bundle / living / ".git"));
    EXPECT_EQ(git(dir, {"ls-tree", "-r", "--name-only", "HEAD"}), "context.json\nlog.jsonl\ntext.txt\n");
    EXPECT_EQ(git(dir, {"log", "--all", "--format=", "--name-only"}).find(".tmp-New12345"), std::string::npos);
    EXPECT_EQ(git(dir, {"status", "--porcelain", "--ignored"}), "") << "something was left over";
    // A temporary folder that is filling while git looks is never taken in.
    writeFile(dir / ".tmp-Late1234/file", "filling");
    EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");
    fs::remove_all(bundle / living);
}

// A repository left half-made does not keep its bundle folder when the bundle's last context goes.
TEST_F(History, ClearPrunesABundleFolderHoldingOnlyALeftRepository) {
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    store_.record(ctx, makeEntry(Mode::dictate, "one"), std::nullopt, "x");
    fs::create_directories(dir.parent_path() / (".new-repository-" + std::to_string(endedPid()) + "-Ab12Cd") / ".git");
    store_.clear(dir);
    EXPECT_FALSE(fs::exists(dir.parent_path()));
    EXPECT_TRUE(fs::exists(store_.root));
}

// The end of the program cuts a write whose git takes long (here a clean filter that sleeps while
// git add holds the index lock): git and what it started end before the call returns, the lock
// goes with them, the cut entry is counted as kept, and the next write of the context commits it,
// once and under its own commit, before its own.
TEST_F(History, ACutWriteEndsItsGitAndTheNextWriteCommits) {
    const AppContext ctx = makeContext();
    const fs::path dir = store_.calcDir(calcContextKey(ctx));
    store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
    const fs::path pids = home_.path() / "filter.pids";
    const fs::path slow = home_.path() / "slow";
    writeFile(slow, "");
    const std::string filter = writeScript(home_.path() / "filter",
                                           "if [ -e '" + slow.string() + "' ]; then\n  sleep 60 &\n  echo $PPID $$ $! > '" +
                                               pids.string() + ".new'\n  mv '" + pids.string() + ".new' '" + pids.string() +
                                               "'\n  wait\nfi\nexec cat\n");
    git(dir, {"config", "filter.slow.clean", filter});
    writeFile(dir / ".git/info/attributes", "big.bin filter=slow\n");
    writeFile(dir / "big.bin", "large content");

    std::exception_ptr failure;
    std::thread writer([&] {
        try {
            HistoryStore(store_.root).record(ctx, makeEntry(Mode::dictate, "cut"), std::nullopt, "two");
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(pids)) << "git add never ran the filter";
    long gitPid = 0, filterPid = 0, sleepPid = 0;
    std::ifstream(pids) >> gitPid >> filterPid >> sleepPid;
    ProcessWatch gitWatch(gitPid), filterWatch(filterPid), sleepWatch(sleepPid);
    EXPECT_TRUE(fs::exists(dir / ".git/index.lock"));

    const auto cut = HistoryStore::cutWritesUnderWay();
    EXPECT_EQ(cut.kept, 1u);
    EXPECT_EQ(cut.lost, 0u);
    // Git was reaped before the call returned; what it started was killed with it.
    EXPECT_TRUE(gitWatch.waitForExit(std::chrono::milliseconds(0))) << "git still runs";
    EXPECT_TRUE(filterWatch.waitForExit(std::chrono::seconds(5))) << "the filter still runs";
    EXPECT_TRUE(sleepWatch.waitForExit(std::chrono::seconds(5))) << "the filter's child still runs";
    writer.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
    EXPECT_FALSE(fs::exists(dir / ".git/index.lock"));
    EXPECT_EQ(HistoryStore::cutWritesUnderWay().total(), 0u);

    fs::remove(slow);
    store_.record(ctx, makeEntry(Mode::dictate, "next"), std::nullopt, "three");
    EXPECT_EQ(gitLog(dir), "dictate: next\ndictate: cut\ndictate: first\n");
    std::vector<std::string> logged;
    for (const auto& entry : store_.recent(calcContextKey(ctx), 10)) logged.push_back(entry.instruction);
    EXPECT_EQ(logged, (std::vector<std::string>{"first", "cut", "next"}));
    EXPECT_EQ(ContextRecord::fromJSON(jsoncoding::parse(readFile(dir / "context.json"))).editCount, 3);
    EXPECT_EQ(git(dir, {"status", "--porcelain", "--ignored"}), "");
}

}  // namespace
}  // namespace talkweft

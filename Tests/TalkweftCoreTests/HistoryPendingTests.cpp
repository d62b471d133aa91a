// The history's pending records: an entry stored before its commit is committed by a later write,
// once and under its own commit, whatever cut its own write short (a kill at each step, the end's
// cut), by another program writing the same context too; a damaged pending record is set aside.
// Writes of "other programs" are this test program run again as a child (see writeAsChild).
#include "TalkweftCore/HistoryPending.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HistoryTestSupport.hpp"
#include "ProcessTestSupport.hpp"
#include "Files/AtomicFile.hpp"
#include "TalkweftCore/ChildProcess.hpp"
#include "TalkweftCore/History.hpp"
#include "TalkweftCore/HistoryFolder.hpp"
#include "TalkweftCore/Shell.hpp"
#include "TalkweftCore/Task.hpp"

namespace talkweft {
namespace {

using testing::readFile;
using testing::waitForFile;
using testing::writeFile;
using testing::writeScript;

// The variables that make this program, run again, a writer of one entry (see writeAsChild).
constexpr const char* CHILD_ROOT = "TALKWEFT_TEST_HISTORY_ROOT";
constexpr const char* CHILD_INSTRUCTION = "TALKWEFT_TEST_HISTORY_INSTRUCTION";
constexpr const char* CHILD_HOME = "TALKWEFT_TEST_HISTORY_HOME";

// In a run of this program as another writer: records the entry CHILD_INSTRUCTION ("cut" with the
// texts the cut table uses, any other with none) into the history at CHILD_ROOT, with git's HOME
// at CHILD_HOME and the pid the test's git hooks end in CUT_WRITER_PID, and returns true. Returns
// false in a normal run. Called first thing: a killed writer leaves nothing of its own behind.
bool writeAsChild() {
    const char* root = std::getenv(CHILD_ROOT);
    if (root == nullptr) return false;
    (void)SHELL_PATH();
    ::setenv("HOME", std::getenv(CHILD_HOME), 1);
    const std::string instruction = std::getenv(CHILD_INSTRUCTION);
    ::setenv("CUT_WRITER_PID", std::to_string(::getpid()).c_str(), 1);
    if (instruction == "cut") HistoryStore(root).record(makeContext(), makeEntry(Mode::dictate, "cut"), "typed by hand", "cut text");
    else HistoryStore(root).record(makeContext(), makeEntry(Mode::dictate, instruction), std::nullopt, std::nullopt);
    return true;
}

// Starts this program again as a writer of `instruction` into `root`, with `extra` variables.
std::shared_ptr<ChildProcess> startWriter(const fs::path& root, const std::string& instruction,
                                          const std::map<std::string, std::string>& extra = {}) {
    ChildOptions o;
    o.path = fs::read_symlink("/proc/self/exe").string();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    o.args = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()};
    o.env = currentEnvironment();
    o.env[CHILD_ROOT] = root.string();
    o.env[CHILD_INSTRUCTION] = instruction;
    o.env[CHILD_HOME] = std::getenv("HOME");
    for (const auto& [name, value] : extra) o.env[name] = value;
    o.stdinPipe = false;
    return ChildProcess::start(o);
}

// Whether a process of the group `pgid` still runs (a zombie does not count: it has no folder).
bool groupRuns(pid_t pgid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        if (group == pgid && state != "Z") return true;
    }
    return false;
}

// The names of the pending records of `dir`.
std::vector<std::string> pendingIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir / PENDING_FOLDER, ec), end; !ec && it != end; it.increment(ec))
        if (isPendingRecordName(it->path().filename().string())) names.push_back(it->path().filename().string());
    return names;
}

// Makes the context folder `dir` a repository as the store makes one, unless it is one already.
void makeRepository(const fs::path& dir) {
    if (fs::exists(dir / ".git")) return;
    fs::create_directories(dir);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"init", "-q"}, {"config", "user.name", "Talkweft"}, {"config", "user.email", "talkweft@localhost"},
             {"config", "commit.gpgsign", "false"}}) {
        const ShellResult r = runShell(GIT, args, dir.string());
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

// Gives the repository of the context folder `dir` (made when missing) a configuration of its own:
// the `settings` ("name=value"), and the attributes `attributes` (info/attributes). The history's
// git reads no configuration but the repository's.
void configureRepository(const fs::path& dir, const std::vector<std::string>& settings, const std::string& attributes) {
    makeRepository(dir);
    for (const auto& setting : settings) {
        const auto is = setting.find('=');
        const ShellResult r = runShell(GIT, {"config", setting.substr(0, is), setting.substr(is + 1)}, dir.string());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    writeFile(dir / ".git/info/attributes", attributes);
}

// Cut points in `home` (a clean filter, the commit-msg and post-commit hooks) that kill the writer
// of the entry "cut" (writeAsChild) with its git at the step named in home/cut-at: "observe-add",
// "observe-commit", "observe-committed", "edit-add", "edit-commit" or "edit-committed"; any other
// word cuts nothing. The killed git's process group is written to home/cut.pgid. They are given to
// the repository of the context folder `dir` (made when missing), in its own configuration.
void installCutPoints(const fs::path& home, const fs::path& dir) {
    const std::string cutHere = writeScript(home / "cut-here",
                                            "[ -n \"$CUT_WRITER_PID\" ] || exit 0\n"
                                            "case \"$(cat \"$HOME/cut-at\"):$1:$2\" in\n"
                                            "  'observe-add:add:typed by hand'|'edit-add:add:cut text') ;;\n"
                                            "  observe-commit:commit:observe:*|observe-committed:committed:observe:*) ;;\n"
                                            "  'edit-commit:commit:dictate: cut'|'edit-committed:committed:dictate: cut') ;;\n"
                                            "  *) exit 0 ;;\n"
                                            "esac\n"
                                            "set -- $(cat /proc/$$/stat)\n"
                                            "echo $5 > \"$HOME/cut.pgid\"\n"
                                            "kill -KILL \"$CUT_WRITER_PID\"\n"
                                            "kill -KILL -- -$5\n");
    const std::string filter = writeScript(home / "cut-filter",
                                           "content=$(cat; printf x)\ncontent=${content%x}\n"
                                           "[ \"$1\" = text.txt ] && '" + cutHere + "' add \"$content\"\n"
                                           "printf %s \"$content\"\n");
    writeScript(home / "hooks/commit-msg", "exec '" + cutHere + "' commit \"$(head -n 1 \"$1\")\"\n");
    writeScript(home / "hooks/post-commit", "exec '" + cutHere + "' committed \"$(git log -1 --format=%s)\"\n");
    configureRepository(dir, {"core.hooksPath=" + (home / "hooks").string(), "filter.cut.clean=" + filter + " %f"}, "* filter=cut\n");
}

// Runs another program writing the entry "cut" into `root` until installCutPoints kills it, and
// waits until its git is gone too. Empty when so; else what went otherwise.
std::string writeUntilCut(const fs::path& root, const fs::path& home) {
    fs::remove(home / "cut.pgid");
    auto writer = startWriter(root, "cut");
    const ChildOutcome outcome = writer->collect(120.0, TERMINATE_GRACE_SECONDS);
    if (outcome.status != SIGKILL) return "the write was not cut\n" + outcome.out + outcome.err;
    const auto pgid = waitForFile(home / "cut.pgid");
    if (!pgid) return "the cut wrote no process group";
    const pid_t group = static_cast<pid_t>(std::stol(*pgid));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (groupRuns(group) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return groupRuns(group) ? "the killed git still runs" : "";
}

// Waits up to a minute (only a guard against a broken test hanging) until `done` holds.
template <typename Done>
bool waitUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// A history place with what these tests look at.
class PendingPlace : public HistoryPlace {
public:
    std::vector<std::string> logged(const ContextKey& key) {
        std::vector<std::string> instructions;
        for (const auto& entry : store_.recent(key, 100)) instructions.push_back(entry.instruction);
        return instructions;
    }
    std::int64_t editCount(const fs::path& dir) {
        return ContextRecord::fromJSON(jsoncoding::parse(readFile(dir / "context.json"))).editCount;
    }
    // The commits of `dir`, oldest first, one a line: the subject and how many lines the log then holds.
    std::string commitsWithLines(const fs::path& dir) {
        std::string shown;
        std::istringstream ids(git(dir, {"rev-list", "--reverse", "HEAD"}));
        for (std::string id; std::getline(ids, id);) {
            const std::string subject = git(dir, {"log", "-1", "--format=%s", id});
            const ShellResult log = runShell(GIT, {"show", id + ":log.jsonl"}, dir.string());
            const auto lines = log.status == 0 ? std::count(log.out.begin(), log.out.end(), '\n') : 0;
            shown += subject.substr(0, subject.find('\n')) + " (" + std::to_string(lines) + ")\n";
        }
        return shown;
    }
    // Nothing staged or modified, and nothing left of the pending records, the file writer or git's locks.
    void expectSettled(const fs::path& dir) {
        EXPECT_EQ(git(dir, {"status", "--porcelain", "--ignored"}), "");
        EXPECT_FALSE(fs::exists(dir / ".git/index.lock"));
    }
};

// A write killed (SIGKILL, with its git) at each of its steps, or ended right after its entry was
// stored, leaves its entry pending; the next write of the context, or the next start, commits it
// once: its own "observe" commit first when the field had changed, then its edit under its own
// action line with its log line (never inside the observe commit), the count bumped once, and
// nothing staged or left over. The kills come from git itself: a clean filter (during git add) and
// the commit-msg and post-commit hooks of the repository's own configuration.
TEST(HistoryPending, AWriteKilledAtEachStepIsCommittedOnceByTheNextWriteOrTheNextStart) {
    if (writeAsChild()) return;
    PendingPlace p;
    const fs::path home = p.home_.path();

    const struct {
        const char* point;  // where the write is cut ("stored": ended right after its entry was stored)
        bool fresh;         // the context had no history before
        bool byStart;       // recovered by the next start rather than the next write
    } cases[] = {
        {"stored", false, false},          {"observe-add", false, true},        {"observe-commit", false, false},
        {"observe-committed", false, true}, {"edit-add", false, false},          {"edit-commit", false, true},
        {"edit-committed", false, false},  {"observe-committed", true, false}, {"edit-add", true, true},
    };
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (c.fresh ? " in a fresh history" : "") + (c.byStart ? ", recovered at the start" : ""));
        p.store_.clearAll();
        writeFile(home / "cut-at", c.point);
        std::vector<std::string> entries;
        if (!c.fresh) {
            p.store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
            entries.push_back("first");
        }
        installCutPoints(home, dir);
        if (std::string(c.point) == "stored") {
            // What a program ended right after the entry's store leaves.
            storePendingRecord(dir, PendingRecord{key, ctx, makeEntry(Mode::dictate, "cut"), "typed by hand", "cut text", std::nullopt});
        } else {
            ASSERT_EQ(writeUntilCut(p.store_.root, home), "") << "at " << c.point;
        }
        ASSERT_EQ(pendingIn(dir).size(), 1u) << "the cut entry is not pending";
        entries.push_back("cut");

        std::string expected;
        if (c.byStart) {
            EXPECT_EQ(p.store_.commitPendingRecords(), std::vector<std::string>{});
            EXPECT_EQ(readFile(dir / "text.txt"), "cut text");
        } else {
            p.store_.record(ctx, makeEntry(Mode::dictate, "next"), "cut text", "next text");
            entries.push_back("next");
            expected = "dictate: next\n";
            EXPECT_EQ(readFile(dir / "text.txt"), "next text");
        }
        expected += std::string("dictate: cut\n") + (c.fresh ? "observe: initial field text\n" : "observe: field changed outside Talkweft\n");
        if (!c.fresh) expected += "dictate: first\n";
        EXPECT_EQ(p.gitLog(dir), expected);
        EXPECT_EQ(p.logged(key), entries);
        EXPECT_EQ(p.editCount(dir), static_cast<std::int64_t>(entries.size()));
        // The observe commit holds the field's text as it was, not the entry; the entry's commit
        // adds its line to the log.
        const std::string observed = p.git(dir, {"log", "--grep=^observe:", "--format=", "--name-only"});
        EXPECT_NE(observed.find("text.txt"), std::string::npos) << observed;
        EXPECT_EQ(observed.find("log.jsonl"), std::string::npos) << observed;
        const std::string cutCommit = p.git(dir, {"log", "--grep=^dictate: cut$", "--format=%H"}).substr(0, 40);
        EXPECT_EQ(p.git(dir, {"show", cutCommit + ":text.txt"}), "cut text");
        EXPECT_NE(p.git(dir, {"show", cutCommit, "--format=", "--", "log.jsonl"})
                      .find("\n+{\"date\":\"2023-11-14T22:15:00Z\",\"mode\":\"dictate\",\"instruction\":\"cut\""),
                  std::string::npos);
        p.expectSettled(dir);
    }
}

// Two programs writing one context at once take turns: while one holds the context (its git slow
// here), the other's entry is stored and waits; each entry is committed once, in order. A write cut
// while it waits for the other program keeps its entry, which the next write commits.
TEST(HistoryPending, TwoProgramsWritingOneContextTakeTurnsAndKeepBothEntries) {
    if (writeAsChild()) return;
    PendingPlace p;
    const fs::path home = p.home_.path();
    const fs::path slow = home / "slow", started = home / "slow.started";
    // Slow in the other program only: its git add waits while `slow` exists.
    const std::string filter = writeScript(home / "slow-filter", "if [ -n \"$SLOW_WRITER\" ] && [ -e '" + slow.string() +
                                                                     "' ]; then\n  echo started > '" + started.string() + "'\n  while [ -e '" +
                                                                     slow.string() + "' ]; do sleep 0.02; done\nfi\nexec cat\n");
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    configureRepository(dir, {"filter.slow.clean=" + filter}, "* filter=slow\n");

    for (const bool cutWhileWaiting : {false, true}) {
        SCOPED_TRACE(cutWhileWaiting ? "this program's write cut while it waits" : "both writes run to their end");
        const std::string theirs = cutWhileWaiting ? "theirs again" : "theirs";
        const std::string ours = cutWhileWaiting ? "ours again" : "ours";
        writeFile(slow, "");
        fs::remove(started);
        auto other = startWriter(p.store_.root, theirs, {{"SLOW_WRITER", "1"}});
        ASSERT_TRUE(waitForFile(started).has_value()) << "the other program's git never ran";
        std::exception_ptr failure;
        std::thread ours_([&] {
            try {
                p.store_.record(ctx, makeEntry(Mode::dictate, ours), std::nullopt, std::nullopt);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // Both entries stored: ours waits for the other program.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pendingIn(dir).size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(pendingIn(dir).size(), 2u);
        if (cutWhileWaiting) {
            const auto cut = HistoryStore::cutWritesUnderWay();
            EXPECT_EQ(cut.kept, 1u);
            EXPECT_EQ(cut.lost, 0u);
        }
        fs::remove(slow);
        const ChildOutcome outcome = other->collect(120.0, TERMINATE_GRACE_SECONDS);
        ours_.join();
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        if (cutWhileWaiting) {
            ASSERT_TRUE(failure);
            EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
            EXPECT_EQ(pendingIn(dir).size(), 1u) << "the cut entry is not pending";
            p.store_.record(ctx, makeEntry(Mode::dictate, "next"), std::nullopt, std::nullopt);
        } else if (failure) {
            ADD_FAILURE() << "our write failed";
            std::rethrow_exception(failure);
        }
    }
    EXPECT_EQ(p.gitLog(dir), "dictate: next\ndictate: ours again\ndictate: theirs again\ndictate: ours\ndictate: theirs\n");
    EXPECT_EQ(p.logged(key), (std::vector<std::string>{"theirs", "ours", "theirs again", "ours again", "next"}));
    EXPECT_EQ(p.editCount(dir), 5);
    p.expectSettled(dir);
}

// Two programs write one context, and the one that began to store its entry first lands it last:
// its store is held (by a probe preloaded into it) until the other program's entry is stored and
// that one's commit is cut at a step, or, with no cut, waits with it behind a write that holds the
// context. Every entry is committed once, under its own commits, in the order the entries landed.
// So are the entries an earlier version left pending, which it named before they landed: one named
// before the cut entry began and landed after its commit began, waiting or itself begun on top of
// that commit (and cut after its line was appended).
TEST(HistoryPending, TwoWritersOfOneContextCommitEveryEntryOnceInTheOrderTheyLanded) {
    if (writeAsChild()) return;
    PendingPlace p;
    const fs::path home = p.home_.path();
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    const fs::path hold = home / "hold";
    std::map<std::string, std::string> held = {
        {"LD_PRELOAD", FOLDER_HOLD_PROBE}, {"TALKWEFT_HOLD_FOLDER", (dir / PENDING_FOLDER).string()}, {"TALKWEFT_HOLD_FLAG", hold.string()}};
    // AddressSanitizer's runtime would otherwise have to come before the preloaded probe.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) held["ASAN_OPTIONS"] = std::string(asan) + ":verify_asan_link_order=0";
    enum class Late { held, namedEarly, begunEarly };

    const struct {
        std::string point;  // where the entry "cut" is cut (installCutPoints); "stored": its program ended
                            // right after the store; "none": not cut, it waits for the context
        Late late;          // how the entry "late" landed after it: held by the probe, or left by an earlier version
    } cases[] = {
        {"none", Late::held},           {"stored", Late::held},         {"observe-add", Late::held},
        {"observe-commit", Late::held}, {"observe-committed", Late::held}, {"edit-add", Late::held},
        {"edit-commit", Late::held},    {"edit-committed", Late::held},    {"observe-committed", Late::namedEarly},
        {"edit-add", Late::namedEarly}, {"observe-committed", Late::begunEarly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("the entry that landed first cut at " + c.point +
                     (c.late == Late::held         ? ""
                      : c.late == Late::namedEarly ? ", the late one left by an earlier version"
                                                   : ", the late one left begun by an earlier version"));
        p.store_.clearAll();
        p.store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
        installCutPoints(home, dir);
        writeFile(home / "cut-at", c.point);
        // The late entry begins to be stored.
        std::shared_ptr<ChildProcess> late;
        const std::string lateName = makePendingRecordName();
        if (c.late == Late::held) {
            writeFile(hold, "");
            fs::remove(home / "hold.held");
            late = startWriter(p.store_.root, "late", held);
            ASSERT_TRUE(waitForFile(home / "hold.held")) << "the late writer was not held";
        }
        // The entry "cut" lands and its commit begins.
        std::optional<HistoryFolderLock> holder;
        std::shared_ptr<ChildProcess> waiting;
        if (c.point == "stored") {
            storePendingRecord(dir, PendingRecord{key, ctx, makeEntry(Mode::dictate, "cut"), "typed by hand", "cut text", std::nullopt});
        } else if (c.point == "none") {
            holder.emplace(std::move(*HistoryFolderLock::take(dir, true, {}, std::chrono::seconds(60))));
            waiting = startWriter(p.store_.root, "cut");
            ASSERT_TRUE(waitUntil([&] { return pendingIn(dir).size() == 1; })) << "the entry did not land";
        } else {
            ASSERT_EQ(writeUntilCut(p.store_.root, home), "");
        }
        writeFile(home / "cut-at", "none");  // the commits that finish it are not cut again
        // The late entry lands, and the entries are committed.
        if (c.late == Late::held) {
            fs::remove(hold);
            if (holder) {
                ASSERT_TRUE(waitUntil([&] { return pendingIn(dir).size() == 2; })) << "the late entry did not land";
                holder.reset();
                const ChildOutcome outcome = waiting->collect(120.0, TERMINATE_GRACE_SECONDS);
                EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
            }
            const ChildOutcome outcome = late->collect(120.0, TERMINATE_GRACE_SECONDS);
            EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
        } else {
            PendingRecord record{key, ctx, makeEntry(Mode::dictate, "late"), std::nullopt, std::nullopt, std::nullopt};
            if (c.late == Late::begunEarly) {
                // Begun on the cut entry's observe commit, cut once its line was appended.
                record.progress = PendingProgress{static_cast<std::int64_t>(fs::file_size(dir / "log.jsonl")), p.editCount(dir), std::nullopt,
                                                  p.git(dir, {"rev-parse", "HEAD"}).substr(0, 40)};
                appendLine(record.entry.toJSON().dump() + "\n", dir / "log.jsonl");
            }
            writePendingRecord(dir / PENDING_FOLDER / lateName, record);
            EXPECT_EQ(p.store_.commitPendingRecords(), std::vector<std::string>{});
        }
        // An entry begun by an earlier version keeps the place of its line.
        const bool lateFirst = c.late == Late::begunEarly;
        EXPECT_EQ(p.logged(key), lateFirst ? (std::vector<std::string>{"first", "late", "cut"}) : (std::vector<std::string>{"first", "cut", "late"}));
        EXPECT_EQ(p.commitsWithLines(dir), "dictate: first (1)\nobserve: field changed outside Talkweft (1)\n" +
                                               std::string(lateFirst ? "dictate: late (2)\ndictate: cut (3)\n" : "dictate: cut (2)\ndictate: late (3)\n"));
        EXPECT_EQ(p.editCount(dir), 3);
        p.expectSettled(dir);
    }
}

// A write cut while another program holds the pending folder's landing lock (its own landing
// stalled) keeps its entry, whose bytes are written: the record lands all the same, the cut counts
// it kept, and the next pass commits it once.
TEST(HistoryPending, AWriteCutWhileItWaitsToLandKeepsItsEntry) {
    PendingPlace p;
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    p.store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
    const fs::path pending = dir / PENDING_FOLDER;
    fs::create_directories(pending);
    // The other program: flock(1) takes the folder's lock, then writes `held`.
    const fs::path held = p.home_.path() / "held";
    ChildOptions o;
    o.path = "/usr/bin/flock";
    o.args = {pending.string(), "-c", "echo held > '" + held.string() + "'; exec sleep 600"};
    o.env = currentEnvironment();
    o.stdinPipe = false;
    const auto holder = ChildProcess::start(o);
    ASSERT_TRUE(waitForFile(held).has_value()) << "the other program did not take the lock";

    std::exception_ptr failure;
    std::thread writer([&] {
        try {
            p.store_.record(ctx, makeEntry(Mode::dictate, "cut"), "one", "two");
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Its record is being written (the file writer's folder is there); cut 300 ms later.
    const bool staged = waitUntil([&] {
        std::error_code ec;
        for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(files::TEMPORARY_FOLDER_PREFIX, 0) == 0) return true;
        return !pendingIn(dir).empty();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cut = HistoryStore::cutWritesUnderWay();
    writer.join();
    holder->terminate();
    holder->collect(60.0, TERMINATE_GRACE_SECONDS);
    ASSERT_TRUE(staged) << "the record was never written";
    EXPECT_EQ(cut.kept, 1u);
    EXPECT_EQ(cut.lost, 0u);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
    EXPECT_EQ(pendingIn(dir).size(), 1u) << "the cut entry did not land";

    EXPECT_EQ(p.store_.commitPendingRecords(), std::vector<std::string>{});
    EXPECT_EQ(p.gitLog(dir), "dictate: cut\ndictate: first\n");
    EXPECT_EQ(p.logged(key), (std::vector<std::string>{"first", "cut"}));
    EXPECT_EQ(readFile(dir / "text.txt"), "two");
    EXPECT_EQ(p.editCount(dir), 2);
    p.expectSettled(dir);
}

// A hook of the user's git configuration that rewrites the message (a commit-msg hook adding a
// Change-Id line) runs on none of the history's commits: a write cut once its observe commit is
// made (a slow clean filter of the repository's own holds the edit's git add) is finished by the
// next pass, which knows that commit by its exact message: one observe commit and one edit commit,
// each with the program's own message.
TEST(HistoryPending, AWriteCutAfterACommitIsFinishedOnceWhateverTheUsersHooksDoToMessages) {
    PendingPlace p;
    const fs::path home = p.home_.path();
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    p.store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
    writeScript(home / "user-hooks/commit-msg", "printf '\\nChange-Id: I0123456789\\n' >> \"$1\"\ntouch '" + (home / "user-hook-ran").string() + "'\n");
    writeFile(home / ".gitconfig", "[core]\n\thooksPath = " + (home / "user-hooks").string() + "\n");
    // The repository's own: the edit's text is slow to add while `slow` exists.
    const fs::path slow = home / "slow", started = home / "slow.started";
    const std::string filter = writeScript(home / "slow-filter", "content=$(cat; printf x)\ncontent=${content%x}\n"
                                                                 "if [ \"$content\" = 'cut text' ] && [ -e '" + slow.string() + "' ]; then\n"
                                                                 "  echo started > '" + started.string() + "'\n"
                                                                 "  while [ -e '" + slow.string() + "' ]; do sleep 0.02; done\n"
                                                                 "fi\nprintf %s \"$content\"\n");
    configureRepository(dir, {"filter.slow.clean=" + filter}, "text.txt filter=slow\n");
    writeFile(slow, "");

    std::exception_ptr failure;
    std::thread writer([&] {
        try {
            p.store_.record(ctx, makeEntry(Mode::dictate, "cut"), "typed by hand", "cut text");
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const bool committed = waitForFile(started).has_value();
    const auto cut = HistoryStore::cutWritesUnderWay();
    writer.join();
    fs::remove(slow);
    ASSERT_TRUE(committed) << "the observe commit was never made";
    EXPECT_EQ(cut.kept, 1u);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);

    EXPECT_EQ(p.store_.commitPendingRecords(), std::vector<std::string>{});
    EXPECT_EQ(p.gitLog(dir), "dictate: cut\nobserve: field changed outside Talkweft\ndictate: first\n");
    EXPECT_EQ(p.gitLog(dir, "%B"), calcCommitMessage(ctx, makeEntry(Mode::dictate, "cut")) + "\n" +
                                      "observe: field changed outside Talkweft\n\n" +
                                      calcCommitMessage(ctx, makeEntry(Mode::dictate, "first")) + "\n");
    EXPECT_FALSE(fs::exists(home / "user-hook-ran")) << "a hook of the user's ran";
    EXPECT_EQ(p.logged(key), (std::vector<std::string>{"first", "cut"}));
    EXPECT_EQ(p.editCount(dir), 2);
    p.expectSettled(dir);
}

// An entry that an earlier version committed (git cleaned up its message: the blank that ends an
// empty window title's line went) and whose program ended before the entry's record went is known
// as committed by the next start: not committed again, nor counted twice.
TEST(HistoryPending, AnEntryAnEarlierVersionCommittedIsNotCommittedAgain) {
    PendingPlace p;
    const AppContext ctx = makeContext("");
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    p.store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
    const PendingRecord record{key, ctx, makeEntry(Mode::dictate, "second"), std::nullopt, std::nullopt,
                               PendingProgress{static_cast<std::int64_t>(fs::file_size(dir / "log.jsonl")), 1, std::nullopt,
                                               p.git(dir, {"rev-parse", "HEAD"}).substr(0, 40)}};
    appendLine(record.entry.toJSON().dump() + "\n", dir / "log.jsonl");
    ContextRecord counted = ContextRecord::fromJSON(jsoncoding::parse(readFile(dir / "context.json")));
    counted.editCount = 2;
    writeFile(dir / "context.json", counted.toJSON().dump(2));
    p.git(dir, {"add", "-A"});
    EXPECT_EQ(runShell(GIT, {"commit", "-q", "-F", "-"}, dir.string(), calcCommitMessage(ctx, record.entry)).status, 0);
    fs::create_directories(dir / PENDING_FOLDER);
    writePendingRecord(dir / PENDING_FOLDER / makePendingRecordName(), record);

    EXPECT_EQ(p.store_.commitPendingRecords(), std::vector<std::string>{});
    EXPECT_EQ(p.gitLog(dir), "dictate: second\ndictate: first\n");
    EXPECT_EQ(p.logged(key), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(p.editCount(dir), 2);
    p.expectSettled(dir);
}

// A pending record that is not one (damaged, cut short, hostile, a special file, too large) is set
// aside, named once in the write's error, and blocks neither that write's own entry nor later writes.
TEST(HistoryPending, ADamagedPendingRecordIsSetAsideAndBlocksNoWrite) {
    PendingPlace p;
    const AppContext ctx = makeContext();
    const ContextKey key = calcContextKey(ctx);
    const fs::path dir = p.store_.calcDir(key);
    p.store_.record(ctx, makeEntry(Mode::dictate, "first"), std::nullopt, "one");
    const fs::path pending = dir / PENDING_FOLDER;
    fs::create_directories(pending);

    const PendingRecord whole{key, ctx, makeEntry(Mode::dictate, "whole"), "before", "after", std::nullopt};
    PendingRecord hostile = whole;
    hostile.progress = PendingProgress{0, 1, std::nullopt, "--output=/tmp/owned"};
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"not a record", [](const fs::path& f) { writeFile(f, "garbage"); }},
        {"its texts cut short", [&](const fs::path& f) { writeFile(f, whole.encode().substr(0, whole.encode().size() - 2)); }},
        {"a commit name that is an option of git", [&](const fs::path& f) { writeFile(f, hostile.encode()); }},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"a folder", [](const fs::path& f) { fs::create_directories(f); }},
        {"larger than a record can be", [](const fs::path& f) {
             writeFile(f, "");
             fs::resize_file(f, MAX_PENDING_RECORD_BYTES + 1);  // sparse
         }},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(makePendingRecordName());
        c.make(pending / names.back());
    }
    try {
        p.store_.record(ctx, makeEntry(Mode::dictate, "next"), std::nullopt, "two");
        ADD_FAILURE() << "the damaged records were not told";
    } catch (const HistoryError& e) {
        const std::string told = e.what();
        for (const auto& name : names) EXPECT_NE(told.find(name), std::string::npos) << told;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::error_code ec;
        EXPECT_NE(fs::symlink_status(pending / ("damaged-" + names[i]), ec).type(), fs::file_type::not_found) << "not set aside";
    }
    p.store_.record(ctx, makeEntry(Mode::dictate, "after"), std::nullopt, "three");  // nothing more to tell
    EXPECT_EQ(p.gitLog(dir), "dictate: after\ndictate: next\ndictate: first\n");
    EXPECT_EQ(p.logged(key), (std::vector<std::string>{"first", "next", "after"}));
    EXPECT_EQ(p.git(dir, {"status", "--porcelain"}), "");
    EXPECT_EQ(p.git(dir, {"ls-tree", "-r", "--name-only", "HEAD"}), "context.json\nlog.jsonl\ntext.txt\n");
}

// A record's file keeps every byte of the field's texts (any bytes, line feeds included) and reads
// back whole; the context's field and selected texts are not kept (the texts stand for them).
TEST(PendingRecordFile, KeepsTheTextsByteForByteAndReadsBackWhole) {
    AppContext ctx = makeContext("Caf\xC3\xA9");
    ctx.fieldText = "field";
    ctx.selectedText = "sel";
    PendingRecord record{calcContextKey(ctx), ctx, makeEntry(Mode::agent, "two\nlines"), std::string("a\n\xFF\0b", 5), std::string(),
                         PendingProgress{12, 3, OBSERVE_CHANGED, std::string(40, 'a')}};
    const PendingRecord back = PendingRecord::decode(record.encode());
    record.context.fieldText.reset();
    record.context.selectedText.reset();
    EXPECT_EQ(back, record);
    EXPECT_EQ(*back.before, std::string("a\n\xFF\0b", 5));
    EXPECT_EQ(back.after, std::string());
    record.before.reset();
    record.progress.reset();
    EXPECT_EQ(PendingRecord::decode(record.encode()), record);

    EXPECT_TRUE(isPendingRecordName(makePendingRecordName()));
    const std::string earlier = makePendingRecordName();
    const std::string later = makePendingRecordName();
    EXPECT_LT(earlier, later) << "names do not sort in the order they were taken";
    for (const char* name : {"", "lock", "damaged-00000000000000000001-0000000001.entry", "0000000000000000000a-0000000001.entry",
                             "00000000000000000001-0000000001.entry.tmp"})
        EXPECT_FALSE(isPendingRecordName(name)) << name;
}

}  // namespace
}  // namespace talkweft

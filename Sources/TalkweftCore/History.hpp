// The per-context history: one git repository per context folder holding the field's last known
// text ("text.txt"), the context's metadata ("context.json") and an append-only log of edits
// ("log.jsonl"); every change is committed, so the commit chain shows how the text evolved.
//
// The store keeps nothing in memory. An entry reaches the disk first, durably, as a pending record
// of its context (HistoryPending.hpp), before anything that can be slow or cut; it is then
// committed under the context folder's lock (HistoryFolder.hpp), which every program of the user
// takes, with every other entry pending there, in the order they landed. An entry whose write is
// cut short (the program's end, a crash) is committed by the context's next write or at the next
// start, once and under its own commit. Reads take no lock. What a write cut short leaves (a
// temporary folder of the file writer, a repository being made, git's index lock) is cleared by the
// next write of its context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TalkweftCore/Context.hpp"
#include "TalkweftCore/HistoryEntry.hpp"
#include "TalkweftCore/JSONCoding.hpp"

namespace talkweft {

struct PendingRecord;  // HistoryPending.hpp

// The metadata of one context, stored as its "context.json". Fields in encoding order.
struct ContextRecord {
    ContextKey key;
    std::string appName;                      // the app's name at the last write
    std::optional<std::string> windowTitle;   // at the last write
    std::optional<std::string> url;           // at the last write, as captured
    std::optional<std::string> documentPath;  // at the last write
    Date firstSeen{};                         // first recorded
    Date lastSeen{};                          // last written
    std::int64_t editCount = 0;               // edits recorded (observe commits do not count)

    bool operator==(const ContextRecord&) const = default;

    // Keys sorted, dates ISO 8601 UTC in whole seconds, absent optionals left out.
    nlohmann::json toJSON() const;
    // key, appName, firstSeen, lastSeen (ISO 8601) and editCount required; optionals absent when
    // missing or null. Throws DecodingError otherwise.
    static ContextRecord fromJSON(const nlohmann::ordered_json& j);
};

// One stored context and the folder it was read from.
struct StoredContext {
    ContextRecord record;
    std::filesystem::path dir;

    bool operator==(const StoredContext&) const = default;
};

// The only git executable the store runs.
inline constexpr const char* GIT = "/usr/bin/git";

// Refusals of the store that are not file, encoding or git failures.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The commit message of an edit: "agent: " or "dictate: " + the instruction on one line, cut to 120
// characters; an empty line; "Action: <action>" (+ " (not applied)"); "App: <name> (<id>)";
// "User: <user>"; then "Window: ", "URL: ", "Document: ", "Message: " lines for what is present, and
// one "External: " line per item. Every line ends with a line feed.
std::string calcCommitMessage(const AppContext& ctx, const HistoryEntry& entry);

// Appends `line` (ended by a line feed) to the file, creating it when missing; the file is made
// 0600 (one an earlier version left readable by others too). When the file's last line lacks its
// line feed (a write cut short), one is added first so the new line stays whole. Throws
// std::filesystem::filesystem_error when the file cannot be opened or written.
void appendLine(const std::string& line, const std::filesystem::path& file);

class HistoryStore {
public:
    explicit HistoryStore(std::filesystem::path root) : root(std::move(root)) {}

    std::filesystem::path root;

    // root with key.relativePath() appended below it (an empty user component adds nothing).
    std::filesystem::path calcDir(const ContextKey& key) const;

    // Makes an existing root private (mode 0700), as record makes every folder it creates: an
    // earlier version left it open to other users. Nothing to do when it does not exist; false when
    // the mode cannot be set. Blocks.
    bool makeRootPrivate() const;

    // Records one finished request in its context's repository. First the entry (with the context,
    // `before`, the field's text when the request began, and `after`, the text read back after the
    // edit) is stored as a pending record of the context folder, durably; from then on it is kept
    // whatever cuts the write. Then, under the context folder's lock (waited for until the write is
    // cut or HISTORY_LOCK_WAIT has passed), every pending record of the context is committed in the
    // order the records landed (one whose commit began first), this one among them unless another
    // write (of this or another program) has already committed it. Before the commits, what writes
    // cut short left is cleared: the file writer's temporary folders of programs that have ended
    // (they never enter a commit: the repository's info/exclude leaves them out, and the pending
    // folder, also in one made by an earlier version), repositories left half-made beside the
    // context folder, and git's index lock when no process has its working folder in the context
    // folder. A record is committed as follows: an "observe" commit when its `before` differs from
    // the stored text or no text is stored yet (a "text.txt" that is not valid UTF-8 counts as
    // none), then the edit: its `after` (when present) becomes the stored text, the entry is
    // appended to the log, the record's edit count goes up, and everything is committed with
    // calcCommitMessage; then the pending record is removed. A commit cut at any point is finished
    // by the next one exactly once, judged by its own commits (on HEAD's chain from where it began,
    // with its own messages, which git keeps exactly) and its own line in the log: the entry's line
    // is never appended twice nor another's cut, the count never bumped twice, and the entry never
    // folded into an "observe" commit. Git is given the context's repository and work tree by name
    // and runs without the GIT_ variables of our environment, so it works on the context's own
    // repository alone, never on one above the folder (the user's home may be a repository); it
    // reads neither the user's nor the system's git configuration (their hooks, filters, excludes,
    // templates and identity), only the repository's own. A repository of the context that git
    // cannot use (a power cut can empty its HEAD; a ".git" that is not a folder) is set aside in the
    // context folder (see UNUSABLE_REPOSITORY_PREFIX) and made anew. Throws the first failure met
    // (std::filesystem/system errors, DecodingError, ShellTimeoutError, AgentError::failed "git
    // <command>: <stderr>", HistoryError when the lock stayed held or the entry is too large to
    // keep, CancellationError when cutWritesUnderWay ended it); the pending records not committed
    // stay for the next write. A pending record that cannot be read back (damaged or hostile) is
    // set aside in the pending folder as "damaged-<name>" and the others are committed all the
    // same; then HistoryError names it, and a repository set aside, in one line (once: neither is
    // met again), with the failure that followed when one did. Blocks; thread-safe; safe against
    // other programs writing the same history.
    void record(const AppContext& ctx, const HistoryEntry& entry, const std::optional<std::string>& before,
                const std::optional<std::string>& after) const;

    // Commits the entries that writes cut short (of this run, an earlier one or another program)
    // left pending anywhere below root, each context under its lock, as record does. Returns one
    // line for each context whose pending records could not all be committed ("<folder>: <error>",
    // they stay for its next write) and for each damaged record or repository set aside. Throws
    // CancellationError when cutWritesUnderWay ended it (what was committed stays). Blocks;
    // thread-safe. The program calls it once at its start, off the main thread.
    std::vector<std::string> commitPendingRecords() const;

    // The last `limit` lines of the context's log that decode, oldest first; lines that do not
    // decode are skipped (not made up for). A negative limit counts as 0. A missing or unreadable
    // log, or one that is not valid UTF-8, gives no entries; never throws.
    std::vector<HistoryEntry> recent(const ContextKey& key, std::int64_t limit) const;

    // Every readable context record below root, newest lastSeen first. Never throws for missing
    // or unreadable files.
    std::vector<StoredContext> list() const;

    // Deletes the context folder `dir`, with its entries still pending, and then every parent left
    // empty (".DS_Store" does not count), up to but not including root. It takes the folder's lock
    // first, so no write (of any program) is between two of its steps there: a write under way is
    // waited for, HISTORY_LOCK_WAIT at most. Throws HistoryError, deleting nothing, when `dir`
    // (symbolic links resolved) is not strictly inside root or the lock stayed held;
    // std::filesystem::filesystem_error when a deletion fails.
    void clear(const std::filesystem::path& dir) const;

    // Deletes root with everything in it, pending entries included (nothing to do when it does not
    // exist). Throws std::filesystem::filesystem_error when the deletion fails.
    void clearAll() const;

    // What cutWritesUnderWay cut short.
    struct CutWrites {
        std::size_t kept = 0;  // records cut after their entry was stored: committed by a later write
        std::size_t lost = 0;  // records cut before their entry could be stored

        std::size_t total() const { return kept + lost; }
        // What the program's log says of them (after "history: "), e.g. "the end's bound cut a
        // history write short; its entry is kept and is committed at the context's next write or
        // the next start". Empty when nothing was cut.
        std::string describe() const;
    };

    // Ends the records (and commitPendingRecords passes) under way in this process, of every store,
    // and returns, once all of them have ended, how many records ended before their last step,
    // those whose pending record stays (a record whose entry another write committed meanwhile
    // counts as whole) and those cut before it was stored: each stops before its next step or in
    // its wait for the folder's lock, a git command it runs is terminated with its process group
    // (SIGTERM, SIGKILL after the grace period) and reaped (a git ended by SIGTERM removes its
    // index lock), and the record throws CancellationError. Records begun afterwards run as usual.
    // The program's end calls it so that no git of the history outlives the program. Blocks;
    // thread-safe.
    static CutWrites cutWritesUnderWay();

private:
    // Commits every pending record of the context folder `dir` under its lock (see record). With
    // `own`, nothing is done once that record is gone (another write committed it). Adds a line to
    // `setAside` for each damaged record set aside.
    void commitPending(const std::filesystem::path& dir, std::stop_token stop, const std::filesystem::path* own,
                       std::vector<std::string>& setAside) const;
    // Commits one pending record of `dir` (lock held), finishing what a cut commit of it began.
    void commitRecord(const std::filesystem::path& dir, const std::filesystem::path& file, PendingRecord record,
                      std::stop_token stop) const;
    // Makes the repository of `dir` when it has none, or sets aside one git cannot use and makes it
    // anew, adding a line to `setAside` as soon as it is set aside.
    void ensureRepo(const std::filesystem::path& dir, std::stop_token stop, std::vector<std::string>& setAside) const;
    // Writes context.json for `ctx` with the count `editCount`.
    void writeRecord(const std::filesystem::path& dir, const AppContext& ctx, const ContextKey& key, std::int64_t editCount) const;
    void git(const std::filesystem::path& dir, const std::vector<std::string>& args, std::stop_token stop,
             const std::optional<std::string>& stdinText = std::nullopt) const;
    // HEAD's commit name, empty when the repository has no commit yet.
    std::string headCommit(const std::filesystem::path& dir, std::stop_token stop) const;
    // The commits on HEAD's first-parent chain after `head` (empty: all of them), oldest first;
    // absent when the chain does not go on from `head` (its history was replaced).
    std::optional<std::vector<std::string>> commitsAfter(const std::filesystem::path& dir, const std::string& head,
                                                         std::stop_token stop) const;
    // The edit count of the context as HEAD's commit holds it; absent when there is none to read.
    std::optional<std::int64_t> committedEditCount(const std::filesystem::path& dir, std::stop_token stop) const;
    // The message of `commit`, as it is stored.
    std::string commitMessage(const std::filesystem::path& dir, const std::string& commit, std::stop_token stop) const;
    static void pruneEmptyParents(const std::filesystem::path& dir, const std::filesystem::path& root);
};

}  // namespace talkweft
